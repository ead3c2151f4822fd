#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <random>
#include <set>

#include "sparse-solver/sparse/triplet_cache.hpp"

using namespace kestrix;
using cd = std::complex<double>;
using Idx = std::vector<std::size_t>;

namespace {

template <class T>
CscMatrix<T> build_ok(std::optional<TripletCache<T>>& cache, std::size_t n, const Idx& r, const Idx& c,
                      const std::vector<T>& v) {
  auto m = build_matrix<T>(cache, n, r, c, v);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
  return std::move(m).value();
}

// Triplets of a small element assembly: both triangles of every 3x3 element block,
// so positions repeat and half of them lie above the diagonal.
struct Assembly {
  std::size_t n;
  Idx rows, cols;
};
Assembly chain_assembly(std::size_t elements) {
  Assembly a{elements + 2, {}, {}};
  for (std::size_t e = 0; e < elements; ++e)
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) {
        a.rows.push_back(e + i);
        a.cols.push_back(e + j);
      }
  return a;
}

std::vector<cd> random_complex_values(std::size_t m, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<cd> v(m);
  for (auto& x : v) x = cd(u(rng), u(rng));
  return v;
}

}  // namespace

TEST(TripletCache, UpperTriangleIsDroppedNotDoubled) {
  std::optional<TripletCache<double>> cache;
  auto m = build_ok<double>(cache, 2, {1, 0}, {0, 1}, {2.5, 2.5});
  EXPECT_EQ(m.col_ptr, (Idx{0, 1, 1}));
  EXPECT_EQ(m.row_idx, (Idx{1}));
  EXPECT_EQ(m.values, (std::vector<double>{2.5}));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->slots, (std::vector<std::uint32_t>{0, kDroppedSlot}));
}

TEST(TripletCache, SamePositionsReuseThePatternAndMatchAFullBuild) {
  const Assembly a = chain_assembly(50);
  std::optional<TripletCache<cd>> cache;
  auto first = build_ok(cache, a.n, a.rows, a.cols, random_complex_values(a.rows.size(), 1));
  ASSERT_TRUE(cache);
  const std::uint32_t* slots_before = cache->slots.data();

  const auto v2 = random_complex_values(a.rows.size(), 2);
  auto reused = build_ok(cache, a.n, a.rows, a.cols, v2);
  EXPECT_EQ(cache->slots.data(), slots_before) << "the cache was rebuilt";
  std::optional<TripletCache<cd>> fresh;
  auto full = build_ok(fresh, a.n, a.rows, a.cols, v2);
  EXPECT_EQ(reused.col_ptr, full.col_ptr);
  EXPECT_EQ(reused.row_idx, full.row_idx);
  EXPECT_EQ(reused.values, full.values);  // both sum repeats in triplet order
  EXPECT_TRUE(reused.validate().ok());
  EXPECT_EQ(reused.nnz(), 2 * a.n - 1 + a.n - 2);  // tridiagonal plus second sub-diagonal
}

TEST(TripletCache, ChangedPositionsOrderOrSizeRebuild) {
  const Assembly a = chain_assembly(4);
  const auto v = random_complex_values(a.rows.size(), 3);
  std::optional<TripletCache<cd>> cache;
  build_ok(cache, a.n, a.rows, a.cols, v);

  // Another n with the same arrays: full build.
  build_ok(cache, a.n + 3, a.rows, a.cols, v);
  EXPECT_EQ(cache->n, a.n + 3);
  EXPECT_EQ(cache->col_ptr.size(), a.n + 4);

  // The same set of triplets in another order: full build, same matrix.
  Idx r(a.rows.rbegin(), a.rows.rend()), c(a.cols.rbegin(), a.cols.rend());
  std::vector<cd> rv(v.rbegin(), v.rend());
  auto reordered = build_ok(cache, a.n, r, c, rv);
  EXPECT_EQ(cache->rows, r);
  std::optional<TripletCache<cd>> fresh;
  auto original = build_ok(fresh, a.n, a.rows, a.cols, v);
  EXPECT_EQ(reordered.row_idx, original.row_idx);
  for (std::size_t p = 0; p < original.nnz(); ++p) EXPECT_NEAR(std::abs(reordered.values[p] - original.values[p]), 0, 1e-15);
}

TEST(TripletCache, FailedBuildKeepsTheOldCache) {
  std::optional<TripletCache<double>> cache;
  build_ok<double>(cache, 2, {0, 1}, {0, 0}, {1, 2});
  const std::uint32_t* slots_before = cache->slots.data();

  struct Case {
    Idx r, c;
    std::vector<double> v;
    const char* msg;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{2}, {0}, {1}, "kestrix matrix build: InvalidInput(\"row index 2 out of bounds for n=2\")"},
      {{0, 2}, {0}, {1, 1}, "kestrix matrix build: InvalidInput(\"triplet arrays must have equal length\")"},
      // Out of range even though it lies above the diagonal and would be dropped.
      {{0}, {2}, {1}, "kestrix matrix build: InvalidInput(\"column index 2 out of bounds for n=2\")"},
      {{1, 1}, {1, 0}, {1, nan}, "kestrix matrix build: InvalidInput(\"triplet 1 (1, 0) has a non-finite value\")"},
      // The cached positions with a bad value: refused on the fast path too.
      {{0, 1}, {0, 0}, {1, nan}, "kestrix matrix build: InvalidInput(\"triplet 1 (1, 0) has a non-finite value\")"},
      // Finite values whose sum overflows, on the full build and on the fast path.
      {{1, 0, 1}, {0, 0, 0}, {1e308, 1, 1e308},
       "kestrix matrix build: InvalidInput(\"the triplets summed at (1, 0) overflow to a non-finite value\")"},
  };
  for (const auto& c : cases) {
    auto m = build_matrix<double>(cache, 2, c.r, c.c, c.v);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), c.msg);
    EXPECT_EQ(cache->slots.data(), slots_before);
  }
  std::optional<TripletCache<double>> summed;
  build_ok<double>(summed, 2, {1, 1, 0}, {0, 0, 0}, {1, 2, 3});
  auto overflow = build_matrix<double>(summed, 2, Idx{1, 1, 0}, Idx{0, 0, 0}, std::vector<double>{1e308, 1e308, 3});
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error(),
            "kestrix matrix build: InvalidInput(\"the triplets summed at (1, 0) overflow to a non-finite value\")");
  // An upper-triangle NaN is dropped with its triplet.
  EXPECT_TRUE((build_matrix<double>(cache, 2, Idx{0, 1, 0}, Idx{0, 0, 1}, std::vector<double>{1, 2, nan}).ok()));
  // The earlier cache is still in use for its own arrays.
  std::optional<TripletCache<double>> other;
  build_ok<double>(other, 2, {0, 1}, {0, 0}, {1, 2});
  auto again = build_ok<double>(other, 2, {0, 1}, {0, 0}, {5, 7});
  EXPECT_EQ(again.values, (std::vector<double>{5, 7}));
}

TEST(TripletCache, EmptyTripletListRecordsAnEmptyCache) {
  std::optional<TripletCache<double>> cache;
  auto m = build_ok<double>(cache, 3, {}, {}, {});
  EXPECT_EQ(m.col_ptr, (Idx{0, 0, 0, 0}));
  EXPECT_EQ(m.nnz(), 0u);
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->rows.empty() && cache->cols.empty() && cache->slots.empty());
  auto again = build_ok<double>(cache, 3, {}, {}, {});
  EXPECT_EQ(again.col_ptr, (Idx{0, 0, 0, 0}));
}

// Long unsorted columns with repeats and upper-triangle triplets: the full build and
// the reuse both equal a dense sum of the lower-triangle triplets.
TEST(TripletCache, RandomTripletsMatchDenseReference) {
  std::mt19937_64 rng(11);
  const std::size_t n = 30, m = 4000;
  Idx r(m), c(m);
  for (std::size_t k = 0; k < m; ++k) r[k] = rng() % n, c[k] = rng() % n;
  std::optional<TripletCache<cd>> cache;
  for (unsigned round = 0; round < 3; ++round) {
    std::vector<cd> v(m);
    std::vector<cd> dense(n * n);
    for (std::size_t k = 0; k < m; ++k) {
      v[k] = cd(double(rng() % 9) - 4, double(rng() % 7) - 3);  // integers: sums are exact
      if (r[k] >= c[k]) dense[r[k] * n + c[k]] += v[k];
    }
    auto a = build_ok(cache, n, r, c, v);
    ASSERT_TRUE(a.validate().ok());
    std::size_t entries = 0;
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p, ++entries)
        EXPECT_EQ(a.values[p], dense[a.row_idx[p] * n + j]);
    std::set<std::pair<std::size_t, std::size_t>> lower;
    for (std::size_t k = 0; k < m; ++k)
      if (r[k] >= c[k]) lower.insert({r[k], c[k]});
    EXPECT_EQ(entries, lower.size());
    for (std::size_t k = 0; k < m; ++k) {
      if (r[k] < c[k]) {
        EXPECT_EQ(cache->slots[k], kDroppedSlot);
      } else {
        ASSERT_LT(cache->slots[k], a.nnz());
        EXPECT_EQ(a.row_idx[cache->slots[k]], r[k]);
      }
    }
  }
}
