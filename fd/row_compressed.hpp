#pragma once
// A square sparse pattern compressed by rows from triplets (repeated positions share
// one slot), for the many products of the eigenmode iteration and the reduced-model
// sweep. Several value arrays over the same triplets compress onto one pattern.
#include <complex>
#include <cstddef>
#include <span>
#include <stop_token>
#include <vector>

namespace quellon::fd {

struct RowCompressed {
  std::size_t n = 0;
  std::vector<std::size_t> row_ptr;  // n + 1
  std::vector<std::size_t> cols;     // ascending within a row
  std::vector<std::size_t> slot;     // per input triplet, its slot in `cols`

  // The pattern of the triplets (rows and columns below n). A stop request seen between
  // blocks of triplets or rows leaves it incomplete: the caller that asked drops it.
  static RowCompressed create(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                              const std::stop_token& stop = {});

  std::size_t nnz() const { return cols.size(); }
  // Triplet values summed into their slots.
  std::vector<std::complex<double>> compress(std::span<const std::complex<double>> triplet_values) const;
  // y = A x for the compressed values of A, rows in parallel on the shared pool.
  void multiply(std::span<const std::complex<double>> values, std::span<const std::complex<double>> x,
                std::span<std::complex<double>> y) const;
  // The same for a real x.
  void multiply(std::span<const std::complex<double>> values, std::span<const double> x,
                std::span<std::complex<double>> y) const;
};

}  // namespace quellon::fd
