/*
 * Builds a ring torus as a closed triangle grid on a single face, with the exact torus as its
 * carrier. The input is checked first; then the ring directions and the tube's cosines and sines
 * are tabulated once, and each grid point is put together from those tables.
 */
#include "geometry-kernel/model/torus.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include "geometry-kernel/geom/prim/cone.hpp"

namespace tessark {

using namespace vec3;
using quellon::fail;

PrimitiveResult build_torus(const PrimitiveSpec::Torus& torus) {
  QUELLON_TRY(a, primitive::unit_axis(torus.axis));
  const std::uint64_t n = torus.segments, m = torus.ring_segments;
  const double big = torus.major_radius, small = torus.minor_radius;
  if (!(n >= 3 && m >= 3)) return fail(std::string("torus needs >= 3 segments per ring"));
  if (auto e = primitive::count_error("torus segments", n)) return fail(std::move(*e));
  if (auto e = primitive::count_error("torus ring segments", m)) return fail(std::move(*e));
  // n and m pass their own count checks before this product is formed.
  if (auto e = primitive::triangle_error("torus", 2 * n * m)) return fail(std::move(*e));
  // The negated test also refuses NaN radii. It bounds the minor radius by the major one, so the
  // finiteness check below needs to look only at the major radius.
  if (!(small < big && small > 0.0)) return fail(std::string("torus needs 0 < minor_radius < major_radius"));
  const Vec3& c = torus.position;
  if (!(std::isfinite(big) && std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2])))
    return fail(std::string("torus radii and centre must be finite"));

  const auto [u, v] = prim::frame_from_axis(a);
  FacetedSolid solid;
  solid.push_carrier({Carrier::Torus{c, a, axis_reference(a), big, small}});
  // Ring i at θ_i about the axis; the last index wraps to 0, so the grid closes exactly.
  const double two_pi = 2.0 * std::numbers::pi;
  std::vector<Vec3> ring_dir(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double theta = static_cast<double>(i) * two_pi / static_cast<double>(n);
    ring_dir[i] = add(scale(u, std::cos(theta)), scale(v, std::sin(theta)));
  }
  std::vector<double> cos_phi(m), sin_phi(m);
  for (std::uint64_t j = 0; j < m; ++j) {
    const double phi = static_cast<double>(j) * two_pi / static_cast<double>(m);
    cos_phi[j] = std::cos(phi);
    sin_phi[j] = std::sin(phi);
  }
  const auto point = [&](std::uint64_t i, std::uint64_t j) {
    // With radii 3 and 1 the point lies 4 from the axis at φ = 0, 3 from it and 1 up the axis at φ
    // = π/2, and 2 from it at φ = π.
    return add(c, add(scale(ring_dir[i], big + small * cos_phi[j]), scale(a, small * sin_phi[j])));
  };
  solid.triangles.reserve(2 * n * m);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t in = i + 1 == n ? 0 : i + 1;
    for (std::uint64_t j = 0; j < m; ++j) {
      const std::uint64_t jn = j + 1 == m ? 0 : j + 1;
      // Neighbouring quads compute a shared corner from the same table entries, so the copies are
      // equal bit for bit and the surface has no cracks.
      const Vec3 p00 = point(i, j), p10 = point(in, j), p11 = point(in, jn), p01 = point(i, jn);
      // Both triangles run first along the ring and then round the tube; with u × v along the
      // axis, that order makes them face outward.
      solid.triangles.push_back({{p00, p10, p11}});
      solid.triangles.push_back({{p00, p11, p01}});
    }
  }
  solid.triangle_faces.assign(solid.triangles.size(), 0);
  return solid;
}

}  // namespace tessark
