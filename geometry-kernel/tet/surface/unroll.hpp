#pragma once
// Unrolled charts of curved faces: helpers of the face's driver.
#include <optional>
#include <span>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::unroll {

// The unit direction from points[0] to points[1]; none when the two are equal or their
// distance is not finite. Fewer than two points is an internal error.
std::optional<Vec3> segment_direction(std::span<const Vec3> points);

}  // namespace tessark::unroll
