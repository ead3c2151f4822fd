#pragma once
// y = A x for the symmetric A of a lower-triangle CscMatrix, spread over the current
// pool. The strictly lower part is kept a second time row by row, so every y[i] is
// one sum over row i in ascending column order: the order of the serial
// CscMatrix::symmetric_matvec, so both give the same bits at any thread count.
// A sweep's matrices share one pattern: the row copy is planned once and refilled.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "sparse-solver/sparse/csc.hpp"

namespace kestrix {

template <class T>
struct SymmetricProduct {
  const CscMatrix<T>* lower = nullptr;  // the matrix of the last refresh; must outlive its use
  // The pattern planned for.
  std::vector<std::size_t> col_ptr, row_idx;
  // Row i's strictly lower entries (its columns j < i, ascending) at row_ptr[i] ..;
  // source[q] is entry q's position in the matrix.
  std::vector<std::size_t> row_ptr;
  std::vector<std::uint32_t> cols, source;
  std::vector<T> values;

  // Takes `a` (whose order and entry count must fit 32 bits) as the matrix to apply,
  // planning the row copy anew only when its pattern differs from the last one.
  void refresh(const CscMatrix<T>& a);

  // x and y hold n values each and do not overlap.
  void apply(std::span<const T> x, std::span<T> y) const;

  // y[k] = A x[k] for every k, the matrix read once for two vectors; each y[k] has the
  // bits of a product on its own.
  void apply(std::span<const std::span<const T>> x, std::span<const std::span<T>> y) const;
};

extern template struct SymmetricProduct<double>;
extern template struct SymmetricProduct<std::complex<double>>;

}  // namespace kestrix
