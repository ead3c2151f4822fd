#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <atomic>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"
#include "sparse-solver/dense/blas.hpp"
#include "sparse-solver/dense/lower_product.hpp"
#include "sparse-solver/dense/scratch_vector.hpp"
#include "sparse-solver/tests/support/dense_reference.hpp"

namespace kestrix {
namespace {

using dense::BlockPath;
using dense::ProductMode;
using dense::ProductSettings;
using cd = std::complex<double>;
constexpr std::uint64_t kNeverParallelDense = dense::kNeverParallel;

template <class T>
std::vector<T> random_matrix(std::mt19937_64& rng, std::size_t len) {
  std::vector<T> v(len);
  for (T& x : v) x = testing::random_scalar<T>(rng);
  return v;
}

// Reference C(i, c) = sum_l A(i, l) B(c, l), unconjugated, by plain loops.
template <class T>
std::vector<T> reference(std::size_t m, std::size_t n, std::size_t k, const std::vector<T>& a, std::size_t lda,
                         const std::vector<T>& b, std::size_t ldb) {
  std::vector<T> c(m * n, T(0));
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t l = 0; l < k; ++l) c[i + j * m] += a[i + l * lda] * b[j + l * ldb];
  return c;
}

// Max |C - ref| / max |ref| over the lower trapezoid; `above` reports whether anything
// above the diagonal differs from `untouched`.
template <class T>
double lower_error(const std::vector<T>& c, std::size_t ldc, const std::vector<T>& ref, std::size_t m,
                   std::size_t n, const std::vector<T>* untouched, bool& above) {
  double err = 0, scale = 0;
  above = false;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < m; ++i) {
      if (i < j) {
        if (untouched && c[i + j * ldc] != (*untouched)[i + j * ldc]) above = true;
        continue;
      }
      err = std::max(err, std::abs(c[i + j * ldc] - ref[i + j * m]));
      scale = std::max(scale, std::abs(ref[i + j * m]));
    }
  return err / scale;
}

template <class T>
void products_match_reference() {
  std::mt19937_64 rng(17);
  struct Case {
    std::size_t m, n, k;
    std::uint64_t threshold;
    ProductSettings s;
  };
  const Case cases[] = {
      {50, 20, 7, kNeverParallelDense, {}},           {300, 300, 64, kNeverParallelDense, {64, 64, 100}},
      {300, 120, 300, 0, {32, 1, 50}},  // parallel library blocks
      // The first blocks reach the threshold, the later ones (fewer rows) do not: parallel
      // row chunks, then whole blocks (split kernel for complex) in one loop.
      {600, 400, 100, 1920000, {64, 1, 50}},
      {130, 90, 200, kNeverParallelDense, {40, 1, 33}}, {9, 9, 1, kNeverParallelDense, {0, 1, 0}},  // block and tile below 1 count as 1
      {1, 1, 5, kNeverParallelDense, {}},             {40, 10, 0, kNeverParallelDense, {}},
  };
  quellon::pool::run_with_threads(4, [&] {
    for (const Case& c : cases) {
      const std::size_t lda = c.m + 3, ldb = c.n + 1, ldc = c.m + 2;
      const std::vector<T> a = random_matrix<T>(rng, lda * std::max<std::size_t>(c.k, 1));
      const std::vector<T> b = random_matrix<T>(rng, ldb * std::max<std::size_t>(c.k, 1));
      const std::vector<T> ref = reference(c.m, c.n, c.k, a, lda, b, ldb);
      for (ProductMode mode : {ProductMode::Overwrite, ProductMode::Accumulate, ProductMode::Subtract}) {
        const std::vector<T> start = random_matrix<T>(rng, ldc * c.n);
        std::vector<T> out = start;
        dense::lower_product<T>(out.data(), ldc, c.m, c.n, c.k, a.data(), lda, b.data(), ldb, c.threshold, c.s, mode);
        std::vector<T> want = ref;
        if (mode != ProductMode::Overwrite) {
          const double sign = mode == ProductMode::Subtract ? -1.0 : 1.0;
          for (std::size_t j = 0; j < c.n; ++j)
            for (std::size_t i = 0; i < c.m; ++i) want[i + j * c.m] = start[i + j * ldc] + sign * ref[i + j * c.m];
        }
        bool above = false;
        const double err = lower_error(out, ldc, want, c.m, c.n, mode == ProductMode::Subtract ? &start : nullptr, above);
        if (c.k > 0 || mode != ProductMode::Overwrite) {
          EXPECT_LT(err, 1e-13) << c.m << "x" << c.n << "x" << c.k;
        }
        EXPECT_FALSE(above) << "entries above the diagonal changed in subtract mode";
      }
    }
  });
}

TEST(LowerProduct, RealMatchesReference) { products_match_reference<double>(); }
TEST(LowerProduct, ComplexMatchesReference) { products_match_reference<cd>(); }

TEST(LowerProduct, SplitKernelAgreesWithZgemm) {
  std::mt19937_64 rng(23);
  using Dims = std::tuple<std::size_t, std::size_t, std::size_t, std::uint64_t>;
  for (auto [m, n, k, tile] : {Dims{256, 256, 256, 256}, Dims{300, 200, 96, 64}, Dims{17, 17, 3, 5}}) {
    const std::vector<cd> a = random_matrix<cd>(rng, m * k), b = random_matrix<cd>(rng, n * k);
    std::vector<cd> split(m * n, cd(0)), lib(m * n, cd(0));
    dense::split_product(split.data(), m, m, n, k, a.data(), m, b.data(), n, tile, ProductMode::Overwrite);
    dense::gemm_nt<cd>(m, n, k, cd(1), a.data(), m, b.data(), n, cd(0), lib.data(), m);
    bool above;
    EXPECT_LT(lower_error<cd>(split, m, lib, m, n, nullptr, above), 1e-13) << m << " " << n << " " << k;
  }
}

// A block of f = mb * k * w multiplies touches mb * w + (mb + w) * k elements; it goes
// to the split kernel when f reaches rho times that, and in parallel from the threshold.
TEST(LowerProduct, ComplexBlockPaths) {
  struct Case {
    std::uint64_t mb, k, w, threshold, rho;
    BlockPath path;
  };
  const std::uint64_t big = std::uint64_t{1} << 32;
  const Case cases[] = {
      {64, 64, 64, kNeverParallelDense, 64, BlockPath::Library},    // 262144 < 64 * 12288
      {512, 256, 256, kNeverParallelDense, 64, BlockPath::Split},   // 33554432 >= 64 * 327680
      {6, 6, 6, kNeverParallelDense, 2, BlockPath::Split},          // 216 = 2 * 108: at the line
      {6, 5, 6, kNeverParallelDense, 2, BlockPath::Library},        // 180 < 2 * 96
      {100, 100, 100, 1000000, 64, BlockPath::ParallelLibrary},
      {100, 100, 99, 1000000, 64, BlockPath::Library},
      {big, big, 2, kNeverParallelDense, 64, BlockPath::ParallelLibrary},  // the count overflows 64 bits
  };
  for (const Case& c : cases) {
    ProductSettings s;
    s.split_intensity = c.rho;
    EXPECT_EQ(dense::complex_block_path(c.mb, c.k, c.w, c.threshold, s), c.path) << c.mb << " " << c.k << " " << c.w;
  }
}

// Products run from many tasks at once; each must get its own exact result (integer
// data, so any cross-talk between concurrent calls shows).
TEST(LowerProduct, ConcurrentLibraryCallsAreIndependent) {
  std::atomic<int> wrong{0};
  quellon::pool::run_with_threads(8, [&] {
    tbb::parallel_for(0, 64, [&](int task) {
      std::mt19937_64 rng(static_cast<std::uint64_t>(task));
      for (int it = 0; it < 200; ++it) {
        const std::size_t m = 1 + rng() % 40, n = 1 + rng() % 20, k = 1 + rng() % 16;
        std::vector<cd> a(m * k), b(n * k), c(m * n);
        for (cd& x : a) x = cd(double(rng() % 7), double(rng() % 3));
        for (cd& x : b) x = cd(double(rng() % 5), double(rng() % 3));
        dense::gemm_nt<cd>(m, n, k, cd(1), a.data(), m, b.data(), n, cd(0), c.data(), m);
        if (c != reference(m, n, k, a, m, b, n)) ++wrong;
      }
    });
  });
  EXPECT_EQ(wrong.load(), 0);
}

// An m x n lower product of depth k with its block settings.
struct ProductCase {
  std::size_t m, n, k;
  ProductSettings s;
};

// Rows of the product formed window by window, for windows cut anywhere, agree with the
// whole product to rounding (the library may round an entry differently in a call of
// another shape) and leave the rows outside the window alone.
template <class T>
void row_windows_match_whole_product() {
  std::mt19937_64 rng(29);
  const ProductCase cases[] = {{301, 45, 23, {}}, {260, 260, 70, {64, 64, 100}}, {333, 90, 40, {16, 1, 64}},
                        {97, 97, 130, {256, 1, 256}}, {50, 7, 3, {}}};
  const T guard = T(7);
  for (const ProductCase& c : cases)
    for (const bool library_only : {false, true}) {
      const std::vector<T> a = random_matrix<T>(rng, c.m * c.k), b = random_matrix<T>(rng, c.n * c.k);
      const std::vector<T> whole = reference(c.m, c.n, c.k, a, c.m, b, c.n);
      // Windows that tile [0, m) at random cuts, then some on their own.
      std::vector<std::pair<std::size_t, std::size_t>> windows;
      for (std::size_t r0 = 0; r0 < c.m;) {
        const std::size_t r1 = std::min(c.m, r0 + 1 + rng() % 70);
        windows.push_back({r0, r1});
        r0 = r1;
      }
      windows.push_back({0, c.m});
      windows.push_back({c.m / 3, c.m / 3 + 1});
      for (const auto& [r0, r1] : windows) {
        const std::size_t rows = r1 - r0, ld = rows + 3;  // three guard rows below the window
        for (const ProductMode mode : {ProductMode::Overwrite, ProductMode::Accumulate}) {
          std::vector<T> got(ld * c.n, T(0));
          for (std::size_t j = 0; j < c.n; ++j)
            for (std::size_t i = rows; i < ld; ++i) got[i + j * ld] = guard;
          dense::lower_product_rows<T>(got.data(), ld, r0, r1, c.m, c.n, c.k, a.data(), c.m, b.data(), c.n, kNeverParallelDense,
                                       c.s, library_only, mode);
          double err = 0, scale = 0;
          bool outside = false;
          for (std::size_t j = 0; j < c.n; ++j) {
            for (std::size_t i = std::max(r0, j); i < r1; ++i) {
              const T x = got[(i - r0) + j * ld], y = whole[i + j * c.m];
              err = std::max(err, std::abs(x - y));
              scale = std::max(scale, std::abs(y));
            }
            for (std::size_t i = rows; i < ld; ++i) outside |= got[i + j * ld] != guard;
          }
          EXPECT_LE(err, 1e-14 * scale) << c.m << "x" << c.n << "x" << c.k << " rows " << r0 << ".." << r1;
          EXPECT_FALSE(outside) << c.m << "x" << c.n << "x" << c.k << " rows " << r0 << ".." << r1;
        }
      }
    }
}

TEST(LowerProduct, RealRowWindowsMatchTheWholeProduct) { row_windows_match_whole_product<double>(); }
TEST(LowerProduct, ComplexRowWindowsMatchTheWholeProduct) { row_windows_match_whole_product<cd>(); }

// Blocks that reach the threshold run as parallel row chunks sized by the block alone,
// beside the whole blocks that do not: 1, 2 and 8 threads give every entry the same bits,
// whatever kernels the library picks.
template <class T>
void parallel_blocks_repeat_on_any_thread_count() {
  std::mt19937_64 rng(31);
  struct ThresholdCase {
    ProductCase c;
    std::uint64_t threshold;
  };
  const ThresholdCase table[] = {{{700, 300, 90, {128, 64, 256}}, 0},
                                 {{1037, 61, 33, {}}, 0},
                                 {{333, 200, 17, {256, 1000000, 256}}, 0},
                                 // blocks from column 300 on have too few rows for the threshold
                                 {{600, 400, 100, {64, 1, 50}}, 1920000}};
  for (const auto& [c, threshold] : table) {
    const std::size_t ldc = c.m + 1;
    const std::vector<T> a = random_matrix<T>(rng, c.m * c.k), b = random_matrix<T>(rng, c.n * c.k);
    const std::vector<T> start = random_matrix<T>(rng, ldc * c.n);
    for (const ProductMode mode : {ProductMode::Overwrite, ProductMode::Subtract}) {
      std::vector<T> one;
      for (const std::size_t threads : {1, 2, 8}) {
        std::vector<T> got = start;
        quellon::pool::run_with_threads(threads, [&] {
          dense::lower_product<T>(got.data(), ldc, c.m, c.n, c.k, a.data(), c.m, b.data(), c.n, threshold, c.s, mode);
        });
        if (one.empty()) one = got;
        else EXPECT_TRUE(got == one) << c.m << "x" << c.n << "x" << c.k << " on " << threads << " threads";
      }
    }
  }
}

TEST(LowerProduct, RealParallelBlocksRepeatOnAnyThreadCount) { parallel_blocks_repeat_on_any_thread_count<double>(); }
TEST(LowerProduct, ComplexParallelBlocksRepeatOnAnyThreadCount) { parallel_blocks_repeat_on_any_thread_count<cd>(); }

// Scratch vectors move between heap blocks and mapped blocks as they grow past the
// mapping size and are freed in either form; contents survive every move.
TEST(ScratchVector, KeepsItsContentsAcrossTheMappingSize) {
  ScratchVector<cd> v;
  const std::size_t small = kMappedScratchBytes / sizeof(cd) / 4, large = 3 * kMappedScratchBytes / sizeof(cd);
  for (std::size_t i = 0; i < small; ++i) v.push_back(cd(double(i), -double(i)));
  v.resize(large, cd(1, 2));  // heap block -> mapped block
  for (std::size_t i = 0; i < small; ++i) ASSERT_EQ(v[i], cd(double(i), -double(i)));
  EXPECT_EQ(v[large - 1], cd(1, 2));
  v.resize(small);
  v.shrink_to_fit();  // mapped block -> heap block
  for (std::size_t i = 0; i < small; ++i) ASSERT_EQ(v[i], cd(double(i), -double(i)));
  ScratchVector<std::uint8_t> empty;
  empty.reserve(0);
  EXPECT_TRUE(empty.empty());
}

TEST(LowerProduct, NoColumnsReturnsAtOnce) {
  std::vector<cd> c(4, cd(7));
  dense::lower_product<cd>(c.data(), 2, 2, 0, 3, nullptr, 2, nullptr, 1, kNeverParallelDense, {});
  EXPECT_EQ(c, std::vector<cd>(4, cd(7)));
}

}  // namespace
}  // namespace kestrix
