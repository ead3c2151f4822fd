#pragma once
// Independent truth for the exact layer's tests: GMP rationals.
#include <gmpxx.h>

#include <cmath>

#include "geometry-kernel/exact/dyadic.hpp"
#include "geometry-kernel/exact/scalar.hpp"

namespace tessark::testing {

inline mpq_class q(double x) {
  mpq_class r;
  mpq_set_d(r.get_mpq_t(), x);  // exact for every finite double
  return r;
}

inline mpq_class q(const Dyadic& d) {
  mpq_class r;
  mpq_set_z(r.get_mpq_t(), d.mantissa());
  if (d.exponent() >= 0)
    mpq_mul_2exp(r.get_mpq_t(), r.get_mpq_t(), static_cast<mp_bitcnt_t>(d.exponent()));
  else
    mpq_div_2exp(r.get_mpq_t(), r.get_mpq_t(), static_cast<mp_bitcnt_t>(-d.exponent()));
  return r;
}

inline mpq_class q(const Exact& e) {
  if (e.kind() == Exact::Kind::Big) return q(e.big());
  mpq_class r = 0;
  for (double c : e.expansion().components()) r += q(c);
  return r;
}

inline Sign sign_of(const mpq_class& v) {
  int s = sgn(v);
  return s > 0 ? Sign::Positive : (s < 0 ? Sign::Negative : Sign::Zero);
}

}  // namespace tessark::testing
