#pragma once
// A dyadic big number: mantissa * 2^exponent with an arbitrary-precision integer
// mantissa (GMP). Normal form, kept by every operation: the mantissa is odd, or it is
// zero and the exponent is 0. The exact scalar falls back to it beyond the safe range
// of double arithmetic.
#include <gmp.h>

#include <cstdint>
#include <utility>

#include "geometry-kernel/exact/sign.hpp"

namespace tessark {

class Dyadic {
 public:
  Dyadic() { mpz_init(m_); }  // zero
  Dyadic(const Dyadic& o) : exponent_(o.exponent_) { mpz_init_set(m_, o.m_); }
  Dyadic(Dyadic&& o) noexcept : exponent_(o.exponent_) {
    mpz_init(m_);
    mpz_swap(m_, o.m_);
  }
  Dyadic& operator=(const Dyadic& o) {
    mpz_set(m_, o.m_);
    exponent_ = o.exponent_;
    return *this;
  }
  Dyadic& operator=(Dyadic&& o) noexcept {
    mpz_swap(m_, o.m_);
    std::swap(exponent_, o.exponent_);
    return *this;
  }
  ~Dyadic() { mpz_clear(m_); }

  // The exact value of a finite double; a non-finite one is a broken invariant
  // ("finite coordinates").
  static Dyadic from_f64(double x);
  // mantissa * 2^exponent in normal form (takes the mantissa over).
  static Dyadic normalize(mpz_t mantissa, std::int64_t exponent);
  static Dyadic add(const Dyadic& a, const Dyadic& b);
  static Dyadic mul(const Dyadic& a, const Dyadic& b);
  Dyadic neg() const;

  // (m, e) with m * 2^e close to the value: the top 63 bits of the mantissa (shifted
  // toward negative infinity) rounded to the nearest double.
  std::pair<double, std::int64_t> to_f64_exp() const;

  Sign sign() const {
    int s = mpz_sgn(m_);
    return s > 0 ? Sign::Positive : (s < 0 ? Sign::Negative : Sign::Zero);
  }
  bool is_zero() const { return mpz_sgn(m_) == 0; }
  const mpz_t& mantissa() const { return m_; }
  std::int64_t exponent() const { return exponent_; }

 private:
  mpz_t m_;
  std::int64_t exponent_ = 0;
};

}  // namespace tessark
