#pragma once
// Model systems for the numeric tests: tridiag(-1, 2, -1), the 5-point and 7-point
// Laplacians (Helmholtz operators with a shift, complex for a lossy medium) and random
// sparse symmetric matrices, as lower-triangle CSC matrices.
#include <complex>
#include <random>
#include <vector>

#include "sparse-solver/sparse/csc.hpp"
#include "sparse-solver/tests/support/dense_reference.hpp"

namespace kestrix::testing {

template <class T>
CscMatrix<T> from_lower_triplets(std::size_t n, const std::vector<std::size_t>& r, const std::vector<std::size_t>& c,
                                 const std::vector<T>& v) {
  auto m = CscMatrix<T>::from_triplets(n, r, c, v);
  if (!m.ok()) throw std::runtime_error("test matrix: " + to_text(m.error()));
  return std::move(m).value();
}

// The grid Laplacian on nx x ny x nz points (x fastest) minus `shift` on the diagonal.
template <class T>
CscMatrix<T> grid_laplacian(std::size_t nx, std::size_t ny, std::size_t nz, T shift) {
  std::vector<std::size_t> r, c;
  std::vector<T> v;
  const std::size_t dims = 1 + (ny > 1) + (nz > 1);
  for (std::size_t z = 0; z < nz; ++z)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x) {
        const std::size_t j = x + nx * (y + ny * z);
        r.push_back(j), c.push_back(j), v.push_back(T(2.0 * dims) - shift);
        if (x + 1 < nx) r.push_back(j + 1), c.push_back(j), v.push_back(T(-1));
        if (y + 1 < ny) r.push_back(j + nx), c.push_back(j), v.push_back(T(-1));
        if (z + 1 < nz) r.push_back(j + nx * ny), c.push_back(j), v.push_back(T(-1));
      }
  return from_lower_triplets(nx * ny * nz, r, c, v);
}

// A random symmetric matrix with about `per_col` off-diagonal entries per column and a
// diagonal scaled by `diag` (small values force 2x2 pivots).
template <class T>
CscMatrix<T> random_sparse(std::mt19937_64& rng, std::size_t n, std::size_t per_col, double diag) {
  std::vector<std::size_t> r, c;
  std::vector<T> v;
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  for (std::size_t j = 0; j < n; ++j) {
    r.push_back(j), c.push_back(j), v.push_back(random_scalar<T>(rng) * diag);
    for (std::size_t e = 0; e < per_col; ++e) {
      std::size_t i = pick(rng);
      if (i == j) continue;
      r.push_back(std::max(i, j)), c.push_back(std::min(i, j)), v.push_back(random_scalar<T>(rng));
    }
  }
  return from_lower_triplets(n, r, c, v);
}

}  // namespace kestrix::testing
