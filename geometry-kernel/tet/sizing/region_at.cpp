/*
 * Finds a point's region by casting a nearly axis-parallel segment to a target beyond the model's
 * box and walking the facet tree for triangles it may cross. Floating-point box tests only discard
 * candidates; ray_crossing decides the crossings. An attempt that meets a degenerate crossing is
 * abandoned and repeated with another target, up to kRayAttempts.
 */
#include "geometry-kernel/tet/sizing/region_at.hpp"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"
#include "geometry-kernel/csg/classify.hpp"
#include "geometry-kernel/exact/interval.hpp"

namespace tessark::tree {

namespace {

// The largest box extent, at least 1.
double extent(const RegionLocator& where) {
  double d = detail::max_num(where.box_max[0] - where.box_min[0], 1.0);
  d = detail::max_num(d, where.box_max[1] - where.box_min[1]);
  return detail::max_num(d, where.box_max[2] - where.box_min[2]);
}

// Whether the segment x + t (y - x), t in [0, 1], meets the box grown by tol.
bool segment_meets_box(const Vec3& x, const Vec3& inv, const Aabb& box, double tol) {
  // [t0, t1] is the part of the segment inside the slabs so far: tol aside, from 0 with direction
  // 2 a slab from 1 to 3 gives 0.5 to 1.5, leaving [0.5, 1].
  double t0 = 0.0, t1 = 1.0;
  for (int a = 0; a < 3; ++a) {
    double lo = (box.min[a] - tol - x[a]) * inv[a];
    double hi = (box.max[a] + tol - x[a]) * inv[a];
    if (lo > hi) std::swap(lo, hi);
    // A zero direction gives ±inf (outside the slab) or NaN (on its face): NaN passes.
    if (lo > t0) t0 = lo;
    if (hi < t1) t1 = hi;
    if (t0 > t1) return false;
  }
  return true;
}

}  // namespace

Vec3 ray_target(const RegionLocator& where, const Vec3& x, std::uint64_t attempt) {
  const double d = extent(where);
  const auto u = classify::attempt_uniforms(attempt);
  return {where.box_max[0] + (u[0] + 0.5) * d, x[1] + (u[1] - 0.5) * 0.02 * d, x[2] + (u[2] - 0.5) * 0.02 * d};
}

std::uint32_t region_at(const RegionLocator& where, const Vec3& x) {
  const Plc& plc = where.plc;
  const Bvh& tree = where.facets.tree;
  // Growing the boxes keeps rounding in the box tests from dropping a triangle that the exact test
  // would count.
  const double tol = 1e-9 * extent(where);
  PreparedPoint q{ExactPoint(x)};
  absl::InlinedVector<std::uint32_t, 64> stack;
  absl::InlinedVector<std::uint32_t, 8> open;
  for (std::uint64_t attempt = 0; attempt < classify::kRayAttempts; ++attempt) {
    const Vec3 target = ray_target(where, x, attempt);
    const Vec3 dir = vec3::sub(target, x);
    const Vec3 inv{1.0 / dir[0], 1.0 / dir[1], 1.0 / dir[2]};
    // Toggles of an abandoned attempt must not leak into the next one's parity.
    open.clear();
    stack.clear();
    bool clean = true;
    if (!tree.nodes.empty()) stack.push_back(0);
    while (clean && !stack.empty()) {
      const BvhNode& n = tree.nodes[stack.back()];
      stack.pop_back();
      if (!segment_meets_box(x, inv, n.bounds, tol)) continue;
      if (n.count == 0) {
        stack.push_back(n.right);
        stack.push_back(n.left);
        continue;
      }
      for (std::uint32_t k = n.first; k < n.first + n.count && clean; ++k) {
        const std::uint32_t t = tree.order[k];
        const RegionPair regions = plc.triangle_regions[t];
        // A triangle with one region on both sides would toggle it twice, to no effect; skipping
        // it also keeps it from spoiling the ray.
        if (regions.front == regions.back || !segment_meets_box(x, inv, tree.boxes[t], tol)) continue;
        const BrepFacet& f = where.facets.facets[t];
        const classify::RayCrossing hit = classify::ray_crossing(q, target, Tri{{f[0], f[1], f[2]}});
        if (!hit.clean) {
          clean = false;
        } else if (hit.crossing != 0) {
          // From region 2 enclosed by region 1, crossing 2|1 opens both, then 1|0 closes 1 and
          // leaves 2. The crossing's sign plays no part.
          for (const std::uint32_t region : {regions.front, regions.back}) {
            if (region == 0) continue;
            const auto it = std::find(open.begin(), open.end(), region);
            if (it == open.end())
              open.push_back(region);
            else
              open.erase(it);
          }
        }
      }
    }
    if (!clean) continue;
    return open.empty() ? 0 : *std::min_element(open.begin(), open.end());
  }
  quellon::internal_error(classify::no_ray_target_message());
}

}  // namespace tessark::tree
