// The chart queries. crossing_chords on 10^5 and 10^6 chords beside CGAL's 2-D sweep
// (compute_intersection_points on Arr_segment_traits_2 over the exact-constructions
// kernel, the usual set-up for segment arrangements) on the same chords: a uniform set
// (midpoints uniform in the unit square, lengths about the mean spacing) and a graded
// one (midpoints crowded toward x = 0 as x = u^3, lengths following the local spacing,
// about three decades). Both sets have about one crossing per chord. CGAL's input
// segments are made before the timer starts, as ours are. Then SpacingIndex::is_clear
// on 10^6 points, at radii of half the spacing and spread over two decades. Single-
// threaded; pin with taskset. Counters: chords, crossing chords (ours) or intersection
// points (CGAL), queries per second (random order, and the raster order of meshing).
#include <benchmark/benchmark.h>

#include <CGAL/Arr_segment_traits_2.h>
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Surface_sweep_2_algorithms.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "geometry-kernel/tet/surface/chart_queries.hpp"
#include "geometry-kernel/tet/surface/spacing_index.hpp"

namespace {

using tessark::Edge2;
using tessark::Point2;
using Kernel = CGAL::Exact_predicates_exact_constructions_kernel;
using Traits = CGAL::Arr_segment_traits_2<Kernel>;

struct ChordSet {
  std::vector<Point2> points;
  std::vector<Edge2> chords;
};

// n chords with their own endpoints; `graded` crowds them toward x = 0.
ChordSet make_chords(std::size_t n, bool graded) {
  std::mt19937_64 rng(graded ? 91 : 19);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  ChordSet s;
  const double spacing = 1.0 / std::sqrt(static_cast<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double u = unit(rng);
    const double x = graded ? u * u * u : u, y = unit(rng);
    // The local spacing: density 1 (uniform) or x^(-2/3) / 3 (graded).
    const double local = graded ? spacing * std::sqrt(3.0) * std::cbrt(x) : spacing;
    const double l = local * (0.5 + unit(rng)), a = 2 * M_PI * unit(rng);
    s.points.push_back({x - 0.5 * l * std::cos(a), y - 0.5 * l * std::sin(a)});
    s.points.push_back({x + 0.5 * l * std::cos(a), y + 0.5 * l * std::sin(a)});
    s.chords.push_back({2 * i, 2 * i + 1});
  }
  return s;
}

const ChordSet& chords(std::size_t n, bool graded) {
  static std::map<std::pair<std::size_t, bool>, ChordSet> cache;
  auto it = cache.find({n, graded});
  if (it == cache.end()) it = cache.emplace(std::make_pair(n, graded), make_chords(n, graded)).first;
  return it->second;
}

void BM_CrossingChords(benchmark::State& state) {
  const ChordSet& s = chords(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::size_t crossing = 0;
  for (auto _ : state) {
    const std::vector<std::size_t> found = tessark::surface::crossing_chords(s.points, s.chords);
    crossing = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["chords"] = static_cast<double>(s.chords.size());
  state.counters["crossing"] = static_cast<double>(crossing);
}

void BM_CgalSweep(benchmark::State& state) {
  const ChordSet& s = chords(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::vector<Traits::Curve_2> segments;
  segments.reserve(s.chords.size());
  for (const auto& [a, b] : s.chords)
    segments.emplace_back(Kernel::Point_2(s.points[a][0], s.points[a][1]),
                          Kernel::Point_2(s.points[b][0], s.points[b][1]));
  std::size_t points = 0;
  for (auto _ : state) {
    std::vector<Kernel::Point_2> out;
    Traits traits;
    CGAL::compute_intersection_points(segments.begin(), segments.end(), std::back_inserter(out), false, traits);
    points = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["chords"] = static_cast<double>(s.chords.size());
  state.counters["intersections"] = static_cast<double>(points);
}

void BM_IsClear(benchmark::State& state) {
  constexpr std::size_t kPoints = 1000000;
  const double spacing = 1.0 / std::sqrt(static_cast<double>(kPoints));
  static tessark::SpacingIndex index = [&] {
    tessark::SpacingIndex built(0.5 * spacing, 1.0);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t i = 0; i < kPoints; ++i) built.push({unit(rng), unit(rng)});
    return built;
  }();
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr std::size_t kQueries = 1 << 16;
  std::vector<Point2> at(kQueries);
  std::vector<double> r2(kQueries);
  for (std::size_t q = 0; q < kQueries; ++q) {
    at[q] = {unit(rng), unit(rng)};
    // Half the spacing, or spread from a tenth to ten spacings.
    const double r = state.range(0) == 1 ? spacing * std::pow(10.0, 2 * unit(rng) - 1) : 0.5 * spacing;
    r2[q] = r * r;
  }
  // Meshing asks near its last point: raster order (rows 16 spacings high), as against
  // random order, which misses the caches at every query.
  if (state.range(0) == 2)
    std::sort(at.begin(), at.end(), [&](const Point2& a, const Point2& b) {
      const double ra = std::floor(a[1] / (16 * spacing)), rb = std::floor(b[1] / (16 * spacing));
      return ra != rb ? ra < rb : a[0] < b[0];
    });
  std::size_t q = 0, clear = 0;
  for (auto _ : state) {
    clear += index.is_clear(at[q], r2[q]) ? 1 : 0;
    q = (q + 1) & (kQueries - 1);
  }
  benchmark::DoNotOptimize(clear);
  state.SetItemsProcessed(state.iterations());
  state.counters["clear_share"] = static_cast<double>(clear) / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  // Ours and CGAL's alternate per size and set, so their ratio is taken within one run.
  for (std::int64_t n : {100000, 1000000})
    for (std::int64_t graded : {0, 1}) {
      const std::string set = graded ? "graded" : "uniform";
      benchmark::RegisterBenchmark(("crossing_chords/" + set).c_str(), BM_CrossingChords)
          ->Args({n, graded})
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
      benchmark::RegisterBenchmark(("cgal_sweep/" + set).c_str(), BM_CgalSweep)
          ->Args({n, graded})
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
    }
  benchmark::RegisterBenchmark("is_clear/half_spacing", BM_IsClear)->Arg(0);
  benchmark::RegisterBenchmark("is_clear/spread_radii", BM_IsClear)->Arg(1);
  benchmark::RegisterBenchmark("is_clear/half_spacing_raster_order", BM_IsClear)->Arg(2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
