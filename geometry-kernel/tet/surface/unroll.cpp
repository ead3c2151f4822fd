/*
 * Turns a polyline into moving frames in three passes: unit segment directions with running
 * lengths, then a tangent per point, then a normal carried from each tangent to the next. Each
 * pass reads what the one before it stored, so their order matters. A failed step ends the build
 * with no frames instead of partial ones.
 */
#include "geometry-kernel/tet/surface/unroll.hpp"

#include <cmath>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/tet/surface/atlas/projection.hpp"

namespace tessark::unroll {

std::optional<Vec3> unit_direction(const Vec3& v) {
  const double length2 = vec3::dot(v, v);
  const double length = std::sqrt(length2);
  // Written as a negation so that NaN fails too. The square can underflow: a vector of length
  // 1e-200 squares to 0 and has no direction.
  if (!(length2 > 0.0) || !std::isfinite(length)) return std::nullopt;
  return vec3::div(v, length);
}

std::optional<Vec3> segment_direction(std::span<const Vec3> points) {
  QUELLON_ASSERT(points.size() >= 2, "segment direction: fewer than two points");
  return unit_direction(vec3::sub(points[1], points[0]));
}

Vec3 vertex_tangent(std::span<const Vec3> directions, std::size_t i, std::size_t n) {
  QUELLON_ASSERT(n >= 1 && n <= directions.size() && i <= n, "vertex tangent beyond the path");
  if (i == 0) return directions[0];
  if (i == n) return directions[n - 1];
  // Directions (1,0,0) and (0,1,0) give (0.707,0.707,0).
  return unit_direction(vec3::add(directions[i - 1], directions[i])).value_or(directions[i]);
}

std::optional<TubeFrames> tube_frames(std::shared_ptr<const TubePath> path) {
  if (!path || path->points.size() < 2) return std::nullopt;
  const std::vector<Vec3>& p = path->points;
  const std::size_t n = p.size() - 1;
  std::vector<Vec3> directions;
  directions.reserve(n);
  std::vector<TubeFrame> frames(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<Vec3> d = segment_direction(std::span<const Vec3>(p).subspan(i, 2));
    if (!d) return std::nullopt;
    directions.push_back(*d);
    frames[i + 1].length = frames[i].length + vec3::norm(vec3::sub(p[i + 1], p[i]));
  }
  // Needs the finished running length, since the tolerance scales with it.
  if (vec3::norm(vec3::sub(p[n], p[0])) <= 1e-9 * frames[n].length) return std::nullopt;
  for (std::size_t i = 0; i <= n; ++i) frames[i].tangent = vertex_tangent(directions, i, n);

  const Vec3& t0 = frames[0].tangent;
  const std::optional<Vec3> w = atlas::frame_axis(t0);
  if (!w) return std::nullopt;
  std::optional<Vec3> normal = unit_direction(vec3::sub(*w, vec3::scale(t0, vec3::dot(*w, t0))));
  for (std::size_t i = 0;; ++i) {
    if (!normal) return std::nullopt;
    frames[i].axis1 = *normal;
    frames[i].axis2 = vec3::cross(frames[i].tangent, *normal);
    if (i == n) break;
    const Vec3 &a = frames[i].tangent, &b = frames[i + 1].tangent;
    const double c = vec3::dot(a, b);
    Vec3 carried = *normal;
    // Keeps the division by 1 + c away from zero.
    if (c > -0.999999999999) {
      const Vec3 k = vec3::cross(a, b);
      // Rodrigues' rotation with k left unnormalised, hence 1 / (1 + c). Turning from x to y
      // carries normal (0,1,0) to (-1,0,0).
      carried = vec3::add(vec3::add(vec3::scale(*normal, c), vec3::cross(k, *normal)),
                          vec3::scale(k, vec3::dot(k, *normal) / (1.0 + c)));
    }
    // Projecting again stops rounding from tilting the normal off the next tangent; the next pass
    // checks for failure.
    normal = unit_direction(vec3::sub(carried, vec3::scale(b, vec3::dot(b, carried))));
  }
  return TubeFrames{std::move(frames), std::move(path)};
}

}  // namespace tessark::unroll
