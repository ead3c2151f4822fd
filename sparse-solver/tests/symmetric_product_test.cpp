/*
 * Checks that SymmetricProduct gives, bit for bit, what CscMatrix::symmetric_matvec gives: for one
 * vector, for several at once and after the matrix has changed. Each test builds lower triangles
 * with random_lower, loads one with refresh(), runs apply() and compares the result with the
 * serial one through same_complex_bits. No tolerance is used, so a mere change in the order of
 * additions can fail a test. The seeds are fixed, so reruns of one build see the same numbers.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"
#include "sparse-solver/sparse/symmetric_product.hpp"

namespace kestrix {
namespace {

using cd = std::complex<double>;

// A random lower triangle of order n: some columns empty, some without a diagonal,
// values of very different sizes so that another summation order shows in the bits.
CscMatrix<cd> random_lower(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> scale(-8, 8);
  std::vector<std::size_t> rows, cols;
  std::vector<cd> vals;
  for (std::size_t j = 0; j < n; ++j) {
    if (rng() % 7 == 0) continue;
    if (rng() % 5 != 0) {
      rows.push_back(j);
      cols.push_back(j);
      vals.emplace_back(u(rng), u(rng));
    }
    for (int k = 0; k < 12; ++k) {
      // The remainder is at most n - j - 1, so i runs from j + 1 to n. The value n is skipped
      // below, which leaves the last column without entries under its diagonal.
      const std::size_t i = j + 1 + rng() % (n - j);
      if (i >= n) continue;
      rows.push_back(i);
      cols.push_back(j);
      vals.push_back(cd(u(rng), u(rng)) * std::ldexp(1.0, scale(rng)));
    }
  }
  auto m = CscMatrix<cd>::from_triplets(n, rows, cols, vals);
  EXPECT_TRUE(m.ok());
  return std::move(m).value();
}

bool same_complex_bits(const std::vector<cd>& a, const std::vector<cd>& b) {
  // The size test comes first so that memcmp stays within both arrays. Comparing bytes also tells
  // 0.0 from -0.0, which == would call equal.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cd)) == 0;
}

TEST(SymmetricProduct, SameBitsAsTheSerialProductAtAnyThreadCount) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{37}, std::size_t{9000}}) {
    const CscMatrix<cd> a = random_lower(n, n);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<cd> x(n);
    for (cd& v : x) v = cd(u(rng), u(rng));
    std::vector<cd> serial(n);
    a.symmetric_matvec(x, serial);
    SymmetricProduct<cd> p;
    p.refresh(a);
    for (const std::size_t threads : {1, 3, 8}) {
      // The start value 5+5i would show in the result if apply() added to y instead of overwriting
      // it.
      std::vector<cd> y(n, cd(5.0, 5.0));
      quellon::pool::run_with_threads(threads, [&] { p.apply(x, y); });
      EXPECT_TRUE(same_complex_bits(serial, y)) << "n=" << n << " threads=" << threads;
    }
  }
}

TEST(SymmetricProduct, SeveralVectorsAtOnceGiveEachOnesBits) {
  const std::size_t n = 7000;
  const CscMatrix<cd> a = random_lower(n, 4);
  SymmetricProduct<cd> p;
  p.refresh(a);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::vector<cd>> xs(6, std::vector<cd>(n)), ys(6, std::vector<cd>(n));
  for (auto& x : xs)
    for (cd& v : x) v = cd(u(rng), u(rng));
  std::vector<std::span<const cd>> xv(xs.begin(), xs.end());
  std::vector<std::span<cd>> yv(ys.begin(), ys.end());
  quellon::pool::run_with_threads(4, [&] { p.apply(xv, yv); });
  std::vector<cd> one(n);
  for (std::size_t k = 0; k < xs.size(); ++k) {
    a.symmetric_matvec(xs[k], one);
    EXPECT_TRUE(same_complex_bits(one, ys[k])) << k;
  }
}

TEST(SymmetricProduct, RefillsTheSamePatternAndReplansAnother) {
  const CscMatrix<cd> a = random_lower(500, 1);
  CscMatrix<cd> b = a;
  for (cd& v : b.values) v *= cd(0.5, -2.0);
  const CscMatrix<cd> c = random_lower(500, 2);
  std::vector<cd> x(500, cd(1.0, 0.25)), expected(500), y(500);
  SymmetricProduct<cd> p;
  for (const CscMatrix<cd>* m : std::vector<const CscMatrix<cd>*>{&a, &b, &c, &a}) {
    // Copied before refresh(), so for b it holds what a left behind: b has the pattern of a, and
    // source must come out unchanged.
    const std::vector<std::uint32_t> planned = p.source;
    p.refresh(*m);
    if (m == &b) {
      EXPECT_EQ(p.source, planned);
    }
    m->symmetric_matvec(x, expected);
    p.apply(x, y);
    EXPECT_TRUE(same_complex_bits(expected, y));
  }
  const CscMatrix<cd> empty = random_lower(0, 1);
  p.refresh(empty);
  std::vector<cd> none;
  p.apply(none, none);
  EXPECT_TRUE(p.cols.empty());
}

}  // namespace
}  // namespace kestrix
