#include "geometry-kernel/tet/volume/cdt_star.hpp"

#include <cmath>

#include "geometry-kernel/tet/predicates.hpp"

namespace tessark::cdt {

std::optional<Vec3> star_centre(std::span<const Vec3> points, std::span<const Triple> triangles) {
  if (triangles.empty()) return std::nullopt;
  // Volumes taken from the first corner keep the sums small for a region far from the
  // origin.
  const Vec3 o = points[triangles.front()[0]];
  Vec3 moment{0, 0, 0};
  double volume = 0;
  for (const Triple& t : triangles) {
    const auto [A, B, C] = face_points(t, points);
    const Vec3 a = vec3::sub(A, o), b = vec3::sub(B, o), c = vec3::sub(C, o);
    // The right-hand normal points out of the region.
    const double v = vec3::dot(a, vec3::cross(b, c));
    moment = vec3::add(moment, vec3::scale(vec3::add(a, vec3::add(b, c)), v / 4));
    volume += v;
  }
  if (!(volume > 0)) return std::nullopt;
  const Vec3 centre = vec3::add(o, vec3::scale(moment, 1.0 / volume));
  if (!std::isfinite(centre[0]) || !std::isfinite(centre[1]) || !std::isfinite(centre[2])) return std::nullopt;
  for (const Triple& t : triangles) {
    const auto [A, B, C] = face_points(t, points);
    if (predicates::orient3d_sign(A, B, C, centre) <= 0) return std::nullopt;
  }
  return centre;
}

}  // namespace tessark::cdt
