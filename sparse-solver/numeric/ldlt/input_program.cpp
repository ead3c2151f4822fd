/*
 * Turns a lower-triangle pattern into a list of slots in elimination order and can copy a matrix's
 * values into that order. The build is a counting sort: it counts the entries of each target
 * column, sums the counts into column starts, drops the entries into their column's range and then
 * sorts each range by row. The source index kept beside each row lets values be placed later
 * without the permutation.
 */
#include "sparse-solver/numeric/ldlt/input_program.hpp"

#include <algorithm>
#include <utility>

#include "common/internal_error.hpp"
#include "sparse-solver/log.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix {

std::uint64_t storage_bytes(const InputProgram& program) {
  return 8 * (program.col_ptr.capacity() + program.source.capacity()) + 4 * program.rows.capacity();
}

InputProgram InputProgram::build(Index n, std::span<const std::size_t> col_ptr, std::span<const std::size_t> row_idx,
                                 std::span<const Index> q) {
  log::DebugTimer timer("ldlt: input program");
  QUELLON_ASSERT(col_ptr.size() == n + 1 && q.size() == n && col_ptr[n] == row_idx.size(),
                 "input program: pattern and permutation disagree");
  // Rows are narrowed to 32 bits when the buckets are filled, so a larger n would cut indices
  // short.
  QUELLON_ASSERT(n < (Index{1} << 32), "input program: n must be below 2^32");
  const std::size_t nnz = row_idx.size();
  InputProgram p;
  p.n = n;
  p.col_ptr.assign(n + 1, 0);
  // Gives (column, row) in elimination order: with q = {2, 0, 1} the entry (1, 0) has q values 0
  // and 2 and lands in column 0, row 2. The references that minmax returns stay valid because they
  // point into q's storage.
  auto ends = [&](std::size_t c, std::size_t k) {
    const std::size_t r = row_idx[k];
    QUELLON_ASSERT(r < n && q[r] < n && q[c] < n, "input program: index outside the matrix");
    return std::minmax(q[r], q[c]);
  };
  // Counts go one place up, at column + 1, so that the running sum below leaves each column's
  // start at its own index.
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t k = col_ptr[c]; k < col_ptr[c + 1]; ++k) ++p.col_ptr[ends(c, k).first + 1];
  for (std::size_t i = 1; i <= n; ++i) p.col_ptr[i] += p.col_ptr[i - 1];
  std::vector<std::pair<std::uint32_t, std::uint64_t>> bucket(nnz);  // (row, source entry)
  std::vector<std::uint64_t> next(p.col_ptr.begin(), p.col_ptr.end() - 1);
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t k = col_ptr[c]; k < col_ptr[c + 1]; ++k) {
      const auto [t, u] = ends(c, k);
      bucket[next[t]++] = {static_cast<std::uint32_t>(u), k};
    }
  p.rows.resize(nnz);
  p.source.resize(nnz);
  for (std::size_t c = 0; c < n; ++c) {
    const auto b = bucket.begin() + static_cast<std::ptrdiff_t>(p.col_ptr[c]);
    const auto e = bucket.begin() + static_cast<std::ptrdiff_t>(p.col_ptr[c + 1]);
    std::sort(b, e, [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t j = p.col_ptr[c]; j < p.col_ptr[c + 1]; ++j) {
      // Rows must rise strictly. An input holding both (r, c) and (c, r) fails here too, as both
      // map to one slot.
      QUELLON_ASSERT(j == p.col_ptr[c] || p.rows[j - 1] < bucket[j].first, "input program: repeated entry");
      p.rows[j] = bucket[j].first;
      p.source[j] = bucket[j].second;
    }
  }
  timer.finish();
  return p;
}

template <class T>
std::vector<T> permute_input(const InputProgram& program, std::span<const std::size_t> col_ptr,
                             std::span<const std::size_t> row_idx, std::span<const T> values,
                             std::optional<std::span<const double>> scaling) {
  const std::size_t nnz = values.size();
  QUELLON_ASSERT(nnz == program.source.size() && row_idx.size() == nnz && col_ptr.size() == program.n + 1,
                 "permute input: matrix and input program disagree");
  std::vector<T> out(nnz, T(0));
  if (!scaling) {
    for (std::size_t j = 0; j < nnz; ++j) out[j] = values[program.source[j]];
    return out;
  }
  const std::span<const double> s = *scaling;
  QUELLON_ASSERT(s.size() == program.n, "permute input: scaling of the wrong length");
  // The scaling goes by input index here, so the loop walks the input and needs the inverse of
  // source: {2, 0, 1} gives slot {1, 2, 0}.
  std::vector<std::uint64_t> slot(nnz);
  for (std::size_t j = 0; j < nnz; ++j) slot[program.source[j]] = j;
  for (std::size_t c = 0; c < program.n; ++c)
    for (std::size_t k = col_ptr[c]; k < col_ptr[c + 1]; ++k) out[slot[k]] = (s[row_idx[k]] * s[c]) * values[k];
  return out;
}

template std::vector<double> permute_input<double>(const InputProgram&, std::span<const std::size_t>,
                                                   std::span<const std::size_t>, std::span<const double>,
                                                   std::optional<std::span<const double>>);
template std::vector<cplx> permute_input<cplx>(const InputProgram&, std::span<const std::size_t>,
                                               std::span<const std::size_t>, std::span<const cplx>,
                                               std::optional<std::span<const double>>);

}  // namespace kestrix
