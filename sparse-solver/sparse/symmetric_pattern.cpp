#include "sparse-solver/sparse/symmetric_pattern.hpp"

#include <fmt/format.h>

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/sort_by_key.hpp"

namespace kestrix::csc {
namespace {

// Consistency the caller promised of the offsets: nondecreasing and inside row_idx.
// Rows are checked against n by the pass that first reads them.
void check_offsets(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                   std::span<const std::uint64_t> row_idx) {
  QUELLON_ASSERT(col_ptr.size() > n, "symmetric pattern: col_ptr shorter than n + 1");
  for (std::uint64_t j = 0; j < n; ++j)
    QUELLON_ASSERT(col_ptr[j] <= col_ptr[j + 1],
                   fmt::format("symmetric pattern: col_ptr decreases at column {}", j));
  QUELLON_ASSERT(col_ptr[n] <= row_idx.size(), "symmetric pattern: col_ptr passes row_idx");
}

void check_row(std::uint64_t r, std::uint64_t n) {
  QUELLON_ASSERT(r < n, fmt::format("symmetric pattern: row {} >= n", r));
}

// Every stored row at or below its column: mirrored rows first (ascending by their
// source column), then the column's own rows in stored order; no sort.
SymmetricPattern lower_triangle_way(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                    std::span<const std::uint64_t> row_idx,
                                    const std::vector<std::uint64_t>& mirror) {
  SymmetricPattern out;
  out.n = n;
  out.colptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j)
    out.colptr[j + 1] = out.colptr[j] + mirror[j] + (col_ptr[j + 1] - col_ptr[j]);
  out.rowidx.assign(out.colptr[n], 0);
  std::vector<std::uint64_t> pos(out.colptr.begin(), out.colptr.end() - 1);
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t dst = out.colptr[j] + mirror[j];
    for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      const std::uint64_t r = row_idx[p];
      out.rowidx[dst++] = r;
      if (r != j) out.rowidx[pos[r]++] = j;
    }
  }
  return out;
}

// Some stored row lies above its column: scatter both halves, then sort each column.
SymmetricPattern general_way(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                             std::span<const std::uint64_t> row_idx) {
  SymmetricPattern out;
  out.n = n;
  out.colptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    out.colptr[j + 1] += col_ptr[j + 1] - col_ptr[j];
    for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      check_row(row_idx[p], n);
      if (row_idx[p] != j) out.colptr[row_idx[p] + 1] += 1;
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) out.colptr[j + 1] += out.colptr[j];
  out.rowidx.assign(out.colptr[n], 0);
  std::vector<std::uint64_t> pos(out.colptr.begin(), out.colptr.end() - 1);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      const std::uint64_t r = row_idx[p];
      out.rowidx[pos[j]++] = r;
      if (r != j) out.rowidx[pos[r]++] = j;
    }
  }
  for (std::uint64_t j = 0; j < n; ++j)
    detail::sort_ascending(std::span<std::uint64_t>(out.rowidx.data() + out.colptr[j],
                                                    out.colptr[j + 1] - out.colptr[j]));
  return out;
}

}  // namespace

SymmetricPattern symmetric_pattern(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                   std::span<const std::uint64_t> row_idx) {
  check_offsets(n, col_ptr, row_idx);
  std::vector<std::uint64_t> mirror(n, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) {
      const std::uint64_t r = row_idx[p];
      check_row(r, n);
      if (r < j) return general_way(n, col_ptr, row_idx);
      if (r > j) ++mirror[r];
    }
  }
  return lower_triangle_way(n, col_ptr, row_idx, mirror);
}

}  // namespace kestrix::csc
