#pragma once
// Near: one trouble spot of a surface whose regions keep missing edges, collected by
// the split rounds and listed in the mesher's user text. The surface stage and the
// mesher's errors both read it, so it stands alone.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

struct Near {
  // The B-rep face the spot lies on and the name of its own surface kind.
  std::uint32_t face = 0;
  std::string_view kind;  // static text
  // The face's own mesh edges reported missing in the round, once per report (an edge
  // both regions report counts twice).
  std::uint64_t missing = 0;
  // The first point of the face's first reported missing edge.
  Vec3 at{};
  // The shortest curve length among the face's edges (+inf when none has a curve), and
  // the mesh size at `at`.
  double shortest = 0.0;
  double size = 0.0;
};

// The log form of a spot list: "[Near { face: 3, kind: \"plane\", missing: 5, at: [1.0,
// 0.5, 0.0], shortest: 0.0125, size: 0.05 }, …]", reals in their shortest round-trip form.
std::string debug_text(std::span<const Near> spots);

}  // namespace tessark
