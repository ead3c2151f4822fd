/*
 * Turns a space point into a chart point by direction alone, so points on one ray from the centre
 * coincide.
 */
#include "geometry-kernel/tet/surface/stereo.hpp"

#include <cmath>

namespace tessark::stereo {

Point2 to_chart(const StereoChart& chart, const Vec3& p) {
  const Vec3 d = vec3::sub(p, chart.centre);
  const double length2 = vec3::dot(d, d);
  const double length = std::sqrt(length2);
  // The negated test also sends a NaN length to −e3.
  const Vec3 unit = (!(length2 > 0.0) || std::isinf(length)) ? vec3::scale(chart.e3, -1.0) : vec3::div(d, length);
  const double divisor = std::fmax(1.0 - vec3::dot(unit, chart.e3), 1e-300);
  return {2.0 * chart.radius * vec3::dot(unit, chart.e1) / divisor,
          2.0 * chart.radius * vec3::dot(unit, chart.e2) / divisor};
}

}  // namespace tessark::stereo
