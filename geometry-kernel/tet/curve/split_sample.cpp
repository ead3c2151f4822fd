/*
 * Refines the given sample into a curve parameter by running refine_param from several nearby
 * samples, and across the seam of a closed list, while one shared best keeps the smallest squared
 * distance.
 */
#include "geometry-kernel/tet/curve/split_sample.hpp"

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"

namespace tessark::curve {

double split_sample(const CurveKind& curve, std::span<const SnapSample> samples, std::size_t nearest,
                    const Vec3& target) {
  const std::size_t n = samples.size();
  QUELLON_ASSERT(nearest < n, "nearest sample index past the sample list");
  const std::size_t last = n - 1;
  const std::size_t lo = nearest == 0 ? 0 : nearest - 1;
  const std::size_t hi = std::min(nearest + 1, last);
  ParamHit best = refine_param(curve, target, samples[nearest].t, samples[lo].t, samples[hi].t);
  // Refine from another start over [lo, hi]; only a strictly nearer result wins.
  const auto refine_from = [&](std::size_t start, std::size_t lo, std::size_t hi) {
    const ParamHit hit = refine_param(curve, target, samples[start].t, samples[lo].t, samples[hi].t);
    if (hit.distance2 < best.distance2) best = hit;
  };
  if (lo != nearest) refine_from(lo, lo, hi);
  if (hi != nearest) refine_from(hi, lo, hi);
  // Stops at interior samples. With two samples the far segment is the one already searched, and
  // with one sample `last - 1` below would wrap.
  if (n < 3 || (nearest != 0 && nearest != last)) return best.t;
  const double gap = vec3::norm(vec3::sub(samples.front().point, samples.back().point));
  // Negated so that a NaN gap also counts as open.
  if (!(gap <= 1e-12 * curve.param_end())) return best.t;
  // A closed list: the target may sit just across the seam, at the other end.
  const std::size_t far_end = nearest == 0 ? last : 0;
  // Of five samples with nearest 0, the far end is 4 and its neighbour 3, so [3, 4] is searched.
  const std::size_t far_next = nearest == 0 ? last - 1 : 1;
  const std::size_t far_lo = std::min(far_end, far_next), far_hi = std::max(far_end, far_next);
  refine_from(far_end, far_lo, far_hi);
  refine_from(far_next, far_lo, far_hi);
  return best.t;
}

}  // namespace tessark::curve
