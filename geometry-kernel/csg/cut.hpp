#pragma once
// The cut records that the pair stage leaves on each triangle and the re-triangulation
// reads: cut points and cut segments with the geometry that made them.
#include <cstdint>
#include <vector>

#include "geometry-kernel/csg/tri.hpp"

namespace tessark::arrange {

// What made a cut segment: the other triangle, whose plane cut this one (Plane), or a
// coplanar triangle's edge clipped to this one (Edge).
struct SegmentSource {
  enum class Kind : std::uint8_t { Plane, Edge };
  Kind kind = Kind::Plane;
  Tri plane{};             // Plane
  Vec3 start{}, end{};     // Edge
};

// One cut segment on a triangle: its source and its two exactly distinct ends.
struct ExactSegment {
  SegmentSource source;
  ExactPoint p, q;
};

// The cut points and cut segments recorded on one triangle, in pair order.
struct CutList {
  std::vector<ExactPoint> points;
  std::vector<ExactSegment> segments;
};

}  // namespace tessark::arrange
