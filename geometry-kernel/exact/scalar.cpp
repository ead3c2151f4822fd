/*
 * Arithmetic on values held either as a floating-point expansion or as an owned Dyadic, which
 * takes precedence whenever big_ is set. Sums and products stay on expansions while both operands
 * are expansions and, for products, the magnitude limits hold; otherwise both operands go through
 * to_big. Division gives a double: ratio_to_f64 starts from ratio_estimate, refines it with exact
 * residuals, then settles the rounding by exact signs.
 */
#include "geometry-kernel/exact/scalar.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/dyadic.hpp"
#include "geometry-kernel/exact/eft.hpp"
#include "geometry-kernel/exact/interval.hpp"

namespace tessark {

namespace {

// Magnitude limits of the expansion route: beyond them products could overflow or
// lose their error terms to underflow, so the value moves to the big form.
constexpr double kHuge = 1e290;
constexpr double kTiny = 1e-250;

}  // namespace

void Exact::BigDeleter::operator()(Dyadic* d) const { delete d; }

Exact Exact::from_f64_slow(double x) {
  QUELLON_ASSERT(std::isfinite(x), "finite coordinates");
  return from_big(Dyadic::from_f64(x));
}

Exact Exact::from_expansion(Expansion e) {
  QUELLON_ASSERT(!e.empty(), "expansion is never empty");
  Exact r;
  r.e_ = std::move(e);
  return r;
}

// e_ keeps its default [0.0] here, so readers must test big_ before looking at the expansion.
Exact Exact::from_big(Dyadic d) {
  Exact r;
  r.big_.reset(new Dyadic(std::move(d)));
  return r;
}

Exact::Exact(const Exact& other) : e_(other.e_) {
  if (other.big_) big_.reset(new Dyadic(*other.big_));
}

Exact& Exact::operator=(const Exact& other) {
  if (this == &other) return *this;
  e_ = other.e_;
  if (other.big_)
    big_.reset(new Dyadic(*other.big_));
  else
    big_.reset();
  return *this;
}

bool Exact::is_zero() const {
  if (big_) return big_->is_zero();
  // Relies on zero being held as a single 0.0 component; -0.0 compares equal and counts too.
  return e_.size() == 1 && e_[0] == 0.0;
}

Sign Exact::sign() const {
  if (big_) return big_->sign();
  QUELLON_ASSERT(!e_.empty(), "expansion is never empty");
  // Components grow in magnitude without overlapping, so the last one outweighs the rest and
  // carries the sign.
  return sign_of(e_.back());
}

Exact Exact::neg() const {
  if (big_) return from_big(big_->neg());
  Expansion n;
  n.reserve(e_.size());
  for (double c : e_.components()) n.push_back(-c);
  Exact r;
  r.e_ = std::move(n);
  return r;
}

Exact Exact::add(const Exact& a, const Exact& b) {
  // Returning the other operand also keeps an expansion from turning Big when it meets a Big zero.
  if (a.is_zero()) return b;
  if (b.is_zero()) return a;
  if (!a.big_ && !b.big_) {
    Exact r;
    Expansion::sum(a.e_.components(), b.e_.components(), r.e_);
    return r;
  }
  return from_big(Dyadic::add(a.to_big(), b.to_big()));
}

Exact Exact::sub(const Exact& a, const Exact& b) { return add(a, b.neg()); }

Exact Exact::mul(const Exact& a, const Exact& b) {
  if (a.is_zero() || b.is_zero()) return Exact();
  if (!a.big_ && !b.big_) {
    QUELLON_ASSERT(!a.e_.empty() && !b.e_.empty(), "expansion is never empty");
    double a0 = a.e_.front(), b0 = b.e_.front();
    double al = std::fabs(a.e_.back()), bl = std::fabs(b.e_.back());
    // The smallest pair of components bounds underflow and the largest pair bounds overflow. 1e200
    // times 1e100 passes the single limits but its product 1e300 does not, so it goes Big; an
    // infinite al * bl fails the same test.
    if (std::fabs(a0 * b0) >= kTiny && al <= kHuge && bl <= kHuge && al * bl <= kHuge) {
      Exact r;
      if (a.e_.size() == 1 && b.e_.size() == 1) {
        double x, y;
        eft::two_product(a0, b0, x, y);
        r.e_.clear();
        // A zero error term is dropped, so 3 times 5 is held as [15] alone.
        if (y != 0.0) r.e_.push_back(y);
        r.e_.push_back(x);
        return r;
      }
      const Expansion& longer = a.e_.size() >= b.e_.size() ? a.e_ : b.e_;
      const Expansion& shorter = a.e_.size() >= b.e_.size() ? b.e_ : a.e_;
      // Distributes over the shorter operand to keep the number of passes low: 4 by 2 components
      // take two scalings and one sum.
      Expansion::scale(longer.components(), shorter[0], r.e_);
      Expansion term, acc;
      for (std::size_t i = 1; i < shorter.size(); ++i) {
        Expansion::scale(longer.components(), shorter[i], term);
        Expansion::sum(r.e_.components(), term.components(), acc);
        std::swap(r.e_, acc);
      }
      return r;
    }
  }
  return from_big(Dyadic::mul(a.to_big(), b.to_big()));
}

Exact Exact::mul_f64(const Exact& a, double d) {
  if (a.is_zero() || d == 0.0) return Exact();
  if (!a.big_) {
    QUELLON_ASSERT(!a.e_.empty(), "expansion is never empty");
    double a0 = a.e_.front(), al = std::fabs(a.e_.back()), ad = std::fabs(d);
    if (ad <= kHuge && al <= kHuge && std::fabs(d * a0) >= kTiny && ad * al <= kHuge) {
      Exact r;
      Expansion::scale(a.e_.components(), d, r.e_);
      return r;
    }
  }
  return from_big(Dyadic::mul(a.to_big(), Dyadic::from_f64(d)));
}

Dyadic Exact::to_big() const {
  if (big_) return *big_;
  Dyadic acc;
  for (double c : e_.components()) acc = Dyadic::add(acc, Dyadic::from_f64(c));
  return acc;
}

namespace {

bool is_normal(double x) { return std::isnormal(x); }

}  // namespace

double Exact::ratio_estimate(const Exact& num, const Exact& den) {
  if (!num.big_ && !den.big_) {
    double sn = -0.0, sd = -0.0;
    for (double c : num.e_.components()) sn += c;
    for (double c : den.e_.components()) sd += c;
    if (is_normal(sd)) {
      double q = sn / sd;
      // A quotient that is subnormal, infinite or NaN is not accepted here and is recomputed from
      // mantissas and exponents.
      if (sn == 0.0 || is_normal(q)) return q;
    }
  }
  auto [mn, en] = num.to_big().to_f64_exp();
  auto [md, ed] = den.to_big().to_f64_exp();
  double q = mn / md;
  std::int64_t k = en - ed;
  // The exponent gap is 64-bit while ldexp takes an int, so it is first reduced in steps: 2500
  // becomes 1500, then 500.
  while (k > 1000) {
    q *= 0x1p1000;
    k -= 1000;
  }
  while (k < -1000) {
    q *= 0x1p-1000;
    k += 1000;
  }
  return std::ldexp(q, static_cast<int>(k));
}

Sign Exact::cmp_ratio_midpoint(const Exact& num, const Exact& den, double a, double b) {
  // r is 2 num - den a - den b, which avoids rounding (a + b) / 2. For 7 / 2 between 3 and 4 it is
  // 14 - 6 - 8 = 0, a tie.
  Exact r = add(add(add(num, num), mul_f64(den, a).neg()), mul_f64(den, b).neg());
  if (r.is_zero()) return Sign::Zero;
  return r.sign() == den.sign() ? Sign::Positive : Sign::Negative;
}

namespace {

bool even_pattern(double t) { return (std::bit_cast<std::uint64_t>(t) & 1) == 0; }

// The rounding of a quotient whose magnitude is at least the largest finite double:
// below the midpoint between it and 2^1024 it is the largest double, from the
// midpoint on (a tie goes to the even pattern, which is infinity) it is infinity.
// `sign` is the sign of the quotient.
double round_beyond_range(const Exact& num, const Exact& den, Sign sign) {
  constexpr double kMax = std::numeric_limits<double>::max();
  double m = sign == Sign::Positive ? kMax : -kMax;
  // Half the spacing of doubles just below 2^1024. It stays a separate term because m + half_gap
  // is not representable and would round to infinity.
  double half_gap = sign == Sign::Positive ? 0x1p970 : -0x1p970;
  // r = num - den * (m + half_gap); its sign against den's says above or below.
  Exact r = Exact::add(Exact::add(num, Exact::mul_f64(den, m).neg()), Exact::mul_f64(den, half_gap).neg());
  bool beyond = r.is_zero() || ((r.sign() == den.sign()) == (sign == Sign::Positive));
  if (beyond) return sign == Sign::Positive ? std::numeric_limits<double>::infinity()
                                            : -std::numeric_limits<double>::infinity();
  return m;
}

}  // namespace

double Exact::ratio_to_f64(const Exact& num, const Exact& den) {
  constexpr double kMax = std::numeric_limits<double>::max();
  double t = ratio_estimate(num, den);
  // An estimate beyond the range starts from the largest double of its sign: stepping
  // from 0 toward a quotient beyond the range would never end.
  if (std::isnan(t)) t = 0.0;
  if (std::isinf(t)) t = t > 0 ? kMax : -kMax;
  // Up to three corrections by the exact residual over den bring t close, which shortens the walk
  // below; correctness does not depend on them.
  for (int i = 0; i < 3; ++i) {
    Exact r = add(num, mul_f64(den, t).neg());
    double c = ratio_estimate(r, den);
    double next = t + c;
    if (c == 0.0 || !std::isfinite(next) || next == t) break;
    t = next;
  }
  Sign sd = den.sign();
  // Moves t one double at a time toward the quotient until the exact midpoint test places the
  // quotient on t's side.
  for (;;) {
    Exact r = add(num, mul_f64(den, t).neg());
    Sign sr = r.sign();
    // Adding +0.0 turns a -0.0 result into +0.0 and changes no other value.
    if (sr == Sign::Zero) return t + 0.0;
    if (sr == sd) {
      // The quotient lies above t.
      if (t == kMax) return round_beyond_range(num, den, Sign::Positive);
      double u = next_up(t);
      Sign m = cmp_ratio_midpoint(num, den, t, u);
      if (m == Sign::Negative) return t + 0.0;
      // Neighbouring doubles differ by one in their bit pattern, so exactly one of t and u is
      // even.
      if (m == Sign::Zero) return (even_pattern(t) ? t : u) + 0.0;
      t = u;
    } else {
      if (t == -kMax) return round_beyond_range(num, den, Sign::Negative);
      double l = next_down(t);
      Sign m = cmp_ratio_midpoint(num, den, l, t);
      if (m == Sign::Positive) return t + 0.0;
      if (m == Sign::Zero) return (even_pattern(t) ? t : l) + 0.0;
      t = l;
    }
  }
}

}  // namespace tessark
