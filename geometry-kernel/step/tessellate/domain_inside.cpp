/*
 * Answers point-in-domain queries by sorting the edges of each loop into equal slabs of v once,
 * then counting crossings in a single slab per query. The first loop is the outer bound and later
 * ones are holes. The slabs hold edge indices and a pointer to the loop's parameter list, so the
 * loops must outlive the object and stay unchanged.
 */
#include "geometry-kernel/step/tessellate/domain_inside.hpp"

#include <algorithm>
#include <cmath>

#include "common/cancel.hpp"
#include "common/numeric_cast.hpp"

namespace tessark {

DomainInside::DomainInside(std::span<const FaceLoop> loops) {
  for (const FaceLoop& loop : loops) {
    LoopSlabs s;
    s.params = &loop.params;
    const std::size_t n = loop.params.size();
    s.v_min = s.v_max = n > 0 ? loop.params[0][1] : 0.0;
    for (const Point2& p : loop.params) s.v_min = std::min(s.v_min, p[1]), s.v_max = std::max(s.v_max, p[1]);
    // About n / 4 slabs, fewer where the edges span many of them: a loop of long edges
    // across the domain (a bound that zigzags) would list each edge in most slabs, a
    // square of the edge count in all. At most 8 n entries.
    double spans = 0.0;
    for (std::size_t i = 0; i < n; ++i) spans += std::abs(loop.params[(i + 1) % n][1] - loop.params[i][1]);
    const double range = s.v_max - s.v_min;
    double most = static_cast<double>(std::max<std::size_t>(1, n / 4));
    // With 100 edges that each cross the full range, spans / range is 100 and the limit is 7 slabs
    // instead of 25.
    if (spans > 0.0 && range > 0.0) most = std::min(most, std::floor(7.0 * static_cast<double>(n) * range / spans));
    const std::size_t count = std::max<std::size_t>(1, quellon::saturating_cast<std::size_t>(most));
    s.width = range / static_cast<double>(count);
    // A loop of constant v, or an empty one, has no usable width; zero marks the single slab that
    // then serves every query.
    if (!(s.width > 0) || !std::isfinite(s.width)) s.width = 0.0;
    s.slabs.assign(s.width > 0 ? count : 1, {});
    const auto slab_of = [&](double v) {
      if (s.width == 0.0) return std::size_t{0};
      // The top of the range would index one past the end: for v from 0 to 10 in 5 slabs, v = 10
      // gives 5 and is held to 4.
      return std::min(quellon::saturating_cast<std::size_t>(std::max(0.0, (v - s.v_min) / s.width)), s.slabs.size() - 1);
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 4096 == 0) quellon::cancel::check();
      const Point2 &p = loop.params[i], &q = loop.params[(i + 1) % n];
      if (p[1] == q[1]) continue;  // a horizontal edge never counts
      // The query must compute its slab by the same formula, so that rounding cannot put it
      // outside the slabs listed for an edge it crosses.
      const std::size_t lo = slab_of(std::min(p[1], q[1])), hi = slab_of(std::max(p[1], q[1]));
      for (std::size_t k = lo; k <= hi; ++k) s.slabs[k].push_back(i);
    }
    loops_.push_back(std::move(s));
  }
}

bool DomainInside::odd(const LoopSlabs& s, const Point2& pt) const {
  const double u = pt[0], v = pt[1];
  if (!(v >= s.v_min && v <= s.v_max)) return false;
  const std::size_t slab =
      s.width == 0.0 ? 0
                     : std::min(quellon::saturating_cast<std::size_t>((v - s.v_min) / s.width), s.slabs.size() - 1);
  const std::vector<Point2>& params = *s.params;
  const std::size_t n = params.size();
  bool inside = false;
  for (std::size_t i : s.slabs[slab]) {
    const Point2 &p = params[i], &q = params[(i + 1) % n];
    // The half-open test counts a vertex passed by a rising chain once: at v = 2 the edge from 0
    // to 2 does not count and the edge from 2 to 4 does. It also ensures that q[1] - p[1] is not
    // zero.
    if ((v < p[1]) != (v < q[1]) && u < p[0] + (v - p[1]) / (q[1] - p[1]) * (q[0] - p[0])) inside = !inside;
  }
  return inside;
}

bool DomainInside::contains(const Point2& p) const {
  if (loops_.empty() || !odd(loops_[0], p)) return false;
  for (std::size_t l = 1; l < loops_.size(); ++l)
    if (odd(loops_[l], p)) return false;
  return true;
}

}  // namespace tessark
