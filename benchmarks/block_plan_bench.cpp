// Block planning on large point sets: the clearance scores of every gap between the
// points of one block, in one sweep each way beside the direct definition (every point
// within 4 hmax of every candidate), and a whole plan.
//
// Points: `n` corners of small boxes on a grid of step 1/1000 in the unit cube (repeated
// coordinates and gaps, as model points are), sizes from 0.004 to 0.04 growing in x.
// Benchmarks:
//   Scores/sweep/n    clearance_scores of the n - 1 gap positions along x
//   Scores/direct/n   the same by the definition (grows as n times the points per window:
//                     n^2 here)
//   Plan/n            plan_blocks over such points on a grid of step 1/40 (gaps to cut
//                     in) on a constant size field of 0.01 (9.4e6 estimated
//                     tetrahedra), 8 threads' target
// Counters: points, ns per point.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "geometry-kernel/tet/mesher/block_plan.hpp"

namespace {

using tessark::Vec3;
using tessark::blocks::AxisPoint;

std::vector<Vec3> bench_points(std::size_t n, int grid) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> cell(0, grid - 3);
  std::vector<Vec3> out;
  while (out.size() < n) {
    Vec3 lo{}, hi{};
    for (int k = 0; k < 3; ++k) {
      const int c = cell(rng);
      lo[k] = c / static_cast<double>(grid);
      hi[k] = (c + 2) / static_cast<double>(grid);
    }
    for (int i = 0; i < 8 && out.size() < n; ++i)
      out.push_back(Vec3{(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]});
  }
  return out;
}

double bench_size(const Vec3& p) { return 0.004 + 0.036 * p[0]; }

struct AxisSet {
  std::vector<AxisPoint> sorted;
  std::vector<double> gaps;
  double hmax = 0.0;
};

AxisSet bench_axis(std::size_t n) {
  AxisSet s;
  for (const Vec3& p : bench_points(n, 1000)) s.sorted.push_back(AxisPoint{p[0], bench_size(p)});
  std::sort(s.sorted.begin(), s.sorted.end(), [](const AxisPoint& l, const AxisPoint& r) { return l.c < r.c; });
  for (std::size_t i = 0; i + 1 < s.sorted.size(); ++i) {
    const AxisPoint &p = s.sorted[i], &q = s.sorted[i + 1];
    s.gaps.push_back((p.c * q.h + q.c * p.h) / (p.h + q.h));
    s.hmax = std::max(s.hmax, p.h);
  }
  return s;
}

void bench_direct(std::span<const AxisPoint> sorted, double hmax, std::span<const double> positions,
                  std::span<double> scores) {
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const double x = positions[i];
    double smallest = 4.0;
    const auto from = std::lower_bound(sorted.begin(), sorted.end(), x - 4 * hmax,
                                       [](const AxisPoint& p, double v) { return p.c < v; });
    for (auto it = from; it != sorted.end() && it->c <= x + 4 * hmax; ++it)
      smallest = std::min(smallest, std::abs(x - it->c) / it->h);
    scores[i] = smallest;
  }
}

void Scores(benchmark::State& state, bool sweep) {
  const AxisSet s = bench_axis(static_cast<std::size_t>(state.range(0)));
  std::vector<double> scores(s.gaps.size());
  for (auto _ : state) {
    if (sweep)
      tessark::blocks::clearance_scores(s.sorted, s.hmax, s.gaps, scores);
    else
      bench_direct(s.sorted, s.hmax, s.gaps, scores);
    benchmark::DoNotOptimize(scores.data());
  }
  state.counters["points"] = static_cast<double>(s.sorted.size());
  state.counters["ns_per_point"] = benchmark::Counter(static_cast<double>(s.sorted.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void Plan(benchmark::State& state) {
  const std::vector<Vec3> points = bench_points(static_cast<std::size_t>(state.range(0)), 40);
  const std::vector<double> sizes(points.size(), 0.01);
  const tessark::SizeField field({tessark::SizeNode{0.01}}, Vec3{0, 0, 0}, Vec3{1, 1, 1}, 0.0);
  std::size_t cuts = 0;
  for (auto _ : state) cuts = tessark::blocks::plan_blocks(points, sizes, field, 8).cuts.size();
  state.counters["points"] = static_cast<double>(points.size());
  state.counters["cuts"] = static_cast<double>(cuts);
}

BENCHMARK_CAPTURE(Scores, sweep, true)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
// The direct scores take minutes at 10^6 points.
BENCHMARK_CAPTURE(Scores, direct, false)->RangeMultiplier(10)->Range(10000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Plan)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
