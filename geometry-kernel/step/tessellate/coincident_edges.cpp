/*
 * Gives edges that trace the same stretch of curve between the same two vertices an identical
 * point list, rewriting the samples in place. Edges are grouped by vertex pair, and each one past
 * the first in its group is probed against the earlier ones in index order until one matches.
 * Because an earlier edge is already settled by then, a chain of coincident edges ends up with the
 * first edge's points.
 */
#include "geometry-kernel/step/tessellate/coincident_edges.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/step/tessellate/edge_samples.hpp"

namespace tessark::tessellate {

namespace {

// t moved by whole periods to within half a period of `near`.
double periodic_near(double t, double near, std::optional<double> period) {
  if (!period) return t;
  // With a period of 6.28, t = 0.1 and near = 6.2 the floor gives -1 and the result is 6.38.
  return t - *period * std::floor((t - near + *period / 2) / *period);
}

// Whether all three probe points lie on B's stretch of its curve.
bool lies_on(const StepCurve& curve, const EdgeSamples& b, const std::array<Vec3, 3>& probes, double point_tol) {
  const double b0 = b.params.front(), b1 = b.params.back();
  const double mid = (b0 + b1) / 2, lo = std::min(b0, b1), hi = std::max(b0, b1);
  const std::optional<double> period = curve.period();
  for (const Vec3& p : probes) {
    // B's range may run past one period, so the turn nearest its middle is the one to test.
    const double t = periodic_near(curve.param_of(p), mid, period);
    if (!(lo <= t && t <= hi)) return false;
    // A point off the curve can still have a parameter in range, so the distance decides. The
    // negated comparisons also reject NaN.
    if (!(vec3::norm(vec3::sub(curve_point(curve, t), p)) <= point_tol)) return false;
  }
  return true;
}

}  // namespace

void merge_coincident_edges(const StepBrep& model, std::span<EdgeSamples> samples, double point_tol) {
  QUELLON_ASSERT(samples.size() == model.edges.size(), "one sample list per model edge");
  // Edges by unordered vertex pair, each group in ascending edge index.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>> groups;
  for (std::size_t e = 0; e < model.edges.size(); ++e) {
    const StepEdge& edge = model.edges[e];
    if (edge.start == edge.end) continue;
    groups[{std::min(edge.start, edge.end), std::max(edge.start, edge.end)}].push_back(e);
  }
  for (const auto& [ends, group] : groups) {
    for (std::size_t k = 1; k < group.size(); ++k) {
      const std::size_t a = group[k];
      const StepEdge& edge_a = model.edges[a];
      const StepCurve& curve_a = model.curves.at(edge_a.curve);
      EdgeSamples& samples_a = samples[a];
      const double a0 = samples_a.params.front(), a1 = samples_a.params.back();
      std::array<Vec3, 3> probes;
      // The ends are shared vertices and tell nothing. Two halves of one circle share both, but
      // the probes of one fall outside the other's range.
      for (int f = 0; f < 3; ++f) probes[f] = curve_point(curve_a, a0 + 0.25 * (f + 1) * (a1 - a0));
      for (std::size_t j = 0; j < k; ++j) {
        const std::size_t b = group[j];
        const StepEdge& edge_b = model.edges[b];
        if (!lies_on(model.curves.at(edge_b.curve), samples[b], probes, point_tol)) continue;
        std::vector<Vec3> points = samples[b].points;
        // Both edges join the same two distinct vertices, so differing starts mean opposite
        // directions.
        if (edge_b.start != edge_a.start) std::reverse(points.begin(), points.end());
        const std::optional<double> period = curve_a.period();
        const std::size_t n = points.size();
        std::vector<double> params(n);
        for (std::size_t i = 0; i < n; ++i) {
          // The evenly spaced guess only picks the turn for a periodic curve. The sample lists
          // hold at least two points, so n - 1 is not zero.
          const double t_lin = a0 + (a1 - a0) * static_cast<double>(i) / static_cast<double>(n - 1);
          params[i] = periodic_near(curve_a.param_of(points[i]), t_lin, period);
        }
        params.front() = a0;
        params.back() = a1;
        samples_a = {std::move(params), std::move(points)};
        break;
      }
    }
  }
}

}  // namespace tessark::tessellate
