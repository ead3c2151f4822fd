// Outward-rounded intervals and the interval and exact determinants.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "geometry-kernel/exact/determinant.hpp"
#include "geometry-kernel/exact/interval.hpp"
#include "geometry-kernel/tests/exact_oracle.hpp"

using namespace tessark;
using tessark::testing::q;

namespace {

constexpr double kDoubleMax = std::numeric_limits<double>::max();
constexpr double kDoubleInf = std::numeric_limits<double>::infinity();
// The distance from zero to its nearest neighbours, so an exact zero stepped outward once becomes
// [-kDenorm, kDenorm].
constexpr double kDenorm = std::numeric_limits<double>::denorm_min();

// Compares bit patterns because == takes 0.0 and -0.0 as equal, and the tests below care which
// zero comes back.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

template <std::size_t N>
std::array<Interval, N> intervals(const std::array<double, N>& m) {
  std::array<Interval, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = Interval::point(m[i]);
  return out;
}
template <std::size_t N>
std::array<Exact, N> exacts(const std::array<double, N>& m) {
  std::array<Exact, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = Exact::from_f64(m[i]);
  return out;
}

// Cofactor expansion along the first row of a row-major matrix, carried out in rationals so that
// no rounding enters the reference.
mpq_class ref_det3(const std::array<double, 9>& m) {
  // Takes indices into m, not values. The explicit return type forces evaluation: GMP arithmetic
  // yields expression objects that refer to their operands, which must not outlive the temporaries
  // here.
  auto d2 = [&](int a, int b, int c, int d) -> mpq_class { return q(m[a]) * q(m[d]) - q(m[b]) * q(m[c]); };
  return q(m[0]) * d2(4, 5, 7, 8) - q(m[1]) * d2(3, 5, 6, 8) + q(m[2]) * d2(3, 4, 6, 7);
}

// Expands along row 0. For each column j the minor collects rows 1 to 3 without that column; j = 1
// keeps columns 0, 2 and 3, so minor starts with m[4], m[6], m[7].
mpq_class ref_det4(const std::array<double, 16>& m) {
  mpq_class det = 0;
  for (int j = 0; j < 4; ++j) {
    std::array<double, 9> minor;
    int k = 0;
    for (int r = 1; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        if (c != j) minor[k++] = m[4 * r + c];
    mpq_class t = q(m[j]) * ref_det3(minor);
    // Both arms of the conditional need one type, and -t alone is a GMP expression, hence the
    // explicit mpq_class.
    det += (j % 2 == 0) ? t : mpq_class(-t);
  }
  return det;
}

// The bounds are compared as rationals and count as inside, so a value equal to lo or hi is
// enclosed.
bool encloses(const Interval& i, const mpq_class& v) { return q(i.lo) <= v && v <= q(i.hi); }

}  // namespace

TEST(Interval, OutwardSteps) {
  // Stepping up from the smallest negative double must keep the sign and give -0.0, which only a
  // bit comparison can tell from 0.0.
  EXPECT_TRUE(same_bits(next_up(-kDenorm), -0.0));
  EXPECT_TRUE(same_bits(next_down(kDenorm), 0.0));
  EXPECT_EQ(next_up(kDoubleMax), kDoubleInf);
  EXPECT_EQ(next_down(-kDoubleMax), -kDoubleInf);
  EXPECT_EQ(next_up(0.0), kDenorm);
  EXPECT_EQ(next_up(-0.0), kDenorm);
  EXPECT_EQ(next_down(0.0), -kDenorm);
  EXPECT_EQ(next_up(kDoubleInf), kDoubleInf);
  EXPECT_EQ(next_down(-kDoubleInf), -kDoubleInf);
  // Infinity stays put when stepped outward, but a step inward from it returns to the largest
  // finite value.
  EXPECT_EQ(next_up(-kDoubleInf), -kDoubleMax);
  EXPECT_TRUE(std::isnan(next_up(std::nan(""))));
  EXPECT_TRUE(std::isnan(next_down(std::nan(""))));
  EXPECT_EQ(next_up(1.0), std::nextafter(1.0, 2.0));
  EXPECT_EQ(next_down(-1.0), std::nextafter(-1.0, -2.0));
}

// Products with a subnormal factor are worked out from the bits; they must be the
// hardware's products bit for bit (the hardware is the reference here, only slower).
TEST(Interval, SubnormalProductsMatchTheHardware) {
  std::mt19937_64 rng(5);
  auto subnormal = [&] {
    // A zero exponent field makes the value subnormal, and a nonzero mantissa keeps it from being
    // zero. One draw in four uses only mantissas 1 to 8, where rounding affects a large share of
    // the result.
    std::uint64_t m = rng() % 4 == 0 ? rng() % 8 + 1 : (rng() & 0x000fffffffffffffull) | 1;
    return std::bit_cast<double>(m | (rng() % 2 ? 0x8000000000000000ull : 0));
  };
  auto other = [&]() -> double {
    switch (rng() % 8) {
      case 0: return std::ldexp(static_cast<double>(rng() % 64) + 0.5, static_cast<int>(rng() % 6) - 3);  // halves
      case 1: return static_cast<double>(rng() % 1000) * (rng() % 2 ? 1 : -1);
      case 2: return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), static_cast<int>(rng() % 2000) - 1000);
      case 3: return std::bit_cast<double>(rng());  // any pattern, NaN and infinities included
      case 4: return subnormal();
      case 5: return rng() % 2 ? 0.0 : -0.0;
      // Powers up to 2^109 carry products across the subnormal border: 2^52 already lifts the
      // smallest subnormal, 2^-1074, to 2^-1022, the first normal double.
      case 6: return std::ldexp(1.0, static_cast<int>(rng() % 110));
      default: return std::uniform_real_distribution<double>(-100, 100)(rng);
    }
  };
  for (int i = 0; i < 2000000; ++i) {
    double x = subnormal(), y = other();
    // Puts the subnormal factor on either side, so the result may not depend on the order of the
    // arguments.
    if (rng() % 2) std::swap(x, y);
    const double want = x * y, got = mul_rn(x, y);
    // NaN results match as a class, whatever their bits; x != x holds only for NaN.
    ASSERT_TRUE(same_bits(want, got) || (want != want && got != got)) << x << " * " << y << ": " << got << " vs " << want;
    // The bit path also serves factors that are not subnormal (an interval with one).
    const double u = other(), w = mul_subnormal(u, y);
    ASSERT_TRUE(same_bits(u * y, w) || (w != w && u * y != u * y)) << u << " * " << y;
  }
  // Ties go to the even mantissa: 0.5 steps round to 0, 1.5 to 2 and 2.5 also to 2.
  EXPECT_TRUE(same_bits(mul_rn(kDenorm, 0.5), 0.0));
  EXPECT_TRUE(same_bits(mul_rn(kDenorm, -1.5), -2 * kDenorm));
  EXPECT_TRUE(same_bits(mul_rn(-kDenorm, 2.5), -2 * kDenorm));
  EXPECT_TRUE(same_bits(mul_rn(3 * kDenorm, 0x1p60), 3 * 0x1p-1014));
}

TEST(Interval, OperationsWidenAndEnclose) {
  Interval zero = Interval::point(0.0), one = Interval::point(1.0);
  // A zero entry contributes [-5e-324, 5e-324], never [0, 0].
  Interval p = zero * one;
  EXPECT_EQ(p.lo, -kDenorm);
  EXPECT_EQ(p.hi, kDenorm);
  Interval s = one + one;
  EXPECT_LT(s.lo, 2.0);
  EXPECT_GT(s.hi, 2.0);
  // The candidate products are 4, -6 and 9, so the bounds come from -6 and 9 although no square is
  // negative.
  Interval sq = square(Interval{-2.0, 3.0});
  EXPECT_EQ(sq.lo, next_down(-6.0));  // min takes lo*hi, a conservative bound
  EXPECT_EQ(sq.hi, next_up(9.0));
  // A NaN product is ignored when another product is a number.
  Interval withinf = Interval{0.0, 1.0} * Interval{1.0, kDoubleInf};
  EXPECT_EQ(withinf.hi, kDoubleInf);
  EXPECT_FALSE(std::isnan(withinf.lo));
  // Only [0, 0] proves a zero. An interval reaching to both sides of zero leaves the sign open.
  EXPECT_EQ(Interval({0.0, 0.0}).sign(), Sign::Zero);
  EXPECT_EQ(Interval({-kDenorm, kDenorm}).sign(), std::nullopt);
}

// Every operation steps both bounds outward, even when its result is exact.
TEST(Interval, EveryOperationWidens) {
  Interval a = Interval::point(3.0), b = Interval::point(2.0);
  struct Case {
    const char* name;
    Interval got;
    double exact;
  };
  const Case cases[] = {{"sum", a + b, 5.0},          {"difference", a - b, 1.0}, {"product", a * b, 6.0},
                        {"double times", 2.0 * a, 6.0}, {"square", square(a), 9.0}, {"diff", diff(3.0, 2.0), 1.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.lo, next_down(c.exact)) << c.name;
    EXPECT_EQ(c.got.hi, next_up(c.exact)) << c.name;
  }
}

TEST(Determinant, IdentityAndSingular) {
  std::array<double, 9> id{1, 0, 0, 0, 1, 0, 0, 0, 1};
  Interval di = det3_interval(intervals(id));
  EXPECT_LT(di.lo, 1.0);
  EXPECT_GT(di.hi, 1.0);
  EXPECT_EQ(di.sign(), Sign::Positive);
  Exact de = det3_exact(exacts(id));
  EXPECT_EQ(q(de), 1);
  // The exact result must be reduced to the single component 1.0, with no zero terms left over
  // from the cancelled products.
  ASSERT_EQ(de.expansion().size(), 1u);
  EXPECT_EQ(de.expansion()[0], 1.0);

  // Rows 0 and 2 are equal, so the determinant is 0. The widened interval can only leave the sign
  // open, while the exact arithmetic proves the zero.
  std::array<double, 9> singular{1, 2, 3, 4, 5, 6, 1, 2, 3};
  Interval si = det3_interval(intervals(singular));
  EXPECT_EQ(si.sign(), std::nullopt);
  EXPECT_LT(si.lo, 0.0);
  EXPECT_GT(si.hi, 0.0);
  EXPECT_TRUE(det3_exact(exacts(singular)).is_zero());
}

TEST(Determinant, RandomAgainstRationals) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_int_distribution<int> e(-200, 200);
  for (int i = 0; i < 300; ++i) {
    std::array<double, 16> m;
    // Odd rounds spread the exponents over many magnitudes. With exponents of at most 200, a
    // product of four entries stays below 2^800, far from overflow.
    for (double& v : m) v = std::ldexp(u(rng), i % 2 ? e(rng) : 0);
    if (i % 3 == 0) {  // singular: row 3 = row 1 + row 2 in exactly representable values
      for (int c = 0; c < 4; ++c) m[4 + c] = std::round(u(rng) * 64), m[8 + c] = std::round(u(rng) * 64);
      // The entries are integers of magnitude at most 64, so each sum is at most 128 and exact; a
      // rounded sum would break the singularity. Row 0 keeps its random values.
      for (int c = 0; c < 4; ++c) m[12 + c] = m[4 + c] + m[8 + c];
    }
    mpq_class want4 = ref_det4(m);
    Interval i4 = det4_interval(intervals(m));
    ASSERT_TRUE(encloses(i4, want4)) << i;
    Exact x4 = det4_exact(exacts(m));
    ASSERT_EQ(q(x4), want4) << i;

    // Swapping rows 0 and 1 negates the determinant exactly.
    std::array<double, 16> sw = m;
    for (int c = 0; c < 4; ++c) std::swap(sw[c], sw[4 + c]);
    ASSERT_EQ(q(det4_exact(exacts(sw))), -want4);
    ASSERT_TRUE(encloses(det4_interval(intervals(sw)), -want4));

    std::array<double, 9> m3;
    // Takes the first nine entries in sequence, not the upper left block: m[3], the end of row 0
    // in the 4x4 matrix, starts row 1 here.
    for (int k = 0; k < 9; ++k) m3[k] = m[k];
    mpq_class want3 = ref_det3(m3);
    ASSERT_TRUE(encloses(det3_interval(intervals(m3)), want3));
    ASSERT_EQ(q(det3_exact(exacts(m3))), want3);
  }
}
