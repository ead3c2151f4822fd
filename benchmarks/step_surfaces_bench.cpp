// The degree limit of STEP B-spline surfaces: NurbsSurface::limit_degree on (7, 7)
// surfaces of 4 to 64 uniform spans per direction (a waved height field that needs
// several refit rounds), beside NurbsSurface::point_at on the same surface.
//   limit_degree/S   one refit of the S-span surface; counters: degree and spans of
//                    the result in u, eval_equiv (the refit's time in point_at calls
//                    of the input, which point_at/S times per point)
//   point_at/S       10^5 evaluations at random parameters; counter per_point
// No outside peer refits to this rule, so the figure is the refit's cost in our own
// point evaluations. The refit runs on the TBB pool; pin with taskset to compare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "geometry-kernel/geom/nurbs_surface.hpp"

namespace {

using tessark::NurbsSurface;
using tessark::Vec3;

constexpr std::size_t kDegree = 7;

NurbsSurface waved(std::size_t spans) {
  const std::size_t n = spans + kDegree;
  std::vector<double> k(kDegree, 0.0);
  for (std::size_t i = 0; i <= spans; ++i) k.push_back(static_cast<double>(i) / static_cast<double>(spans));
  k.insert(k.end(), kDegree, 1.0);
  std::vector<Vec3> net;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double x = static_cast<double>(i) / static_cast<double>(n - 1);
      const double y = static_cast<double>(j) / static_cast<double>(n - 1);
      net.push_back({x, y, 0.1 * std::sin(6 * x) * std::cos(5 * y)});
    }
  std::vector<double> w(net.size(), 1.0);
  return std::move(NurbsSurface::create({kDegree, kDegree}, {k, k}, {n, n}, std::move(net), std::move(w))).value();
}

double point_at_seconds(const NurbsSurface& s, std::size_t count) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> t(0.0, 1.0);
  std::vector<std::array<double, 2>> params(count);
  for (auto& p : params) p = {t(rng), t(rng)};
  const auto start = std::chrono::steady_clock::now();
  double sink = 0;
  for (const auto& p : params) sink += s.point_at(p[0], p[1])[2];
  benchmark::DoNotOptimize(sink);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(count);
}

void BM_limit_degree(benchmark::State& state) {
  const NurbsSurface input = waved(static_cast<std::size_t>(state.range(0)));
  const double per_point = point_at_seconds(input, 100000);
  double seconds = 0;
  std::size_t degree = 0, spans = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const NurbsSurface out = NurbsSurface::limit_degree(input);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    degree = out.degrees[0];
    spans = out.counts[0] - degree;
    benchmark::DoNotOptimize(out.control_points.data());
  }
  state.counters["degree"] = static_cast<double>(degree);
  state.counters["spans"] = static_cast<double>(spans);
  state.counters["eval_equiv"] = seconds / static_cast<double>(state.iterations()) / per_point;
}
BENCHMARK(BM_limit_degree)->RangeMultiplier(2)->Range(4, 64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_point_at(benchmark::State& state) {
  const NurbsSurface input = waved(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) state.counters["per_point"] = point_at_seconds(input, 100000);
}
BENCHMARK(BM_point_at)->RangeMultiplier(2)->Range(4, 64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
