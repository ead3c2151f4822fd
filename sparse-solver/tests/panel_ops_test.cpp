#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "sparse-solver/numeric/supernodal/panel_ops.hpp"
#include "sparse-solver/tests/support/model_matrices.hpp"

namespace kestrix::supernodal {
namespace {

using cd = std::complex<double>;

// The loops as the kernels once wrote them, one scalar and one column at a time.
template <class T>
void add_products_ref(std::size_t n, const std::vector<T>& p, std::size_t ld, std::size_t k0, std::size_t k1,
                      std::size_t row0, std::size_t len, const std::vector<T>& x, std::vector<T>& acc, bool skip) {
  for (std::size_t k = k0; k < k1; ++k) {
    bool zero = true;
    for (std::size_t j = 0; j < n; ++j) zero = zero && x[k * n + j] == T(0);
    if (skip && zero) continue;
    for (std::size_t r = 0; r < len; ++r)
      for (std::size_t j = 0; j < n; ++j) acc[r * n + j] += p[k * ld + row0 + r] * x[k * n + j];
  }
}

template <class T>
void forward_triangle_ref(std::size_t n, const std::vector<T>& p, std::size_t ld, std::size_t k0, std::size_t k1,
                          std::vector<T>& x) {
  for (std::size_t k = k0; k < k1; ++k)
    for (std::size_t i = k + 1; i < k1; ++i)
      if (p[k * ld + i] != T(0))
        for (std::size_t j = 0; j < n; ++j) x[i * n + j] -= p[k * ld + i] * x[k * n + j];
}

template <class T>
void column_dots_ref(std::size_t n, const std::vector<T>& p, std::size_t ld, std::size_t k0, std::size_t k1,
                     std::size_t row0, std::size_t len, const std::vector<T>& g, std::vector<T>& t) {
  for (std::size_t k = k0; k < k1; ++k)
    for (std::size_t r = 0; r < len; ++r)
      for (std::size_t j = 0; j < n; ++j) t[(k - k0) * n + j] += p[k * ld + row0 + r] * g[r * n + j];
}

template <class T>
void backward_triangle_ref(std::size_t n, const std::vector<T>& p, std::size_t ld, std::size_t k0, std::size_t k1,
                           std::vector<T>& x, std::vector<T>& t) {
  for (std::size_t k = k1; k-- > k0;) {
    for (std::size_t i = k + 1; i < k1; ++i)
      for (std::size_t j = 0; j < n; ++j) t[(k - k0) * n + j] += p[k * ld + i] * x[i * n + j];
    for (std::size_t j = 0; j < n; ++j) x[k * n + j] -= t[(k - k0) * n + j];
  }
}

// Random values of very different sizes (so that another summation order shows in
// the bits), about one in five exactly zero.
template <class T>
std::vector<T> random_values(std::size_t len, std::mt19937_64& rng) {
  std::vector<T> v(len);
  std::uniform_int_distribution<int> e(-20, 20);
  for (T& a : v) a = rng() % 5 == 0 ? T(0) : testing::random_scalar<T>(rng) * std::ldexp(1.0, e(rng));
  return v;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // memcmp must not see the null data of an empty vector.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <class T>
void check_against_plain_loops() {
  std::mt19937_64 rng(7);
  struct Shape {
    std::size_t ncols, offrows, k0, k1;
  };
  // Column ranges of one to many groups of four, with and without a remainder; tall
  // panels whose rows the groups of right-hand sides take in several blocks.
  for (const Shape sh : {Shape{1, 0, 0, 1}, Shape{3, 5, 0, 3}, Shape{4, 1, 0, 4}, Shape{9, 7, 2, 9},
                         Shape{17, 33, 0, 17}, Shape{40, 3, 5, 38}, Shape{12, 22000, 0, 12}, Shape{20, 14000, 3, 19}}) {
    const std::size_t ld = sh.ncols + sh.offrows;
    const std::vector<T> p = random_values<T>(sh.ncols * ld, rng);
    // Every group width of the vector loops, and more than one group.
    for (const std::size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 11, 16}) {
      std::vector<T> x = random_values<T>(sh.ncols * n, rng);
      // Some rows all zero, as a sparse right-hand side has them.
      for (std::size_t k = 1; k < sh.ncols; k += 3) std::fill_n(x.begin() + k * n, n, T(0));
      const std::vector<T> acc0 = random_values<T>(sh.offrows * n, rng);
      for (const bool skip : {false, true}) {
        std::vector<T> want = acc0, got = acc0;
        add_products_ref(n, p, ld, sh.k0, sh.k1, sh.ncols, sh.offrows, x, want, skip);
        panel::add_products(n, p.data(), ld, sh.k0, sh.k1, sh.ncols, sh.offrows, x.data(), got.data(), skip);
        EXPECT_TRUE(same_bits(want, got)) << "add_products n=" << n << " ncols=" << sh.ncols << " skip=" << skip;
      }
      {
        std::vector<T> want = x, got = x;
        forward_triangle_ref(n, p, ld, sh.k0, sh.k1, want);
        panel::forward_triangle(n, p.data(), ld, sh.k0, sh.k1, got.data());
        EXPECT_TRUE(same_bits(want, got)) << "forward_triangle n=" << n << " ncols=" << sh.ncols;
      }
      const std::vector<T> t0 = random_values<T>((sh.k1 - sh.k0) * n, rng);
      {
        std::vector<T> want = t0, got = t0;
        column_dots_ref(n, p, ld, sh.k0, sh.k1, sh.ncols, sh.offrows, acc0, want);
        panel::column_dots(n, p.data(), ld, sh.k0, sh.k1, sh.ncols, sh.offrows, acc0.data(), got.data());
        EXPECT_TRUE(same_bits(want, got)) << "column_dots n=" << n << " ncols=" << sh.ncols;
      }
      {
        std::vector<T> want_x = x, got_x = x, want_t = t0, got_t = t0;
        backward_triangle_ref(n, p, ld, sh.k0, sh.k1, want_x, want_t);
        panel::backward_triangle(n, p.data(), ld, sh.k0, sh.k1, got_x.data(), got_t.data());
        EXPECT_TRUE(same_bits(want_x, got_x)) << "backward_triangle n=" << n << " ncols=" << sh.ncols;
      }
    }
  }
}

TEST(PanelOps, SameBitsAsThePlainLoopsComplex) { check_against_plain_loops<cd>(); }
TEST(PanelOps, SameBitsAsThePlainLoopsReal) { check_against_plain_loops<double>(); }

TEST(PanelOps, ZeroEntriesAndZeroColumnsAreLeftOut) {
  // A zero panel entry or a skipped zero column adds nothing, not even to an infinite
  // or negative-zero value.
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<cd> p{cd(1, 0), cd(0, 0), cd(0, 0), cd(1, 0)};  // 2 x 2, P(1, 0) = 0
  std::vector<cd> x{cd(inf, 0), cd(-0.0, -0.0)};
  panel::forward_triangle(1, p.data(), 2, 0, 2, x.data());
  EXPECT_TRUE(std::signbit(x[1].real()) && std::signbit(x[1].imag()));
  std::vector<cd> q{cd(2, 0), cd(inf, 1)};  // one column of ld 2: row 1 is below
  std::vector<cd> zero{cd(0, 0)}, acc{cd(-0.0, -0.0)};
  panel::add_products(1, q.data(), 2, 0, 1, 1, 1, zero.data(), acc.data(), true);
  EXPECT_TRUE(std::signbit(acc[0].real()) && std::signbit(acc[0].imag()));
}

}  // namespace
}  // namespace kestrix::supernodal
