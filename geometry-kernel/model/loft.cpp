/*
 * Joins two corner rings into one closed shell: a fan over each ring, a band of triangle pairs
 * between them, and a flip of the whole shell if its signed volume is negative. Carriers are
 * pushed in the order 0, 1, 2 that triangle_faces refers to, and the triangles follow the same
 * order, so both sequences must change together. Neighbouring triangles cross their shared edge in
 * opposite directions from the start, which is why one flip of them all is enough.
 */
#include "geometry-kernel/model/loft.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/prim/signed_volume.hpp"

namespace tessark {

using namespace vec3;
using quellon::fail;

namespace {

// The divisor is the ring's length, so the ring must not be empty; build_loft has checked for 3
// corners before it calls this.
Vec3 centroid(std::span<const Vec3> ring) {
  Vec3 sum{0.0, 0.0, 0.0};
  for (const Vec3& p : ring) sum = add(sum, p);
  return scale(sum, 1.0 / static_cast<double>(ring.size()));
}

}  // namespace

PrimitiveResult build_loft(const PrimitiveSpec::Loft& loft) {
  const std::vector<Vec3>&a = loft.a, &b = loft.b;
  const std::size_t n = a.size();
  if (!(n >= 3 && b.size() == n)) return fail(std::string("loft profiles need the same vertex count (>= 3)"));
  const Vec3 ca = centroid(a), cb = centroid(b);
  const auto next = [n](std::size_t i) { return i + 1 == n ? 0 : i + 1; };

  FacetedSolid solid;
  solid.triangles.reserve(4 * n);
  solid.push_carrier(Carrier::plane_of_points(std::vector<Vec3>(a.rbegin(), a.rend())));
  for (std::size_t i = 0; i < n; ++i) solid.triangles.push_back({{ca, a[next(i)], a[i]}});
  solid.push_carrier(Carrier::plane_of_points(b));
  for (std::size_t i = 0; i < n; ++i) solid.triangles.push_back({{cb, b[i], b[next(i)]}});
  solid.push_carrier({Carrier::Facets{}});
  for (std::size_t i = 0; i < n; ++i) {
    solid.triangles.push_back({{a[i], a[next(i)], b[next(i)]}});
    solid.triangles.push_back({{a[i], b[next(i)], b[i]}});
  }
  // One entry per triangle, in push order: with n = 4 that is 4 zeros, 4 ones and 8 twos for 16
  // triangles.
  solid.triangle_faces.assign(n, 0);
  solid.triangle_faces.insert(solid.triangle_faces.end(), n, 1);
  solid.triangle_faces.insert(solid.triangle_faces.end(), 2 * n, 2);

  // Facing out whichever way the rings run; the cap carriers keep their fitted normals.
  const double volume = prim::signed_volume(solid.triangles);
  // No coordinate is checked earlier, so this is also where infinite or undefined input ends up.
  if (volume == 0.0 || !std::isfinite(volume)) return fail(std::string("degenerate loft"));
  if (volume < 0.0)
    for (Tri& t : solid.triangles) std::swap(t.v[1], t.v[2]);
  return solid;
}

}  // namespace tessark
