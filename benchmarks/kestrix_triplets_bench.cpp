// Triplet-to-matrix build of the sparse solver: the full build (count, place, merge,
// sort, slots) and the pattern-cache path that every later frequency of a sweep
// takes. Eigen's setFromTriplets on the same lower-triangle triplets is the peer figure.
#include <benchmark/benchmark.h>

#include <eigen3/Eigen/SparseCore>
#include <complex>
#include <map>
#include <random>
#include <vector>

#include "sparse-solver/kestrix.hpp"

namespace {

using cd = std::complex<double>;

// Trilinear hexahedra on a k^3 node grid: 64 triplets per element, both triangles,
// every interior position repeated by its eight elements.
struct Triplets {
  // Entry k of the matrix is rows[k], cols[k], values[k]. Repeated positions stay separate
  // entries, left for the matrix build to merge.
  std::size_t n = 0;
  std::vector<std::size_t> rows, cols;
  std::vector<cd> values;
};

// Each grid size is generated once and kept. References into a std::map survive later insertions,
// so a returned one stays valid when another k is added. The lists hold 64 (k - 1)^3 entries:
// 438,976 for k = 20.
const Triplets& hex_assembly(std::size_t k) {
  static std::map<std::size_t, Triplets> cache;
  auto it = cache.find(k);
  if (it != cache.end()) return it->second;
  Triplets t;
  t.n = k * k * k;
  // i runs fastest: with k = 20, node(1, 2, 3) is (3 * 20 + 2) * 20 + 1 = 1241.
  auto node = [k](std::size_t i, std::size_t j, std::size_t l) { return (l * k + j) * k + i; };
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  // Elements number one fewer than nodes along each axis, and writing the test as l + 1 < k avoids
  // unsigned wrap-around at k = 0.
  for (std::size_t l = 0; l + 1 < k; ++l)
    for (std::size_t j = 0; j + 1 < k; ++j)
      for (std::size_t i = 0; i + 1 < k; ++i) {
        std::size_t v[8];
        // The three bits of c select the corner: c = 5 gives offsets 1, 0, 1 in i, j, l.
        for (int c = 0; c < 8; ++c) v[c] = node(i + (c & 1), j + ((c >> 1) & 1), l + (c >> 2));
        for (int a = 0; a < 8; ++a)
          for (int b = 0; b < 8; ++b) {
            t.rows.push_back(v[a]);
            t.cols.push_back(v[b]);
            t.values.push_back(cd(u(rng), u(rng)));
          }
      }
  return cache.emplace(k, std::move(t)).first->second;
}

void BM_FullBuild(benchmark::State& state) {
  const Triplets& t = hex_assembly(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh, empty cache in every iteration forces the full build each time.
    std::optional<kestrix::TripletCache<cd>> cache;
    auto m = kestrix::build_matrix<cd>(cache, t.n, t.rows, t.cols, t.values);
    benchmark::DoNotOptimize(m.ok());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(t.rows.size()));
}

void BM_CachedPattern(benchmark::State& state) {
  const Triplets& t = hex_assembly(static_cast<std::size_t>(state.range(0)));
  // This untimed call fills the cache, so the loop below sees the same pattern again from its
  // first iteration.
  std::optional<kestrix::TripletCache<cd>> cache;
  (void)kestrix::build_matrix<cd>(cache, t.n, t.rows, t.cols, t.values);
  for (auto _ : state) {
    auto m = kestrix::build_matrix<cd>(cache, t.n, t.rows, t.cols, t.values);
    benchmark::DoNotOptimize(m.ok());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(t.rows.size()));
}

void BM_EigenSetFromTriplets(benchmark::State& state) {
  const Triplets& t = hex_assembly(static_cast<std::size_t>(state.range(0)));
  std::vector<Eigen::Triplet<cd, std::ptrdiff_t>> lower;
  // The filter runs before timing and keeps the diagonal, leaving 36 of each element's 64
  // triplets.
  for (std::size_t k = 0; k < t.rows.size(); ++k)
    if (t.rows[k] >= t.cols[k])
      lower.emplace_back(static_cast<std::ptrdiff_t>(t.rows[k]), static_cast<std::ptrdiff_t>(t.cols[k]), t.values[k]);
  for (auto _ : state) {
    Eigen::SparseMatrix<cd, Eigen::ColMajor, std::ptrdiff_t> m(static_cast<std::ptrdiff_t>(t.n),
                                                               static_cast<std::ptrdiff_t>(t.n));
    // Eigen sums entries at the same position, so shared nodes are merged here too.
    m.setFromTriplets(lower.begin(), lower.end());
    benchmark::DoNotOptimize(m.nonZeros());
  }
  // Counts the full list, not the filtered one, so items per second compare directly with the
  // other two benchmarks.
  state.SetItemsProcessed(state.iterations() * static_cast<long>(t.rows.size()));
}

}  // namespace

// The argument is k, so the matrices have 8,000 and 64,000 rows.
BENCHMARK(BM_FullBuild)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedPattern)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EigenSetFromTriplets)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
