/*
 * Casts two rays from each triangle's centroid, along its unit normal and against it, and keeps
 * the distance to the first facet met if that facet stands steeply enough across the ray. Blocks
 * of triangles run in parallel; an iteration writes only its own entry, which starts at +inf, so a
 * skipped triangle already holds its result.
 */
#include "geometry-kernel/brep/thickness.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"

namespace tessark::brep {
namespace {

// The distance from `from` along `dir` to the first facet other than `self`, when that
// facet faces the ray within the facing angle; +inf otherwise.
double wall_distance(const BrepIndex& index, const Vec3& from, const Vec3& dir, std::uint32_t self) {
  FacetHit hit;
  index.first_crossing(from, dir, self, hit);
  if (!hit.found) return std::numeric_limits<double>::infinity();
  const BrepFacet& f = index.facets[hit.facet];
  const Vec3 n = vec3::cross(vec3::sub(f[1], f[0]), vec3::sub(f[2], f[0]));
  const double length = vec3::norm(n);
  // Both sides carry the factor length, so n is never normalised: at length 2 the dot product must
  // reach about 1.73. This relies on dir being a unit vector. The absolute value ignores the hit
  // facet's winding, and the negated tests send a NaN to +inf too.
  if (!(length > 0.0) || !(std::fabs(vec3::dot(n, dir)) >= FACING_COSINE * length))
    return std::numeric_limits<double>::infinity();
  return hit.value;
}

}  // namespace

std::vector<SideThickness> side_thickness(const Plc& plc, const BrepIndex& index) {
  const std::size_t n = plc.triangles.size();
  QUELLON_ASSERT(index.facets.size() == n && plc.triangle_regions.size() >= n,
                 "one facet and region pair per triangle");
  std::vector<SideThickness> out(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t t = r.begin(); t < r.end(); ++t) {
      const RegionPair regions = plc.triangle_regions[t];
      if (regions.front == 0 && regions.back == 0) continue;
      const BrepFacet& f = index.facets[t];
      const Vec3 normal = vec3::cross(vec3::sub(f[1], f[0]), vec3::sub(f[2], f[0]));
      const double length = vec3::norm(normal);
      // Guards the division below; zero, NaN or overflowed lengths leave both sides at +inf.
      if (!(length > 0.0) || !std::isfinite(length)) continue;
      const Vec3 up = vec3::scale(normal, 1.0 / length);
      const Vec3 centre{(f[0][0] + f[1][0] + f[2][0]) / 3, (f[0][1] + f[1][1] + f[2][1]) / 3,
                        (f[0][2] + f[1][2] + f[2][2]) / 3};
      const auto self = static_cast<std::uint32_t>(t);
      if (regions.front != 0) out[t].front = wall_distance(index, centre, up, self);
      if (regions.back != 0) out[t].back = wall_distance(index, centre, vec3::scale(up, -1.0), self);
    }
  });
  quellon::cancel::check_loop();
  return out;
}

}  // namespace tessark::brep
