#pragma once
// The input matrix's lower-triangle pattern renumbered into elimination order, with
// the slot that every input value takes there. Built once per analysis; every
// factorisation of the pattern then scatters its (scaled) values with one indexed
// copy per entry.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sparse-solver/index.hpp"

namespace kestrix {

struct InputProgram {
  // Slots of elimination column c: col_ptr[c] .. col_ptr[c+1]-1, rows strictly ascending,
  // every row >= its column.
  std::vector<std::uint64_t> col_ptr;
  std::vector<std::uint32_t> rows;
  // destination[k]: the slot of the k-th input value (input CSC order).
  std::vector<std::uint64_t> destination;
  Index n = 0;

  // From the input's lower-triangle pattern and q = the elimination index of every
  // input index. The entry (r, c) lands in column min(q[r], q[c]), row max(q[r], q[c]).
  static InputProgram build(Index n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                            std::span<const Index> q);
};

// Bytes the program's lists reserve (8 per 64-bit and 4 per 32-bit entry, by capacity),
// for the analysis's storage count once the program is built.
std::uint64_t storage_bytes(const InputProgram& program);

// Values in program order: out[destination[k]] = s_r s_c a_k (a_k without a scaling).
template <class T>
std::vector<T> permute_input(const InputProgram& program, std::span<const std::size_t> col_ptr,
                             std::span<const std::size_t> row_idx, std::span<const T> values,
                             std::optional<std::span<const double>> scaling);

extern template std::vector<double> permute_input<double>(const InputProgram&, std::span<const std::size_t>,
                                                          std::span<const std::size_t>, std::span<const double>,
                                                          std::optional<std::span<const double>>);
extern template std::vector<std::complex<double>> permute_input<std::complex<double>>(
    const InputProgram&, std::span<const std::size_t>, std::span<const std::size_t>,
    std::span<const std::complex<double>>, std::optional<std::span<const double>>);

}  // namespace kestrix
