#pragma once
// Independent truth for the exact layer's tests: GMP rationals.
#include <gmpxx.h>
#include <mpfr.h>

#include <array>
#include <cmath>
#include <optional>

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

// The double nearest to a rational, ties to even, with the double format's range
// (subnormals and overflow included), by MPFR.
inline double mpfr_nearest(const mpq_class& v) {
  mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
  mpfr_set_emin(-1073);
  mpfr_set_emax(1024);
  mpfr_t x;
  mpfr_init2(x, 53);
  int inex = mpfr_set_q(x, v.get_mpq_t(), MPFR_RNDN);
  inex = mpfr_subnormalize(x, inex, MPFR_RNDN);
  double d = mpfr_get_d(x, MPFR_RNDN);
  mpfr_clear(x);
  mpfr_set_emin(emin);
  mpfr_set_emax(emax);
  return d + 0.0;
}

}  // namespace tessark::testing
