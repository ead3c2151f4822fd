/*
 * Decides which flat shape a ring of 3-D points describes, trying a polygon at constant z first
 * and a four-cornered plate second, so a horizontal rectangle comes back as a polygon.
 */
#include "geometry-kernel/sheet.hpp"

#include <algorithm>
#include <cmath>

namespace tessark {

namespace {

Ring2 drop_z(const Ring3& ring) {
  Ring2 out;
  out.reserve(ring.size());
  for (const Vec3& p : ring) out.push_back({p[0], p[1]});
  return out;
}

}  // namespace

std::optional<Sheet> Sheet::from_points(const Ring3& points, const std::vector<Ring3>& holes) {
  // Without a first point there is no plane height to take.
  if (points.empty()) return std::nullopt;
  double scale = 1.0;
  double z_min = points[0][2];
  double z_max = points[0][2];
  for (const Vec3& p : points) {
    for (double c : p) scale = std::max(scale, std::abs(c));
    z_min = std::min(z_min, p[2]);
    z_max = std::max(z_max, p[2]);
  }
  if (z_max - z_min <= scale * 1e-12) {
    Polygon poly{drop_z(points), {}, {0.0, 0.0, points[0][2]}};
    poly.holes.reserve(holes.size());
    for (const Ring3& h : holes) poly.holes.push_back(drop_z(h));
    return Sheet{std::move(poly)};
  }
  if (points.size() == 4 && holes.empty()) {
    // The diagonals of a parallelogram share a midpoint, so opposite corners have equal sums:
    // (0,0,0), (2,0,0), (2,0,1), (0,0,1) gives (2,0,1) twice.
    const Vec3 diag_a = vec3::add(points[0], points[2]);
    const Vec3 diag_b = vec3::add(points[1], points[3]);
    bool parallelogram = true;
    for (int k = 0; k < 3; ++k) {
      // Written so that a NaN coordinate fails the test.
      if (!(std::abs(diag_a[k] - diag_b[k]) <= 1e-5 * std::abs(diag_b[k]) + 1e-8)) {
        parallelogram = false;
      }
    }
    if (parallelogram) {
      // Corner 2 is not stored: it is implied as corner + u + v, equal to the given point only
      // within the tolerance above.
      return Sheet{Plate{points[0], vec3::sub(points[1], points[0]), vec3::sub(points[3], points[0])}};
    }
  }
  return std::nullopt;
}

}  // namespace tessark
