// SizeField::size_at on depth-18 graded trees beside a flat-array lookup of the same
// leaves: the leaf sizes in one array and each query's leaf index found beforehand, so
// that the lookup is one read per query, the memory-bound floor of any point query.
//
// Trees: the size point (0.3, 0.6, 0.45) with size 1e-6 in the unit cube, refined as the
// size field's builder refines (a cell splits while it is wider than the size at its
// centre, at most 18 levels), at the default grading 0.5 (some 10^4 nodes, in cache)
// and at 0.05 (some 10^6 nodes, beyond the core's caches). Queries, 2^20 in random
// order: one point in each of as many random leaves (the mesher's points: about one
// per cell of its size) or uniform in the cube. Single-threaded: the counters are per
// thread. Each benchmark times the two lookups alternately on the same queries and
// reports both rates and their ratio. Pin with taskset.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"

namespace {

using tessark::SizeField;
using tessark::Vec3;
using tessark::testing::SizeCell;

constexpr std::size_t kQueries = std::size_t{1} << 20;

struct Case {
  SizeField field;
  std::vector<Vec3> points;
  std::vector<double> leaf_sizes;         // the tree's leaves, in node order
  std::vector<std::uint32_t> leaf_of;     // per query, its leaf's position in leaf_sizes
};

Case make_case(double grading, bool per_leaf) {
  Case c{tessark::testing::graded_size_field({0, 0, 0}, {1, 1, 1}, {0.3, 0.6, 0.45}, 1e-6, grading, 18), {}, {}, {}};
  const std::vector<SizeCell> leaves = tessark::testing::leaf_cells(c.field);
  std::vector<std::uint32_t> position(c.field.nodes().size(), 0);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    position[leaves[i].node] = static_cast<std::uint32_t>(i);
    c.leaf_sizes.push_back(c.field.nodes()[leaves[i].node].size);
  }
  std::mt19937_64 rng(18);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_int_distribution<std::size_t> pick(0, leaves.size() - 1);
  c.points.resize(kQueries);
  for (Vec3& p : c.points) {
    if (per_leaf) {
      const SizeCell& l = leaves[pick(rng)];
      for (int a = 0; a < 3; ++a) p[a] = l.centre[a] + u(rng) * l.half_width;
    } else {
      for (int a = 0; a < 3; ++a) p[a] = 0.5 + 0.5 * u(rng);
    }
    c.leaf_of.push_back(position[tessark::testing::leaf_cell_at(c.field, p).node]);
  }
  return c;
}

void BM_SizeAt(benchmark::State& state, double grading, bool per_leaf) {
  const Case c = make_case(grading, per_leaf);
  double tree_s = 0, flat_s = 0, sink = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    double sum = 0;
    for (const Vec3& p : c.points) sum += c.field.size_at(p);
    const auto t1 = std::chrono::steady_clock::now();
    double flat = 0;
    for (std::uint32_t i : c.leaf_of) flat += c.leaf_sizes[i];
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(flat);
    sink += sum - flat;
    tree_s += std::chrono::duration<double>(t1 - t0).count();
    flat_s += std::chrono::duration<double>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(sink);
  const double n = static_cast<double>(state.iterations()) * kQueries;
  state.counters["nodes"] = static_cast<double>(c.field.nodes().size());
  state.counters["size_at_per_s"] = n / tree_s;
  state.counters["flat_per_s"] = n / flat_s;
  state.counters["ratio"] = flat_s / tree_s;
}

BENCHMARK_CAPTURE(BM_SizeAt, grading_0_5_per_leaf, 0.5, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SizeAt, grading_0_5_uniform, 0.5, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SizeAt, grading_0_05_per_leaf, 0.05, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SizeAt, grading_0_05_uniform, 0.05, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
