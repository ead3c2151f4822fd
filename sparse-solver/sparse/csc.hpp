#pragma once
// CscMatrix: a symmetric matrix of order n stored as its lower triangle (row >= col)
// in compressed-sparse-column form, real or complex. Complex matrices are complex
// symmetric (a_ji = a_ij): nothing is ever conjugated.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/solver_error.hpp"

namespace kestrix {

using quellon::Result;

template <class T>
struct CscMatrix {
  // Column j owns the entry positions col_ptr[j] .. col_ptr[j+1]-1 (n + 1 entries).
  std::vector<std::size_t> col_ptr;
  // Row of each entry: strictly ascending within a column, each at least the column.
  std::vector<std::size_t> row_idx;
  std::vector<T> values;
  std::size_t n = 0;

  std::size_t nnz() const { return row_idx.size(); }

  // Builds the matrix from triplets a(rows[k], cols[k]) += values[k]; repeated
  // positions are summed in input order. Upper-triangle triplets and non-finite
  // values are refused (InvalidInput).
  static Result<CscMatrix, SolverError> from_triplets(std::size_t n,
                                                      std::span<const std::size_t> rows,
                                                      std::span<const std::size_t> cols,
                                                      std::span<const T> values);

  // Checks every invariant above and that every value is finite.
  Result<void, SolverError> validate() const;

  // y = A x with the full symmetric A; x and y must hold n values each.
  void symmetric_matvec(std::span<const T> x, std::span<T> y) const;
};

extern template struct CscMatrix<double>;
extern template struct CscMatrix<std::complex<double>>;

}  // namespace kestrix
