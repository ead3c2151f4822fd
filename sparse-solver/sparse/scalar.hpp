#pragma once
// Helpers that let one kernel serve real and complex scalars.
#include <cmath>
#include <complex>

namespace kestrix {

inline bool is_finite(double x) { return std::isfinite(x); }
inline bool is_finite(const std::complex<double>& z) {
  return std::isfinite(z.real()) && std::isfinite(z.imag());
}

}  // namespace kestrix
