/*
 * Inverts and multiplies small row-major matrices, returning each result in a new vector and
 * leaving the operands unchanged. Operands may be larger than the stated dimensions, in which case
 * only their leading entries are read. The congruence forms its transposed product itself and
 * leaves the second product to multiply.
 */
#include "td/small_dense.hpp"

#include <cmath>
#include <utility>

#include "common/internal_error.hpp"

namespace quellon::td {

std::vector<double> invert(std::span<const double> a, std::size_t n) {
  QUELLON_ASSERT(a.size() >= n * n, "invert(): matrix smaller than n x n");
  std::vector<double> w(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  std::vector<double> inv(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  auto swap_rows = [n](std::vector<double>& m, std::size_t r0, std::size_t r1) {
    for (std::size_t j = 0; j < n; ++j) std::swap(m[r0 * n + j], m[r1 * n + j]);
  };
  // After pass k, columns 0 to k of w are those of the identity, and inv has undergone the same
  // row operations. For rows (0, 2) and (4, 0), the first pass swaps the rows, and inv ends as (0,
  // 0.25) and (0.5, 0).
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t best = k;
    double best_abs = std::fabs(w[k * n + k]);
    for (std::size_t r = k + 1; r < n; ++r) {
      double v = std::fabs(w[r * n + k]);
      if (v > best_abs) {
        best = r;
        best_abs = v;
      }
    }
    if (!(best_abs > 1e-300)) internal_error("singular matrix in invert()");
    if (best != k) {
      swap_rows(w, best, k);
      swap_rows(inv, best, k);
    }
    // Copied first, since the loop overwrites the pivot entry with 1 at j == k and later columns
    // still need the divisor.
    double pivot = w[k * n + k];
    for (std::size_t j = 0; j < n; ++j) {
      w[k * n + j] /= pivot;
      inv[k * n + j] /= pivot;
    }
    for (std::size_t m = 0; m < n; ++m) {
      if (m == k) continue;
      // Held in a copy for the same reason: the update clears this entry at j == k.
      double f = w[m * n + k];
      if (f == 0.0) continue;
      for (std::size_t j = 0; j < n; ++j) {
        w[m * n + j] -= f * w[k * n + j];
        inv[m * n + j] -= f * inv[k * n + j];
      }
    }
  }
  return inv;
}

std::vector<double> multiply(std::span<const double> a, std::span<const double> b, std::size_t m,
                             std::size_t k, std::size_t n) {
  QUELLON_ASSERT(a.size() >= m * k && b.size() >= k * n, "multiply(): operand too small");
  std::vector<double> c(m * n, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    double* ci = c.data() + i * n;
    for (std::size_t l = 0; l < k; ++l) {
      double av = a[i * k + l];
      // Besides saving work, the skip means an infinity or NaN in B does not reach C through a
      // zero of A.
      if (av == 0.0) continue;
      const double* bl = b.data() + l * n;
      for (std::size_t j = 0; j < n; ++j) ci[j] += av * bl[j];
    }
  }
  return c;
}

std::vector<double> congruence(std::span<const double> p, std::span<const double> q, std::size_t n) {
  QUELLON_ASSERT(p.size() >= n * n && q.size() >= n * n, "congruence(): operand too small");
  std::vector<double> t(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      // Stepping k down column i of p applies the transpose without storing it.
      for (std::size_t k = 0; k < n; ++k) s += p[k * n + i] * q[k * n + j];
      t[i * n + j] = s;
    }
  return multiply(t, p, n, n, n);
}

}  // namespace quellon::td
