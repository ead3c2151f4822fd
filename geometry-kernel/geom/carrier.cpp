/*
 * Builds plane carriers from points and cylinder carriers from an axis, and reads planes back with
 * a unit normal. fit_plane does not judge its fit; plane_of_points calls it, then measures each
 * point against the result. Plane normals and cylinder axes are stored at the length they came
 * with, so as_plane normalises on reading.
 */
#include "geometry-kernel/geom/carrier.hpp"

#include <algorithm>
#include <cmath>

namespace tessark {

Carrier fit_plane(std::span<const Vec3> points) {
  // The sum starts at −0 so that it is −0 for no points and exact otherwise.
  Vec3 sum{-0.0, -0.0, -0.0};
  for (const Vec3& p : points) sum = vec3::add(sum, p);
  const double count = static_cast<double>(std::max<std::size_t>(points.size(), 1));
  return {Carrier::Plane{{sum[0] / count, sum[1] / count, sum[2] / count}, vec3::newell_normal(points)}};
}

Carrier Carrier::plane_of_points(std::span<const Vec3> points) {
  Carrier fitted = fit_plane(points);
  const Plane& plane = std::get<Plane>(fitted.value);
  double spread = 0.0;
  for (const Vec3& p : points)
    for (int k = 0; k < 3; ++k) spread = std::max(spread, std::abs(p[k] - plane.origin[k]));
  // The allowance grows with the point set: a largest offset of 50 permits a distance of 5e-8.
  const double tolerance = 1e-9 * spread;
  const double length2 = vec3::dot(plane.normal, plane.normal);
  if (!(length2 > 0.0)) return {Facets{}};
  const double length = std::sqrt(length2);
  for (const Vec3& p : points) {
    const double distance = std::abs(vec3::dot(plane.normal, vec3::sub(p, plane.origin))) / length;
    // Negated because comparisons with NaN are false, so a NaN distance is rejected too.
    if (!(distance <= tolerance)) return {Facets{}};
  }
  return fitted;
}

Vec3 axis_reference(const Vec3& axis) {
  Vec3 unit = axis;
  const double length2 = vec3::dot(axis, axis);
  if (length2 > 0.0) unit = vec3::scale(axis, 1.0 / std::sqrt(length2));
  // Crossing with a nearly parallel direction would lose precision. The 0.9 switch keeps the
  // product of a unit axis at least about 0.43 long (√(1 − 0.81)).
  Vec3 reference = vec3::cross(unit, std::abs(unit[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0});
  const double r2 = vec3::dot(reference, reference);
  if (r2 > 0.0) reference = vec3::scale(reference, 1.0 / std::sqrt(r2));
  return reference;
}

Carrier Carrier::cylinder(const Vec3& origin, const Vec3& axis, double radius) {
  return {Cylinder{origin, axis, axis_reference(axis), radius}};
}

std::optional<Carrier::Plane> Carrier::as_plane() const {
  const Plane* plane = std::get_if<Plane>(&value);
  if (!plane) return std::nullopt;
  // hypot: a long but finite normal keeps a finite length.
  const double length = std::hypot(plane->normal[0], plane->normal[1], plane->normal[2]);
  if (!(length > 0.0) || !std::isfinite(length)) return std::nullopt;
  return Plane{plane->origin, vec3::scale(plane->normal, 1.0 / length)};
}

}  // namespace tessark
