#pragma once
// The input matrix's lower-triangle pattern renumbered into elimination order, with
// the input entry that every slot takes. Built once per analysis; every factorisation
// of the pattern then reads its (scaled) values through it, with no permuted copy.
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
  // source[j]: the input entry (input CSC order) that slot j takes.
  std::vector<std::uint64_t> source;
  Index n = 0;

  // From the input's lower-triangle pattern and q = the elimination index of every
  // input index. The entry (r, c) lands in column min(q[r], q[c]), row max(q[r], q[c]).
  static InputProgram build(Index n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                            std::span<const Index> q);
};

// Bytes the program's lists reserve (8 per 64-bit and 4 per 32-bit entry, by capacity),
// for the analysis's storage count once the program is built.
std::uint64_t storage_bytes(const InputProgram& program);

// The values a factorisation assembles, slot by slot in program order: a list already
// in that order, or the input's own values through the program's source map, scaled
// on the fly by (s_r s_c) with the scaling given per elimination index.
template <class T>
struct ProgramValues {
  std::span<const T> values;
  std::span<const std::uint64_t> source;  // empty: `values` are in program order
  std::span<const double> scaling;        // per elimination index; empty: none

  ProgramValues(std::span<const T> in_order) : values(in_order) {}
  ProgramValues(const std::vector<T>& in_order) : values(in_order) {}
  ProgramValues(std::span<const T> input, std::span<const std::uint64_t> src, std::span<const double> s)
      : values(input), source(src), scaling(s) {}

  std::size_t size() const { return source.empty() ? values.size() : source.size(); }
  // Slot j of elimination column `col`, row `row`.
  T at(std::size_t j, std::uint64_t row, std::uint64_t col) const {
    const T v = source.empty() ? values[j] : values[source[j]];
    return scaling.empty() ? v : (scaling[row] * scaling[col]) * v;
  }
};

// Values in program order: out[j] = s_r s_c a_source[j] (a without a scaling).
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
