#pragma once
// Helpers that let one kernel serve real and complex scalars. Complex arithmetic in
// the solver is complex symmetric: nothing here conjugates unless its name says so.
#include <cmath>
#include <complex>
#include <cstddef>
#include <type_traits>

namespace kestrix {

using cplx = std::complex<double>;

template <class T>
inline constexpr bool is_complex_v = std::is_same_v<T, cplx>;

inline bool is_finite(double x) { return std::isfinite(x); }
inline bool is_finite(const cplx& z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// Squared magnitude, for scans that take one square root at the end.
inline double abs2(double x) { return x * x; }
inline double abs2(const cplx& z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Magnitude: |x|, or the overflow-safe hypotenuse of the two parts.
inline double magnitude(double x) { return std::fabs(x); }
inline double magnitude(const cplx& z) { return std::hypot(z.real(), z.imag()); }

inline double real_part(double x) { return x; }
inline double real_part(const cplx& z) { return z.real(); }

inline bool is_zero(double x) { return x == 0.0; }
inline bool is_zero(const cplx& z) { return z.real() == 0.0 && z.imag() == 0.0; }

// Plain product without the library's inf/NaN recovery, which costs a call per
// multiply at -O2; hot loops use it.
inline double mul(double a, double b) { return a * b; }
inline cplx mul(const cplx& a, const cplx& b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// 1/a; for complex conj(a)/(re^2 + im^2).
inline double reciprocal(double a) { return 1.0 / a; }
inline cplx reciprocal(const cplx& a) {
  const double s = abs2(a);
  return {a.real() / s, -a.imag() / s};
}

}  // namespace kestrix
