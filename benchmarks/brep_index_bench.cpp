// The B-rep facet index beside CGAL's AABB tree on faceted tori of 10^5 to 2·10^6
// triangles (major radius 1, minor 0.3; long thin quads split in two).
//   build   ours: BrepIndex::build (boxes, centroids, binned surface-area tree);
//           CGAL: AABB_tree build plus accelerate_distance_queries, on
//           Simple_cartesian<double> (its split is a median one)
//   query   10^6 points uniform in 1.2 times the torus's box: ours nearest facet
//           (nearest_facet_bounded), bounded distance (bound 0.1), graded_min (slope
//           0.5) and min_value_within (radius 0.05), with values varying along the
//           torus; CGAL closest_point_and_primitive. On 1 and 8 threads of the shared
//           pool (the arena fixed by run_with_threads).
// Counters: queries_per_s and ns_per_query, both of wall time (8 threads at full speed
// show an eighth of the 1-thread ns_per_query), or triangles_per_s of a build.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 so
// that our rows and CGAL's alternate on a shared machine.
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Simple_cartesian.h>
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/brep/index.hpp"

namespace {

using tessark::BrepFacet;
using tessark::BrepIndex;
using tessark::FacetHit;
using tessark::Vec3;
using K = CGAL::Simple_cartesian<double>;
using CgalTriangles = std::vector<K::Triangle_3>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, CGAL::AABB_triangle_primitive<K, CgalTriangles::const_iterator>>>;

constexpr std::size_t kQueries = 1000000;
constexpr double kMajor = 1.0, kMinor = 0.3;

// 2 n m triangles with n = 4 m.
std::vector<BrepFacet> torus(std::int64_t triangles) {
  const int m = static_cast<int>(std::lround(std::sqrt(triangles / 8.0))), n = 4 * m;
  const double tau = 2 * std::numbers::pi;
  const auto at = [&](int i, int j) {
    const double u = tau * i / n, v = tau * j / m, r = kMajor + kMinor * std::cos(v);
    return Vec3{r * std::cos(u), r * std::sin(u), kMinor * std::sin(v)};
  };
  std::vector<BrepFacet> facets;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      facets.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      facets.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  return facets;
}

const std::vector<BrepFacet>& facets(std::int64_t triangles) {
  static std::map<std::int64_t, std::vector<BrepFacet>> cache;
  auto it = cache.find(triangles);
  if (it == cache.end()) it = cache.emplace(triangles, torus(triangles)).first;
  return it->second;
}

const std::vector<Vec3>& queries() {
  static const std::vector<Vec3> q = [] {
    std::mt19937_64 rng(87);
    const double h = 1.2 * (kMajor + kMinor), hz = 1.2 * kMinor;
    std::uniform_real_distribution<double> xy(-h, h), z(-hz, hz);
    std::vector<Vec3> out(kQueries);
    for (Vec3& p : out) p = {xy(rng), xy(rng), z(rng)};
    return out;
  }();
  return q;
}

CgalTriangles cgal_triangles(const std::vector<BrepFacet>& f) {
  CgalTriangles out;
  out.reserve(f.size());
  for (const BrepFacet& t : f)
    out.emplace_back(K::Point_3(t[0][0], t[0][1], t[0][2]), K::Point_3(t[1][0], t[1][1], t[1][2]),
                     K::Point_3(t[2][0], t[2][1], t[2][2]));
  return out;
}

// Runs fn(point) for every query on `threads` workers; returns a checksum.
template <class Fn>
double run_queries(std::size_t threads, Fn&& fn) {
  const std::vector<Vec3>& q = queries();
  std::vector<double> sums(q.size());
  quellon::pool::run_with_threads(threads, [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, q.size(), 1024), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k < r.end(); ++k) sums[k] = fn(q[k]);
    });
  });
  double total = 0;
  for (double s : sums) total += s;
  return total;
}

void set_rates(benchmark::State& state) {
  state.counters["queries_per_s"] =
      benchmark::Counter(static_cast<double>(kQueries), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ns_per_query"] = benchmark::Counter(static_cast<double>(kQueries) * 1e-9,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_build_ours(benchmark::State& state) {
  const auto& f = facets(state.range(0));
  for (auto _ : state) {
    BrepIndex index = BrepIndex::build(f);
    benchmark::DoNotOptimize(index.tree.nodes.data());
  }
  state.counters["triangles_per_s"] =
      benchmark::Counter(static_cast<double>(f.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_build_cgal(benchmark::State& state) {
  const CgalTriangles triangles = cgal_triangles(facets(state.range(0)));
  for (auto _ : state) {
    Tree tree(triangles.cbegin(), triangles.cend());
    tree.build();
    tree.accelerate_distance_queries();
    benchmark::DoNotOptimize(&tree);
  }
  state.counters["triangles_per_s"] =
      benchmark::Counter(static_cast<double>(triangles.size()), benchmark::Counter::kIsIterationInvariantRate);
}

enum Query { kNearest, kBounded, kGraded, kWithin };

void BM_query_ours(benchmark::State& state) {
  const auto& f = facets(state.range(0));
  const BrepIndex index = BrepIndex::build(f);
  std::vector<double> v(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) v[i] = 0.02 + 0.01 * std::sin(f[i][0][0] * 7.0);
  const tessark::FacetValues values = index.facet_values(std::move(v));
  const auto threads = static_cast<std::size_t>(state.range(1));
  const auto query = static_cast<Query>(state.range(2));
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_queries(threads, [&](const Vec3& p) {
      FacetHit hit;
      switch (query) {
        case kNearest:
          index.nearest_facet_bounded(p, hit);
          return hit.value;
        case kBounded:
          return index.distance(p, 0.1);
        case kGraded:
          index.graded_min(values, p, 0.5, hit);
          return hit.value;
        case kWithin:
          index.min_value_within(values, p, 0.05, hit);
          return hit.value;
      }
      return 0.0;
    }));
  }
  set_rates(state);
}

void BM_query_cgal(benchmark::State& state) {
  const CgalTriangles triangles = cgal_triangles(facets(state.range(0)));
  Tree tree(triangles.cbegin(), triangles.cend());
  tree.build();
  tree.accelerate_distance_queries();
  const auto threads = static_cast<std::size_t>(state.range(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(run_queries(threads, [&](const Vec3& p) {
      return tree.closest_point_and_primitive(K::Point_3(p[0], p[1], p[2])).first.x();
    }));
  set_rates(state);
}

}  // namespace

// Arguments: triangles; then threads and, for ours, the query (0 nearest, 1 bounded
// distance, 2 graded, 3 within a radius).
BENCHMARK(BM_build_ours)->Arg(100000)->Arg(500000)->Arg(2000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_build_cgal)->Arg(100000)->Arg(500000)->Arg(2000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_query_ours)
    ->ArgsProduct({{100000, 2000000}, {1, 8}, {kNearest, kBounded, kGraded, kWithin}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_query_cgal)->ArgsProduct({{100000, 2000000}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
