/*
 * Checks how a lower-triangle, column-compressed matrix is built from triplets, validated and
 * multiplied as a full symmetric one. Small helpers turn a build or a validation into either a
 * matrix or a message string, so the tests compare whole arrays and exact error texts. Valid input
 * is checked against hand-worked arrays and a dense reference, while bad input is checked triplet
 * by triplet and invariant by invariant. The product tests then use built matrices to pin down
 * both the arithmetic and the order of summation.
 */
#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "sparse-solver/sparse/csc.hpp"

using namespace kestrix;
using cd = std::complex<double>;
using Idx = std::vector<std::size_t>;

namespace {

template <class T>
CscMatrix<T> build(std::size_t n, const Idx& r, const Idx& c, const std::vector<T>& v) {
  auto m = CscMatrix<T>::from_triplets(n, r, c, v);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : to_text(m.error()));
  return std::move(m).value();
}

// A build that succeeds gives "built", so a case that should have been refused shows up as a plain
// text mismatch. The kind is checked here once for all refusals.
template <class T>
std::string build_error(std::size_t n, const Idx& r, const Idx& c, const std::vector<T>& v) {
  auto m = CscMatrix<T>::from_triplets(n, r, c, v);
  if (m.ok()) return "built";
  EXPECT_EQ(m.error().kind, SolverError::Kind::InvalidInput);
  return m.error().message;
}

std::string check(const CscMatrix<double>& a) {
  auto r = a.validate();
  return r.ok() ? "ok" : r.error().message;
}

}  // namespace

TEST(CscFromTriplets, RepeatedPositionsAreSummedAndRowsSorted) {
  const double a = 1.25, b = -3.5, c = 7.0;
  // The first two triplets both land on (1, 0) and sum to -2.25, which is exact in binary, so
  // equality is safe to test. Row 0 comes last in the input but first in the column, and empty
  // column 1 repeats the offset 2.
  auto m = build<double>(2, {1, 1, 0}, {0, 0, 0}, {a, b, c});
  EXPECT_EQ(m.n, 2u);
  EXPECT_EQ(m.col_ptr, (Idx{0, 2, 2}));
  EXPECT_EQ(m.row_idx, (Idx{0, 1}));
  EXPECT_EQ(m.values, (std::vector<double>{c, a + b}));
  EXPECT_TRUE(m.validate().ok());

  auto z = build<cd>(2, {1, 1, 0}, {0, 0, 0}, {cd(1, 2), cd(3, -4), cd(0, 1)});
  EXPECT_EQ(z.values, (std::vector<cd>{cd(0, 1), cd(4, -2)}));
}

TEST(CscFromTriplets, EmptyInputAndZeroValues) {
  auto e = build<double>(3, {}, {}, {});
  EXPECT_EQ(e.col_ptr, (Idx{0, 0, 0, 0}));
  EXPECT_EQ(e.nnz(), 0u);
  EXPECT_TRUE(e.validate().ok());
  // A zero at a new position is an entry; column 1 stays empty.
  auto z = build<double>(3, {2, 0}, {2, 0}, {0.0, 1.0});
  EXPECT_EQ(z.col_ptr, (Idx{0, 1, 1, 2}));
  EXPECT_EQ(z.row_idx, (Idx{0, 2}));
  EXPECT_EQ(z.values, (std::vector<double>{1.0, 0.0}));
}

TEST(CscFromTriplets, RefusesBadTripletsWithTheirMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Idx r, c;
    std::vector<double> v;
    const char* msg;
  };
  // Every case is built with order 2, so 2 is the smallest index out of bounds. In the overflow
  // case the two 1e308 values are separated by another position and meet only when repeats are
  // summed.
  const Case cases[] = {
      {{0, 1}, {0}, {1.0, 2.0}, "triplet arrays must have equal length"},
      {{0}, {0}, {1.0, 2.0}, "triplet arrays must have equal length"},
      {{0, 1}, {1, 0}, {1.0, 1.0}, "triplet 0 (0, 1) is upper-triangle; CscMatrix stores only the lower triangle (row >= col)"},
      {{2}, {0}, {1.0}, "row index 2 out of bounds for n=2"},
      // The column pass runs before any row is looked at.
      {{5, 1}, {0, 2}, {1.0, 1.0}, "column index 2 out of bounds for n=2"},
      // A negative index from a signed caller arrives as a huge unsigned one.
      {{static_cast<std::size_t>(-1)}, {0}, {1.0}, "row index 18446744073709551615 out of bounds for n=2"},
      {{0, 1}, {0, 1}, {1.0, nan}, "triplet 1 (1, 1) has a non-finite value"},
      {{1}, {0}, {-inf}, "triplet 0 (1, 0) has a non-finite value"},
      // Finite triplets whose sum overflows would build a matrix its own check refuses.
      {{1, 0, 1}, {0, 0, 0}, {1e308, 1.0, 1e308}, "the triplets summed at (1, 0) overflow to a non-finite value"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error<double>(2, c.r, c.c, c.v), c.msg);
  // The real part is 0 here, so only a check of the imaginary part can refuse the value.
  EXPECT_EQ(build_error<cd>(2, {1}, {1}, {cd(0, nan)}), "triplet 0 (1, 1) has a non-finite value");
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(build_error<double>(huge, {}, {}, {}), "matrix order 18446744073709551615 is too large");
  EXPECT_EQ(build_error<cd>(1, {0, 0}, {0, 0}, {cd(1, 1e308), cd(0, 1e308)}),
            "the triplets summed at (0, 0) overflow to a non-finite value");
  // An order whose column arrays alone exceed any memory is refused before they are
  // allocated, even with a single triplet.
  const std::string big = build_error<double>(std::size_t{1} << 58, {0}, {0}, {1.0});
  // 2^58 columns at 32 bytes each make 2^63 bytes, the number in the message. Finding the text at
  // position 0 tests a prefix, leaving the rest of the message free.
  EXPECT_EQ(big.rfind("matrix order 288230376151711744 needs 9223372036854775808 bytes of per-column arrays", 0), 0u)
      << big;
}

TEST(CscValidate, ReportsTheFirstBrokenInvariant) {
  // This gives col_ptr {0, 2, 3, 4} and row_idx {0, 1, 2, 2}; the positions changed in the cases
  // below refer to these arrays.
  auto good = build<double>(3, {0, 1, 2, 2}, {0, 0, 1, 2}, {4, 1, 1, 4});
  ASSERT_EQ(check(good), "ok");
  struct Case {
    void (*mutate)(CscMatrix<double>&);
    const char* msg;
  };
  const Case cases[] = {
      {[](CscMatrix<double>& a) { a.col_ptr.pop_back(); }, "col_ptr length 3 != n+1=4"},
      {[](CscMatrix<double>& a) { a.values.pop_back(); }, "row_idx and values length mismatch"},
      {[](CscMatrix<double>& a) { a.col_ptr[0] = 1; }, "col_ptr[0] must be 0, got 1"},
      {[](CscMatrix<double>& a) { a.col_ptr[3] = 3; }, "col_ptr[n] != nnz"},
      {[](CscMatrix<double>& a) { a.col_ptr[1] = 4; }, "col_ptr not monotonically non-decreasing at column 1 (4 > 3)"},
      {[](CscMatrix<double>& a) { a.row_idx[1] = 7; }, "row index 7 out of bounds in column 0"},
      {[](CscMatrix<double>& a) { a.row_idx[2] = 0; },
       "row index 0 in column 1 is upper-triangle; CscMatrix stores only the lower triangle (row >= col)"},
      {[](CscMatrix<double>& a) { a.row_idx[0] = 1; }, "row indices not sorted in column 0 (1>=1)"},
      {[](CscMatrix<double>& a) { a.values[3] = std::numeric_limits<double>::quiet_NaN(); },
       "value at row 2 in column 2 is not finite"},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so no earlier damage can be the one reported.
    auto a = good;
    c.mutate(a);
    EXPECT_EQ(check(a), c.msg);
  }
  CscMatrix<double> empty;
  empty.col_ptr = {0};
  EXPECT_EQ(check(empty), "ok");
  CscMatrix<double> overflow;  // n + 1 wraps to 0
  overflow.n = std::numeric_limits<std::size_t>::max();
  // With wrapped arithmetic the empty col_ptr would match a length of 0, so the expected text
  // demands the true n + 1, which is 2^64.
  EXPECT_EQ(check(overflow), "col_ptr length 0 != n+1=18446744073709551616");
}

// Reference: a dense symmetric matrix filled from the same triplets.
TEST(CscFromTriplets, MatchesDenseReferenceOnRandomTriplets) {
  std::mt19937_64 rng(7);
  for (std::size_t n : {1u, 5u, 40u}) {
    std::size_t m = n * 30;  // long columns exercise the sort beyond insertion sort
    Idx r(m), c(m);
    std::vector<cd> v(m);
    std::vector<cd> dense(n * n);
    for (std::size_t k = 0; k < m; ++k) {
      std::size_t i = rng() % n, j = rng() % n;
      // Swapping moves the pair into the lower triangle, the only one the builder accepts.
      if (i < j) std::swap(i, j);
      r[k] = i;
      c[k] = j;
      // Both parts are small integers, so sums are exact in whatever order repeats are added and
      // can be compared with ==.
      v[k] = cd(double(rng() % 17) - 8, double(rng() % 5));
      dense[i * n + j] += v[k];
    }
    auto a = build<cd>(n, r, c, v);
    ASSERT_TRUE(a.validate().ok());
    std::size_t distinct = 0;
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t p = a.col_ptr[j]; p < a.col_ptr[j + 1]; ++p) {
        EXPECT_EQ(a.values[p], dense[a.row_idx[p] * n + j]);
        ++distinct;
      }
    // Comparing stored values alone would not notice a missing entry, so the number of positions
    // is compared too. Positions are marked, not values, because repeats that cancel to zero still
    // leave an entry.
    std::size_t expected_distinct = 0;
    std::vector<bool> seen(n * n);
    for (std::size_t k = 0; k < m; ++k)
      if (!seen[r[k] * n + c[k]]) seen[r[k] * n + c[k]] = true, ++expected_distinct;
    EXPECT_EQ(distinct, expected_distinct);
  }
}

TEST(CscMatvec, ComplexSymmetricNeverConjugates) {
  // A = [[2, 1+i], [1+i, 3i]] stored as its lower triangle.
  auto a = build<cd>(2, {0, 1, 1}, {0, 0, 1}, {cd(2, 0), cd(1, 1), cd(0, 3)});
  std::vector<cd> x{cd(1, -1), cd(0, 2)}, y(2);
  a.symmetric_matvec(x, y);
  // The terms are 2-2i and -2+2i, which cancel to 0; conjugating the coupling would give 4
  // instead.
  EXPECT_EQ(y[0], cd(2, 0) * x[0] + cd(1, 1) * x[1]);
  EXPECT_EQ(y[1], cd(1, 1) * x[0] + cd(0, 3) * x[1]);
  std::vector<cd> short_y(1);
  EXPECT_THROW(a.symmetric_matvec(x, short_y), quellon::InternalError);
}

// Every y[i] is summed in the order the entries are met, column by column: the
// diagonal, then each coupling as its column comes up. Magnitudes are picked so that
// another grouping of the same terms rounds differently.
TEST(CscMatvec, SumsInEntryOrder) {
  const double tiny = 1e-16;  // below half an ulp of 1: 1 + tiny rounds back to 1
  auto a = build<double>(3, {0, 1, 2, 1, 2}, {0, 0, 0, 1, 2}, {1.0, 1.0, 1.0, 1.0, 1.0});
  const std::vector<double> x{1.0, tiny, tiny};
  std::vector<double> y(3);
  a.symmetric_matvec(x, y);
  EXPECT_EQ(y[0], ((0.0 + 1.0 * x[0]) + 1.0 * x[1]) + 1.0 * x[2]);
  // Adding tiny twice in turn leaves 1 each time, whereas tiny + tiny first is 2e-16, enough to
  // round the sum above 1.
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(y[1], (0.0 + 1.0 * x[0]) + 1.0 * x[1]);

  // Only column 0 has entries, so yz[0] gathers 1+i, then tiny, then -tiny. In that order the real
  // part ends just below 1; cancelling the two small terms first would leave exactly 1.
  auto z = build<cd>(3, {0, 1, 2}, {0, 0, 0}, {cd(1, 1), cd(1, 0), cd(0, 1)});
  const std::vector<cd> xz{cd(1, 0), cd(tiny, 0), cd(0, tiny)};
  std::vector<cd> yz(3);
  z.symmetric_matvec(xz, yz);
  EXPECT_EQ(yz[0], ((cd{} + cd(1, 1) * xz[0]) + cd(1, 0) * xz[1]) + cd(0, 1) * xz[2]);
}
