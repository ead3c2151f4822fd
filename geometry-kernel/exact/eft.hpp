#pragma once
// Error-free transformations of doubles and the two expansion kernels built on them
// (fast expansion sum and scale-expansion, both with zero elimination). An expansion is
// a list of nonoverlapping doubles in increasing magnitude whose exact sum is its value.
// Everything here relies on round-to-nearest IEEE arithmetic without contraction.
#include <cstddef>

namespace tessark::eft {

// x + y = a + b exactly, x = fl(a + b).
inline void two_sum(double a, double b, double& x, double& y) {
  x = a + b;
  double bv = x - a;
  double av = x - bv;
  y = (a - av) + (b - bv);
}

// The same when |a| >= |b| (or a is zero).
inline void fast_two_sum(double a, double b, double& x, double& y) {
  x = a + b;
  y = b - (x - a);
}

// x + y = a - b exactly.
inline void two_diff(double a, double b, double& x, double& y) {
  x = a - b;
  double bv = a - x;
  double av = x + bv;
  y = (a - av) + (bv - b);
}

// The rounding error of x = fl(a - b).
inline double two_diff_tail(double a, double b, double x) {
  double bv = a - x;
  double av = x + bv;
  return (a - av) + (bv - b);
}

// Dekker's split into two halves of at most 26 significant bits each.
inline void split(double a, double& hi, double& lo) {
  double c = 134217729.0 * a;  // 2^27 + 1
  hi = c - (c - a);
  lo = a - hi;
}

// x + y = a * b exactly, x = fl(a * b).
inline void two_product(double a, double b, double& x, double& y) {
  x = a * b;
  double ahi, alo, bhi, blo;
  split(a, ahi, alo);
  split(b, bhi, blo);
  double err1 = x - ahi * bhi;
  double err2 = err1 - alo * bhi;
  double err3 = err2 - ahi * blo;
  y = alo * blo - err3;
}

// The same with b already split.
inline void two_product_presplit(double a, double b, double bhi, double blo, double& x, double& y) {
  x = a * b;
  double ahi, alo;
  split(a, ahi, alo);
  double err1 = x - ahi * bhi;
  double err2 = err1 - alo * bhi;
  double err3 = err2 - ahi * blo;
  y = alo * blo - err3;
}

// (a1 + a0) - (b1 + b0) as four components x[0..3] (zeros not eliminated).
inline void two_two_diff(double a1, double a0, double b1, double b0, double* x) {
  double i, j, k, l, m, n;
  two_diff(a0, b0, i, x[0]);
  two_sum(a1, i, j, k);
  two_diff(k, b1, l, x[1]);
  two_sum(j, l, m, n);
  x[2] = n;
  x[3] = m;
}

// (a1 + a0) + (b1 + b0) as four components x[0..3] (zeros not eliminated).
inline void two_two_sum(double a1, double a0, double b1, double b0, double* x) {
  double i, j, k, l, m, n;
  two_sum(a0, b0, i, x[0]);
  two_sum(a1, i, j, k);
  two_sum(k, b1, l, x[1]);
  two_sum(j, l, m, n);
  x[2] = n;
  x[3] = m;
}

// a * a + b * b exactly as four components.
inline void square_sum(double a, double b, double* x) {
  double p1, p0, q1, q0;
  two_product(a, a, p1, p0);
  two_product(b, b, q1, q0);
  two_two_sum(p1, p0, q1, q0, x);
}

// a * b - c * d exactly as four components.
inline void product_diff(double a, double b, double c, double d, double* x) {
  double p1, p0, q1, q0;
  two_product(a, b, p1, p0);
  two_product(c, d, q1, q0);
  two_two_diff(p1, p0, q1, q0, x);
}

// h = e + f with zero elimination; returns the length of h (at least 1: a total
// cancellation gives the single component 0). h must hold elen + flen doubles and
// must not alias e or f.
std::size_t sum(std::size_t elen, const double* e, std::size_t flen, const double* f, double* h);

// h = e * b with zero elimination; returns the length of h (at least 1). h must hold
// 2 * elen doubles and must not alias e.
std::size_t scale(std::size_t elen, const double* e, double b, double* h);

// h = e with as few components as the value needs (nonoverlapping, increasing); returns
// the length of h (at least 1). h must hold elen doubles and may alias e.
std::size_t compress(std::size_t elen, const double* e, double* h);

// The components added in order from the smallest: a double close to the value.
inline double estimate(std::size_t elen, const double* e) {
  double q = e[0];
  for (std::size_t i = 1; i < elen; ++i) q += e[i];
  return q;
}

}  // namespace tessark::eft
