#pragma once
// The normwise backward error of a computed solution, the measure a direct solver is
// judged by (tests and benchmarks).
#include <algorithm>
#include <cmath>
#include <vector>

#include "sparse-solver/sparse/csc.hpp"

namespace kestrix::testing {

// ||A x - b||_inf / (||A||_inf ||x||_inf + ||b||_inf) for the full symmetric A.
template <class T>
double backward_error(const CscMatrix<T>& a, const std::vector<T>& x, const std::vector<T>& b) {
  std::vector<T> ax(a.n);
  a.symmetric_matvec(x, ax);
  std::vector<double> row(a.n, 0.0);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t k = a.col_ptr[c]; k < a.col_ptr[c + 1]; ++k) {
      row[a.row_idx[k]] += std::abs(a.values[k]);
      if (a.row_idx[k] != c) row[c] += std::abs(a.values[k]);
    }
  double r = 0, an = 0, xn = 0, bn = 0;
  for (std::size_t i = 0; i < a.n; ++i) {
    r = std::max(r, std::abs(ax[i] - b[i]));
    an = std::max(an, row[i]);
    xn = std::max(xn, std::abs(x[i]));
    bn = std::max(bn, std::abs(b[i]));
  }
  return r / (an * xn + bn);
}

}  // namespace kestrix::testing
