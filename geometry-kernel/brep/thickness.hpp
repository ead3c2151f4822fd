#pragma once
// The local thickness of a complex's regions at its triangles: from each triangle's
// centroid along its normal into the region on either side, the distance to the wall
// the ray meets first, when that wall faces back within 30 degrees (the far side of a
// slab-like part: a fin, a film, the wall between a hole and a face). What lies beside
// a triangle at a slant (a corner, a wedge wider than 30 degrees) is no thickness.
#include <limits>
#include <vector>

#include "geometry-kernel/brep/index.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"

namespace tessark::brep {

// The cosine of the largest angle between a triangle's plane and the wall it measures to.
inline constexpr double FACING_COSINE = 0.8660254037844386;  // cos 30 degrees

// Per triangle: the thickness on its front side (where (b - a) x (c - a) points) and on
// its back side; +inf where that side is outside (region 0), the triangle has no area,
// or the first wall is at a slant or missing.
struct SideThickness {
  double front = std::numeric_limits<double>::infinity();
  double back = std::numeric_limits<double>::infinity();
};

// One entry per triangle of `plc`, measured over `index` (the index of the same
// complex) on the shared pool; the result does not depend on the thread count.
std::vector<SideThickness> side_thickness(const Plc& plc, const BrepIndex& index);

}  // namespace tessark::brep
