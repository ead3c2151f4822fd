/*
 * Sweeps a circle along a polyline and closes it with two flat caps. The arguments are checked
 * first, because the tangent and frame computations divide by lengths that the check proves
 * positive. A frame is then carried from ring to ring, and the side and caps are built from those
 * rings. The side is pushed before the start cap and the end cap, which fixes the face order.
 */
#include "geometry-kernel/geom/prim/pipe.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/tube.hpp"

namespace tessark::prim {

namespace {

using namespace vec3;

constexpr const char* kDistinct = "pipe path points must be distinct";

Vec3 unit(const Vec3& a) {
  const double length = norm(a);
  QUELLON_ASSERT(length > 0.0, kDistinct);
  return scale(a, 1.0 / length);
}

// Unit tangents: the segment directions at the ends, their bisector inside (the path
// is checked by pipe_input_error).
std::vector<Vec3> tangents(std::span<const Vec3> path) {
  const std::size_t n = path.size();
  std::vector<Vec3> out(n);
  out[0] = unit(sub(path[1], path[0]));
  out[n - 1] = unit(sub(path[n - 1], path[n - 2]));
  // Both directions are normalised before adding, so a long segment does not outweigh a short one.
  // The path (0,0,0), (1,0,0), (1,1,0) has the middle tangent (0.707, 0.707, 0).
  for (std::size_t i = 1; i + 1 < n; ++i)
    out[i] = unit(add(unit(sub(path[i], path[i - 1])), unit(sub(path[i + 1], path[i]))));
  return out;
}

// w turned about the unit axis k by the angle with cosine c and sine s (Rodrigues).
Vec3 rotate(const Vec3& w, const Vec3& k, double c, double s) {
  return add(add(scale(w, c), scale(cross(k, w), s)), scale(k, dot(k, w) * (1.0 - c)));
}

}  // namespace

// The checks build on each other: the size test comes before any indexing, and the distinctness
// test before unit(), which would otherwise raise an internal error. The negated comparisons also
// refuse not-a-number.
std::optional<std::string> pipe_input_error(std::span<const Vec3> path, double r, std::size_t m) {
  if (path.size() < 2) return "pipe path needs at least 2 points";
  if (!(r > 0.0 && m >= 3)) return "assertion failed: radius > 0.0 && segments >= 3";
  for (const Vec3& p : path)
    if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) return "pipe path points must be finite";
  for (std::size_t i = 0; i + 1 < path.size(); ++i)
    if (!(norm(sub(path[i + 1], path[i])) > 0.0)) return kDistinct;
  for (std::size_t i = 1; i + 1 < path.size(); ++i) {
    const Vec3 sum = add(unit(sub(path[i], path[i - 1])), unit(sub(path[i + 1], path[i])));
    // The sum of two unit directions has length 2 cos(half the turn): 1.414 for a right angle,
    // near 0 for a reversal, where no bisector exists.
    if (!(norm(sum) > 1e-9)) return "pipe path doubles back on itself";
  }
  return std::nullopt;
}

FacetedSolid pipe(std::span<const Vec3> path, double r, std::size_t m) {
  if (auto error = pipe_input_error(path, r, m)) quellon::internal_error(*error);
  const std::size_t n = path.size();
  auto [u, v] = frame_from_axis(unit(sub(path[1], path[0])));
  const std::vector<Vec3> t = tangents(path);

  std::vector<std::vector<Vec3>> rings(n, std::vector<Vec3>(m));
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      const Vec3 a = cross(t[i - 1], t[i]);
      const double s = norm(a);
      // Nearly parallel tangents give no usable rotation axis, so the frame is kept as it is.
      if (s >= 1e-12) {
        const Vec3 k = scale(a, 1.0 / s);
        const double c = std::clamp(dot(t[i - 1], t[i]), -1.0, 1.0);
        // Turning u and v by the same rotation keeps them orthonormal and perpendicular to the new
        // tangent, without added twist about it.
        u = rotate(u, k, c, s);
        v = rotate(v, k, c, s);
      }
    }
    for (std::size_t j = 0; j < m; ++j) {
      const double phi = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(m);
      rings[i][j] = add(path[i], scale(add(scale(u, std::cos(phi)), scale(v, std::sin(phi))), r));
    }
  }

  FacetedSolid solid;
  // The carrier shares ownership of its own copy, so it does not depend on the caller's span
  // staying alive.
  const auto shared_path = std::make_shared<const TubePath>(std::vector<Vec3>(path.begin(), path.end()));
  const std::uint32_t side = solid.push_carrier({Carrier::Tube{r, shared_path}});
  for (std::size_t i = 0; i + 1 < n; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t jn = (j + 1) % m;
      const auto& a = rings[i];
      const auto& b = rings[i + 1];
      solid.triangles.push_back({{a[j], a[jn], b[jn]}});
      solid.triangles.push_back({{a[j], b[jn], b[j]}});
    }
  // assign replaces the whole list, so it has to run before the caps are added.
  solid.triangle_faces.assign(solid.triangles.size(), side);

  std::vector<Tri> fan(m);
  const auto& first = rings[0];
  std::vector<Vec3> start_loop(first.rbegin(), first.rend());
  for (std::size_t j = 0; j < m; ++j) fan[j] = {{path[0], first[(j + 1) % m], first[j]}};
  // The plane is fitted before the loop is moved into the facet on the next line.
  const std::uint32_t start = solid.push_carrier(fit_plane(start_loop));
  solid.push_face(PlanarFacet::make(std::move(start_loop)), fan, start);

  const auto& last = rings[n - 1];
  for (std::size_t j = 0; j < m; ++j) fan[j] = {{path[n - 1], last[j], last[(j + 1) % m]}};
  const std::uint32_t end = solid.push_carrier(fit_plane(last));
  solid.push_face(PlanarFacet::make(last), fan, end);
  return solid;
}

}  // namespace tessark::prim
