#include "geometry-kernel/tet/surface/unroll.hpp"

#include <cmath>

#include "common/internal_error.hpp"

namespace tessark::unroll {

std::optional<Vec3> segment_direction(std::span<const Vec3> points) {
  QUELLON_ASSERT(points.size() >= 2, "segment direction: fewer than two points");
  const Vec3 d = vec3::sub(points[1], points[0]);
  const double length2 = vec3::dot(d, d);
  const double length = std::sqrt(length2);
  if (!(length2 > 0.0) || !std::isfinite(length)) return std::nullopt;
  return vec3::div(d, length);
}

}  // namespace tessark::unroll
