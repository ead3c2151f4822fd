/*
 * Adds, scales and shortens expansions by carrying a running sum q through the components and
 * writing out each nonzero rounding error, so no part of the value is lost. The inputs need at
 * least one component, since the first or last is read unconditionally.
 */
#include "geometry-kernel/exact/eft.hpp"

namespace tessark::eft {

std::size_t sum(std::size_t elen, const double* e, std::size_t flen, const double* f, double* h) {
  double enow = e[0], fnow = f[0];
  std::size_t ei = 0, fi = 0, hi = 0;
  double q;
  // Merge by magnitude: take e's component when it is not larger than f's.
  if ((fnow > enow) == (fnow > -enow)) {
    q = enow;
    // The 0.0 only avoids a read past the end; the index checks keep it from being added.
    enow = ++ei < elen ? e[ei] : 0.0;
  } else {
    q = fnow;
    fnow = ++fi < flen ? f[fi] : 0.0;
  }
  double qnew, hh;
  if (ei < elen && fi < flen) {
    if ((fnow > enow) == (fnow > -enow)) {
      // q is still the smallest component, so the cheaper form's size condition holds; later q is
      // an accumulated sum and needs two_sum.
      fast_two_sum(enow, q, qnew, hh);
      enow = ++ei < elen ? e[ei] : 0.0;
    } else {
      fast_two_sum(fnow, q, qnew, hh);
      fnow = ++fi < flen ? f[fi] : 0.0;
    }
    q = qnew;
    if (hh != 0.0) h[hi++] = hh;
    while (ei < elen && fi < flen) {
      if ((fnow > enow) == (fnow > -enow)) {
        two_sum(q, enow, qnew, hh);
        enow = ++ei < elen ? e[ei] : 0.0;
      } else {
        two_sum(q, fnow, qnew, hh);
        fnow = ++fi < flen ? f[fi] : 0.0;
      }
      q = qnew;
      if (hh != 0.0) h[hi++] = hh;
    }
  }
  while (ei < elen) {
    two_sum(q, enow, qnew, hh);
    enow = ++ei < elen ? e[ei] : 0.0;
    q = qnew;
    if (hh != 0.0) h[hi++] = hh;
  }
  while (fi < flen) {
    two_sum(q, fnow, qnew, hh);
    fnow = ++fi < flen ? f[fi] : 0.0;
    q = qnew;
    if (hh != 0.0) h[hi++] = hh;
  }
  // Adding {1} and {-1} leaves q = 0 and hi = 0, so the single component 0 is written.
  if (q != 0.0 || hi == 0) h[hi++] = q;
  return hi;
}

std::size_t scale(std::size_t elen, const double* e, double b, double* h) {
  double bhi, blo;
  split(b, bhi, blo);
  double q, hh;
  two_product_presplit(e[0], b, bhi, blo, q, hh);
  std::size_t hi = 0;
  if (hh != 0.0) h[hi++] = hh;
  for (std::size_t i = 1; i < elen; ++i) {
    double p1, p0, s, t;
    two_product_presplit(e[i], b, bhi, blo, p1, p0);
    two_sum(q, p0, s, hh);
    if (hh != 0.0) h[hi++] = hh;
    fast_two_sum(p1, s, q, t);
    if (t != 0.0) h[hi++] = t;
  }
  // The first component gives at most one error, each later one two, and q one more: 2 * elen at
  // most.
  if (q != 0.0 || hi == 0) h[hi++] = q;
  return hi;
}

std::size_t compress(std::size_t elen, const double* e, double* h) {
  // Top-down pass: carry the running sum down, parking the sums that stop growing at
  // the top of h; then a bottom-up pass over them.
  std::size_t bottom = elen - 1;
  double q = e[bottom];
  for (std::size_t i = elen - 1; i-- > 0;) {
    double qnew, t;
    fast_two_sum(q, e[i], qnew, t);
    if (t != 0.0) {
      // bottom stays above i, so when h aliases e this overwrites only components already read.
      h[bottom--] = qnew;
      q = t;
    } else {
      q = qnew;
    }
  }
  h[bottom] = q;
  std::size_t top = 0;
  for (std::size_t i = bottom + 1; i < elen; ++i) {
    double qnew, t;
    fast_two_sum(h[i], q, qnew, t);
    // top stays below i, so no parked sum is overwritten before it is read. For {1, 2, 4} nothing
    // is parked and the result is {7}.
    if (t != 0.0) h[top++] = t;
    q = qnew;
  }
  h[top++] = q;
  return top;
}

}  // namespace tessark::eft
