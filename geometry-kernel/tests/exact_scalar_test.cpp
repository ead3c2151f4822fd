// Exact scalars: expansions, dyadic numbers and the correctly rounded quotient, checked
// against GMP rationals and MPFR.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/dyadic.hpp"
#include "geometry-kernel/exact/eft.hpp"
#include "geometry-kernel/exact/scalar.hpp"
#include "geometry-kernel/tests/exact_oracle.hpp"

using namespace tessark;
using tessark::testing::mpfr_nearest;
using tessark::testing::q;

namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kScalarInf = std::numeric_limits<double>::infinity();
constexpr double kDenorm = std::numeric_limits<double>::denorm_min();

bool is_big(const Exact& e) { return e.kind() == Exact::Kind::Big; }

bool nonoverlapping_increasing(const Expansion& e) {
  for (std::size_t i = 1; i < e.size(); ++i) {
    if (e[i - 1] == 0.0) return false;  // zero eliminated
    if (std::fabs(e[i - 1]) >= std::fabs(e[i])) return false;
  }
  return !e.empty();
}

// Random doubles spread over the whole exponent range with random mantissas.
struct Sampler {
  std::mt19937_64 rng{12345};
  double any(int lo_exp = -1070, int hi_exp = 1000) {
    std::uniform_int_distribution<int> e(lo_exp, hi_exp);
    std::uniform_real_distribution<double> m(1.0, 2.0);
    double v = std::ldexp(m(rng), e(rng));
    return (rng() & 1) ? -v : v;
  }
  double moderate() { return any(-60, 60); }
};

}  // namespace

TEST(ExactScalar, ConstructionKinds) {
  Exact e = Exact::from_f64(1e290);
  EXPECT_FALSE(is_big(e));
  Exact b = Exact::from_f64(std::nextafter(1e290, kScalarInf));
  ASSERT_TRUE(is_big(b));
  EXPECT_TRUE(mpz_odd_p(b.big().mantissa()));
  EXPECT_EQ(q(b), q(std::nextafter(1e290, kScalarInf)));
  Exact nb = Exact::from_f64(-kMax);
  ASSERT_TRUE(is_big(nb));
  EXPECT_EQ(nb.sign(), Sign::Negative);
  EXPECT_EQ(q(nb), q(-kMax));

  Exact nz = Exact::from_f64(-0.0);
  EXPECT_TRUE(nz.is_zero());
  EXPECT_EQ(nz.sign(), Sign::Zero);

  // Non-finite doubles never enter the exact layer.
  for (double bad : {std::nan(""), kScalarInf, -kScalarInf}) {
    EXPECT_THROW(Exact::from_f64(bad), quellon::InternalError);
    EXPECT_THROW(Dyadic::from_f64(bad), quellon::InternalError);
  }
}

TEST(ExactScalar, DyadicForms) {
  // Subnormal and normal inputs, odd mantissas after normalisation.
  for (double x : {kDenorm, -3 * kDenorm, 0x1p-1022, 0.75, -6.0, 0x1.fffffffffffffp1023, 1.0}) {
    Dyadic d = Dyadic::from_f64(x);
    EXPECT_TRUE(mpz_odd_p(d.mantissa())) << x;
    EXPECT_EQ(q(d), q(x)) << x;
  }
  Dyadic z = Dyadic::from_f64(-0.0);
  EXPECT_TRUE(z.is_zero());
  EXPECT_EQ(z.exponent(), 0);

  // to_big of [0.5, 2^60] is (2^61 + 1) * 2^-1.
  Expansion e;
  e.push_back(0.5);
  e.push_back(0x1p60);
  Dyadic d = Exact::from_expansion(e).to_big();
  mpz_class want = (mpz_class(1) << 61) + 1;
  EXPECT_EQ(mpz_cmp(d.mantissa(), want.get_mpz_t()), 0);
  EXPECT_EQ(d.exponent(), -1);

  // to_f64_exp rounds the top 63 bits to nearest (a plain truncation would give 2^63 - 2^10).
  mpz_t m;
  mpz_init_set_str(m, "7fffffffffffffff", 16);  // 2^63 - 1, rounds up to 2^63
  Dyadic big = Dyadic::normalize(m, 5);
  mpz_clear(m);
  auto [mant, ex] = big.to_f64_exp();
  EXPECT_EQ(mant, 0x1p63);
  EXPECT_EQ(ex, 5);
  mpz_init_set_str(m, "-3fffffffffffffffffff", 16);  // 78 bits, odd: shifted by 15 toward -inf
  Dyadic big2 = Dyadic::normalize(m, 0);
  mpz_clear(m);
  auto [mant2, ex2] = big2.to_f64_exp();
  EXPECT_EQ(ex2, 15);
  EXPECT_EQ(mant2, -0x1p63);
}

TEST(ExactScalar, ZeroShortcutsAndCancellation) {
  Exact big = Exact::from_f64(1e300);
  Exact sum = Exact::add(Exact(), big);
  EXPECT_TRUE(is_big(sum));
  EXPECT_EQ(q(sum), q(1e300));
  Exact prod = Exact::mul(big, Exact());
  EXPECT_FALSE(is_big(prod));
  EXPECT_TRUE(prod.is_zero());
  EXPECT_TRUE(Exact::mul_f64(big, 0.0).is_zero());

  // Total cancellation of a multi-component expansion gives [0.0].
  Exact a = Exact::from_f64(1.0) + Exact::from_f64(1e-30);
  Exact c = a - a;
  ASSERT_EQ(c.expansion().size(), 1u);
  EXPECT_EQ(c.expansion()[0], 0.0);
  EXPECT_TRUE(c.is_zero());
  EXPECT_EQ(c.sign(), Sign::Zero);
  // A Big minus itself is a Big zero.
  EXPECT_TRUE((big - big).is_zero());
}

TEST(ExactScalar, ProductThresholds) {
  struct Case {
    double a, b;
    bool big;
  };
  const Case cases[] = {
      {1e-200, 1e-100, true},   // below 1e-250
      {5e-251, 1.0, true},      // just below 1e-250
      {1e-250, 1.0, false},     // the threshold itself
      {1e-120, 1e-120, false},  // 1e-240
      {1e200, 1e100, true},     // above 1e290
      {1e145, 1e145, false},    // exactly 1e290 in doubles
      {3.0, 7.0, false},
      {-0x1p-600, 0x1p-600, true},
  };
  for (const Case& c : cases) {
    Exact p = Exact::from_f64(c.a) * Exact::from_f64(c.b);
    EXPECT_EQ(is_big(p), c.big) << c.a << " * " << c.b;
    EXPECT_EQ(q(p), q(c.a) * q(c.b)) << c.a << " * " << c.b;
    Exact pf = Exact::mul_f64(Exact::from_f64(c.a), c.b);
    EXPECT_EQ(is_big(pf), c.big) << c.a << " * " << c.b;
    EXPECT_EQ(q(pf), q(c.a) * q(c.b));
  }
  // Once Big, a value stays Big through sums.
  Exact b = Exact::from_f64(1e-200) * Exact::from_f64(1e-100);
  EXPECT_TRUE(is_big(b + Exact::from_f64(1.0)));
}

// The two-product must be exact, and so must what is built on it. A compiler that
// contracts products into fused multiply-adds keeps Dekker's product exact on its own but
// fuses the product into the sums that follow, so the rounded product and its error term
// no longer belong together: a*d - c*b on the orient2d grid (near (0.5, 0.5) against the
// line (12,12)-(24,24)) then loses most of its cases.
TEST(ExactScalar, TwoProductIsExact) {
  const double pairs[][2] = {{0.1, 0.3},
                             {1.0 / 3.0, 3.0000000000000004},
                             {0x1.fffffffffffffp0, 0x1.fffffffffffffp0},
                             {-1.2345678901234567e10, 9.87654321098765e-7},
                             {0x1.0000000000001p0, 0x1.fffffffffffffp-1}};
  for (auto& p : pairs) {
    double x, y;
    eft::two_product(p[0], p[1], x, y);
    EXPECT_EQ(q(x) + q(y), q(p[0]) * q(p[1])) << p[0] << " " << p[1];
  }
  Sampler s;
  for (int i = 0; i < 20000; ++i) {
    double a = s.moderate(), b = s.moderate();
    double x, y;
    eft::two_product(a, b, x, y);
    ASSERT_EQ(q(x) + q(y), q(a) * q(b)) << a << " " << b;
  }
  int wrong = 0;
  for (int j = 0; j < 256; ++j) {
    double acx = 0.5 - 24.0, acy = (0.5 + j * 0x1p-53) - 24.0, bcx = 12.0 - 24.0, bcy = 12.0 - 24.0;
    double d[4];
    eft::product_diff(acx, bcy, acy, bcx, d);
    wrong += q(d[0]) + q(d[1]) + q(d[2]) + q(d[3]) != q(acx) * q(bcy) - q(acy) * q(bcx);
  }
  EXPECT_EQ(wrong, 0);
}

// Sums, differences and products of random values over the whole range, against GMP.
TEST(ExactScalar, ArithmeticMatchesRationals) {
  Sampler s;
  std::mt19937_64& rng = s.rng;
  std::vector<Exact> values;
  std::vector<mpq_class> truth;
  auto push = [&](Exact e, mpq_class t) {
    values.push_back(std::move(e));
    truth.push_back(std::move(t));
  };
  for (double x : {0.0, -0.0, 1.0, -1.0, kDenorm, -kDenorm, 0x1p-1022, 1e290, std::nextafter(1e290, kScalarInf), kMax,
                   -kMax, 1e-300, 3e300}) {
    push(Exact::from_f64(x), q(x));
  }
  for (int i = 0; i < 60; ++i) {
    double x = (i % 3 == 0) ? s.any() : s.moderate();
    push(Exact::from_f64(x), q(x));
  }
  std::size_t big_seen = 0, exp_seen = 0;
  for (int round = 0; round < 4000; ++round) {
    std::size_t i = rng() % values.size(), j = rng() % values.size();
    Exact r;
    mpq_class t;
    switch (rng() % 5) {
      case 0:
        r = values[i] + values[j];
        t = truth[i] + truth[j];
        break;
      case 1:
        r = values[i] - values[j];
        t = truth[i] - truth[j];
        break;
      case 2:
        r = values[i] * values[j];
        t = truth[i] * truth[j];
        break;
      case 3: {
        double d = (rng() % 4 == 0) ? s.any() : s.moderate();
        r = Exact::mul_f64(values[i], d);
        t = truth[i] * q(d);
        break;
      }
      default:
        // Near-cancellation: x - (x + tiny).
        r = values[i] - (values[i] + Exact::from_f64(1e-20));
        t = -q(1e-20);
        break;
    }
    ASSERT_EQ(q(r), t) << "round " << round;
    ASSERT_EQ(r.sign(), tessark::testing::sign_of(t)) << "round " << round;
    ASSERT_EQ(r.is_zero(), t == 0);
    if (r.kind() == Exact::Kind::Expansion) {
      ASSERT_TRUE(nonoverlapping_increasing(r.expansion()) || r.is_zero()) << "round " << round;
      ++exp_seen;
    } else {
      ASSERT_TRUE(r.big().is_zero() || mpz_odd_p(r.big().mantissa()));
      ++big_seen;
    }
    ASSERT_EQ(q(r.neg()), -t);
    // Keep magnitudes from growing without bound; replace a random slot.
    if (std::fabs(mpq_get_d(t.get_mpq_t())) < 1e305 && std::fabs(mpq_get_d(t.get_mpq_t())) > 1e-305) {
      std::size_t k = rng() % values.size();
      values[k] = std::move(r);
      truth[k] = t;
    }
  }
  EXPECT_GT(big_seen, 100u);
  EXPECT_GT(exp_seen, 100u);
}

TEST(ExactScalar, RatioCases) {
  auto ex = [](double x) { return Exact::from_f64(x); };
  EXPECT_EQ(Exact::ratio_to_f64(ex(1), ex(3)), 0.3333333333333333);
  EXPECT_EQ(Exact::ratio_to_f64(ex(-1), ex(3)), -0.3333333333333333);
  double z = Exact::ratio_to_f64(ex(0), ex(-7));
  EXPECT_EQ(z, 0.0);
  EXPECT_FALSE(std::signbit(z));
  // 1 + 2^-53 lies halfway between 1 and its successor: the even pattern (1.0) wins;
  // 1 + 3 * 2^-53 lies halfway between two doubles whose even one is the upper.
  Exact half = ex(1.0) + ex(0x1p-53);
  EXPECT_EQ(Exact::ratio_to_f64(half, ex(1)), 1.0);
  Exact three_half = ex(1.0) + ex(3 * 0x1p-53);
  EXPECT_EQ(Exact::ratio_to_f64(three_half, ex(1)), 1.0 + 4 * 0x1p-53);
  EXPECT_EQ(Exact::ratio_to_f64(three_half.neg(), ex(1)), -(1.0 + 4 * 0x1p-53));
  // A tie in the subnormal range, from a Big numerator.
  EXPECT_EQ(Exact::ratio_to_f64(ex(3 * kDenorm), ex(2)), 2 * kDenorm);

  EXPECT_EQ(Exact::cmp_ratio_midpoint(ex(1), ex(-4), -1, 0), Sign::Positive);
  EXPECT_EQ(Exact::cmp_ratio_midpoint(ex(1), ex(4), 0, 0.5), Sign::Zero);
  EXPECT_EQ(Exact::cmp_ratio_midpoint(ex(1), ex(4), 0, 1), Sign::Negative);
}

// Quotients beyond the double range once stepped from 0 one ulp at a time (a hang);
// they round to the largest double or to infinity like any IEEE division.
TEST(ExactScalar, RatioBeyondRange) {
  auto ex = [](double x) { return Exact::from_f64(x); };
  EXPECT_EQ(Exact::ratio_to_f64(ex(1e300), ex(1e-300)), kScalarInf);
  EXPECT_EQ(Exact::ratio_to_f64(ex(-1e300), ex(1e-300)), -kScalarInf);
  EXPECT_EQ(Exact::ratio_to_f64(ex(kMax), ex(0.5)), kScalarInf);
  EXPECT_EQ(Exact::ratio_to_f64(ex(kMax), ex(1)), kMax);
  // Just below the midpoint between DBL_MAX and 2^1024: DBL_MAX; at it: infinity.
  Exact mid = ex(kMax) + ex(0x1p970);
  EXPECT_EQ(Exact::ratio_to_f64(mid, ex(1)), kScalarInf);
  EXPECT_EQ(Exact::ratio_to_f64(mid - ex(1.0), ex(1)), kMax);
  EXPECT_EQ(Exact::ratio_to_f64((mid - ex(1.0)).neg(), ex(1)), -kMax);
  EXPECT_EQ(Exact::ratio_to_f64(mid.neg(), ex(1)), -kScalarInf);
  // Below the smallest subnormal's half: zero, positive.
  double tiny = Exact::ratio_to_f64(ex(-kDenorm), ex(3));
  EXPECT_EQ(tiny, 0.0);
  EXPECT_FALSE(std::signbit(tiny));
}

TEST(ExactScalar, RatioMatchesMpfr) {
  Sampler s;
  std::mt19937_64& rng = s.rng;
  for (int i = 0; i < 3000; ++i) {
    // Numerators and denominators of one to three terms over wide ranges, some Big.
    auto make = [&](bool wide) {
      Exact e = Exact::from_f64(wide ? s.any() : s.moderate());
      int extra = static_cast<int>(rng() % 3);
      for (int k = 0; k < extra; ++k) {
        double x = wide ? s.any() : s.moderate();
        e = (rng() & 1) ? e + Exact::from_f64(x) : e * Exact::from_f64(x);
      }
      return e;
    };
    bool wide = (i % 2) == 0;
    Exact num = make(wide), den = make(wide);
    if (den.is_zero()) continue;
    mpq_class want_q = q(num) / q(den);
    double want = mpfr_nearest(want_q);
    double got = Exact::ratio_to_f64(num, den);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
        << "case " << i << ": got " << got << " want " << want;
  }
  // Exact quotients that are halfway cases in the normal and subnormal ranges.
  for (int i = 0; i < 2000; ++i) {
    double a = s.any(-1074, 1000);
    double b = std::nextafter(a, (rng() & 1) ? kScalarInf : -kScalarInf);
    if (!std::isfinite(b)) continue;
    mpq_class midpoint = (q(a) + q(b)) / 2;
    Exact num = Exact::from_f64(a) + Exact::from_f64(b);
    double got = Exact::ratio_to_f64(num, Exact::from_f64(2.0));
    ASSERT_EQ(got, mpfr_nearest(midpoint)) << a;
  }
}
