#include "geometry-kernel/exact/dyadic.hpp"

#include <bit>
#include <cmath>

#include "common/internal_error.hpp"

namespace tessark {

Dyadic Dyadic::from_f64(double x) {
  QUELLON_ASSERT(std::isfinite(x), "finite coordinates");
  Dyadic d;
  if (x == 0.0) return d;
  auto bits = std::bit_cast<std::uint64_t>(x);
  auto biased = static_cast<std::int64_t>((bits >> 52) & 0x7FF);
  std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  std::int64_t exponent;
  if (biased == 0) {
    exponent = -1074;
  } else {
    fraction |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  // Odd already after dropping the trailing zeros, which fit in a machine word.
  int t = std::countr_zero(fraction);
  mpz_set_ui(d.m_, fraction >> t);
  if (bits >> 63) mpz_neg(d.m_, d.m_);
  d.exponent_ = exponent + t;
  return d;
}

Dyadic Dyadic::normalize(mpz_t mantissa, std::int64_t exponent) {
  Dyadic d;
  mpz_swap(d.m_, mantissa);
  if (mpz_sgn(d.m_) == 0) {
    d.exponent_ = 0;
    return d;
  }
  mp_bitcnt_t t = mpz_scan1(d.m_, 0);
  if (t > 0) mpz_fdiv_q_2exp(d.m_, d.m_, t);
  d.exponent_ = exponent + static_cast<std::int64_t>(t);
  return d;
}

Dyadic Dyadic::add(const Dyadic& a, const Dyadic& b) {
  if (a.is_zero()) return b;
  if (b.is_zero()) return a;
  // Align on the smaller exponent: only the operand with the larger one is shifted.
  const Dyadic& lo = a.exponent_ <= b.exponent_ ? a : b;
  const Dyadic& hi = a.exponent_ <= b.exponent_ ? b : a;
  mpz_t sum;
  mpz_init(sum);
  mpz_mul_2exp(sum, hi.m_, static_cast<mp_bitcnt_t>(hi.exponent_ - lo.exponent_));
  mpz_add(sum, sum, lo.m_);
  Dyadic r = normalize(sum, lo.exponent_);
  mpz_clear(sum);
  return r;
}

Dyadic Dyadic::mul(const Dyadic& a, const Dyadic& b) {
  mpz_t p;
  mpz_init(p);
  mpz_mul(p, a.m_, b.m_);
  Dyadic r = normalize(p, a.exponent_ + b.exponent_);
  mpz_clear(p);
  return r;
}

Dyadic Dyadic::neg() const {
  Dyadic r(*this);
  mpz_neg(r.m_, r.m_);
  return r;
}

std::pair<double, std::int64_t> Dyadic::to_f64_exp() const {
  if (is_zero()) return {0.0, exponent_};
  auto length = static_cast<std::int64_t>(mpz_sizeinbase(m_, 2));
  std::int64_t s = length > 63 ? length - 63 : 0;
  if (s == 0) return {static_cast<double>(mpz_get_si(m_)), exponent_};
  // mpz_get_d truncates; the 63-bit window goes through a machine word so that the
  // conversion to double rounds to nearest.
  mpz_t top;
  mpz_init(top);
  mpz_fdiv_q_2exp(top, m_, static_cast<mp_bitcnt_t>(s));
  double m = static_cast<double>(mpz_get_si(top));
  mpz_clear(top);
  return {m, exponent_ + s};
}

}  // namespace tessark
