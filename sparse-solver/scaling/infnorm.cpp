/*
 * Derives symmetric scaling factors from the largest absolute value in each row, by repeated
 * sweeps or in a single pass. Only the lower triangle is read, so an off-diagonal entry counts for
 * its row and for its column's row. The square root is there because an entry is multiplied by two
 * factors.
 */
#include "sparse-solver/scaling/infnorm.hpp"

#include <algorithm>
#include <cmath>

#include "sparse-solver/scaling/structure_check.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::infnorm {

namespace {

constexpr int kMaxSweeps = 10;
constexpr double kTolerance = 1e-8;

}  // namespace

std::vector<double> equilibrate(const CscMatrix<double>& a) {
  detail::check_structure(a, "infinity-norm scaling");
  const std::size_t n = a.n;
  std::vector<double> d(n, 1.0);
  std::vector<double> r(n);
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    std::fill(r.begin(), r.end(), 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      // Earlier columns have already left their share of row j in r[j], so the running maximum
      // starts there.
      double m = r[j];
      for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
        const std::size_t i = a.row_idx[k];
        const double p = std::abs(d[j] * (d[i] * a.values[k]));
        if (i != j && p > r[i]) r[i] = p;
        if (p > m) m = p;
      }
      r[j] = m;
    }
    double dev = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(r[i] > 0.0)) continue;  // empty, zero or NaN rows keep their factor
      // For a 1 x 1 matrix holding 16, r is 16 and d becomes 1/4; the next sweep measures 1.
      const double q = d[i] / std::sqrt(r[i]);
      if (std::isfinite(q) && q > 0.0) d[i] = q;
      // Measures the state before this update, so convergence is noticed one sweep later.
      dev = std::max(dev, std::abs(r[i] - 1.0));
    }
    if (dev < kTolerance) break;
  }
  return d;
}

template <class T>
std::vector<double> one_pass(const CscMatrix<T>& a) {
  detail::check_structure(a, "infinity-norm scaling");
  const std::size_t n = a.n;
  std::vector<double> m(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = a.col_ptr[j]; k < a.col_ptr[j + 1]; ++k) {
      const std::size_t i = a.row_idx[k];
      const double v = magnitude(a.values[k]);
      // A NaN fails both comparisons and so never becomes a maximum.
      if (v > m[i]) m[i] = v;
      if (i != j && v > m[j]) m[j] = v;
    }
  }
  std::vector<double> d(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!(m[i] > 0.0)) continue;
    const double q = 1.0 / std::sqrt(m[i]);
    if (std::isfinite(q) && q > 0.0) d[i] = q;
  }
  return d;
}

template std::vector<double> one_pass<double>(const CscMatrix<double>&);
template std::vector<double> one_pass<cplx>(const CscMatrix<cplx>&);

}  // namespace kestrix::infnorm
