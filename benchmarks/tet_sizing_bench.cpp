// SizeField::size_at on depth-18 graded trees beside two flat-array lookups of the same
// leaves, the memory-bound floors of a point query:
//   grid:   a uniform grid over the root cube with about as many cells as the tree has
//           leaves (a power of two per axis), each cell holding the size of the leaf at
//           its centre; a query computes its cell index and reads one value;
//   gather: the leaf sizes in one array and each query's leaf index found beforehand, so
//           that a query is one read.
//
// Trees: the size point (0.3, 0.6, 0.45) with size 1e-6 in the unit cube, refined as the
// size field's builder refines (a cell splits while it is wider than the size at its
// centre, at most 18 levels), at the default grading 0.5 (some 4 10^3 nodes, in cache)
// and at 0.05 (some 3 10^6 nodes, beyond the core's caches). Queries, 2^20 in random
// order: one point in each of as many random leaves (the mesher's points: about one
// per cell of its size) or uniform in the cube. Single-threaded: the counters are per
// thread, in the thread's processor time (the machine may be shared). Each benchmark
// times the three lookups one after the other on the same queries and reports their
// rates and the tree's rate over each floor's. Pin with taskset.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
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

// A uniform grid of n^3 cells over the cube [lo, lo + side)^3, x fastest.
struct FlatGrid {
  Vec3 lo{};
  double cells_per_unit = 0;
  std::uint32_t n = 0;
  std::vector<double> values;

  // The cell of one coordinate: clamped to [0, n) first, so that the cast is defined
  // (a NaN compares false and gives cell 0).
  std::uint32_t cell(double v, int axis) const {
    double t = (v - lo[axis]) * cells_per_unit;
    t = t >= 0 ? t : 0;
    t = t < n ? t : n - 0.5;
    return static_cast<std::uint32_t>(t);
  }
  double at(const Vec3& p) const { return values[cell(p[0], 0) + n * (cell(p[1], 1) + n * cell(p[2], 2))]; }
};

struct Case {
  SizeField field;
  FlatGrid grid;
  std::vector<Vec3> points;
  std::vector<double> leaf_sizes;      // the tree's leaves, in node order
  std::vector<std::uint32_t> leaf_of;  // per query, its leaf's position in leaf_sizes
  double mean_depth = 0;
};

Case make_case(double grading, bool per_leaf) {
  Case c{tessark::testing::graded_size_field({0, 0, 0}, {1, 1, 1}, {0.3, 0.6, 0.45}, 1e-6, grading, 18), {}, {}, {}, {}};
  const std::vector<SizeCell> leaves = tessark::testing::leaf_cells(c.field);
  std::vector<std::uint32_t> position(c.field.node_count(), 0);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    position[leaves[i].node] = static_cast<std::uint32_t>(i);
    c.leaf_sizes.push_back(c.field.node(leaves[i].node).size);
  }
  FlatGrid& g = c.grid;
  g.n = 1u << static_cast<int>(std::lround(std::log2(std::cbrt(static_cast<double>(leaves.size())))));
  const double side = 2 * c.field.root_half_width();
  for (int a = 0; a < 3; ++a) g.lo[a] = c.field.root_centre()[a] - side / 2;
  g.cells_per_unit = g.n / side;
  g.values.resize(std::size_t{g.n} * g.n * g.n);
  for (std::uint32_t k = 0; k < g.n; ++k)
    for (std::uint32_t j = 0; j < g.n; ++j)
      for (std::uint32_t i = 0; i < g.n; ++i) {
        const Vec3 centre{g.lo[0] + (i + 0.5) / g.cells_per_unit, g.lo[1] + (j + 0.5) / g.cells_per_unit,
                          g.lo[2] + (k + 0.5) / g.cells_per_unit};
        g.values[i + g.n * (j + g.n * k)] = c.field.leaf_size_at(centre);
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
    const SizeCell leaf = tessark::testing::leaf_cell_at(c.field, p);
    c.leaf_of.push_back(position[leaf.node]);
    c.mean_depth += leaf.depth;
  }
  c.mean_depth /= kQueries;
  return c;
}

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void BM_SizeAt(benchmark::State& state, double grading, bool per_leaf) {
  const Case c = make_case(grading, per_leaf);
  double tree_s = 0, grid_s = 0, gather_s = 0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    double tree = 0;
    for (const Vec3& p : c.points) tree += c.field.size_at(p);
    const double t1 = thread_seconds();
    double grid = 0;
    for (const Vec3& p : c.points) grid += c.grid.at(p);
    const double t2 = thread_seconds();
    double gather = 0;
    for (std::uint32_t i : c.leaf_of) gather += c.leaf_sizes[i];
    const double t3 = thread_seconds();
    benchmark::DoNotOptimize(tree);
    benchmark::DoNotOptimize(grid);
    benchmark::DoNotOptimize(gather);
    tree_s += t1 - t0;
    grid_s += t2 - t1;
    gather_s += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations()) * kQueries;
  state.counters["nodes"] = static_cast<double>(c.field.node_count());
  state.counters["leaves"] = static_cast<double>(c.leaf_sizes.size());
  state.counters["grid_cells"] = static_cast<double>(c.grid.values.size());
  state.counters["mean_depth"] = c.mean_depth;
  state.counters["size_at_per_s"] = n / tree_s;
  state.counters["grid_per_s"] = n / grid_s;
  state.counters["gather_per_s"] = n / gather_s;
  state.counters["vs_grid"] = grid_s / tree_s;
  state.counters["vs_gather"] = gather_s / tree_s;
}

BENCHMARK_CAPTURE(BM_SizeAt, grading_0_5_per_leaf, 0.5, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SizeAt, grading_0_5_uniform, 0.5, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SizeAt, grading_0_05_per_leaf, 0.05, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SizeAt, grading_0_05_uniform, 0.05, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
