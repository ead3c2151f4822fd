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

[[noreturn, gnu::cold, gnu::noinline]] void row_out_of_range(std::uint64_t r) {
  quellon::internal_error(fmt::format("symmetric pattern: row {} >= n", r));
}

// Output offsets from the entries every column gets from other columns (`slot` on
// entry) plus its own stored entries; `slot` is left holding every column's first
// output position.
SymmetricPattern with_offsets(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                              std::vector<std::uint64_t>& slot) {
  SymmetricPattern out;
  out.n = n;
  out.colptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    out.colptr[j + 1] = out.colptr[j] + slot[j] + (col_ptr[j + 1] - col_ptr[j]);
    slot[j] = out.colptr[j];
  }
  out.rowidx.assign(out.colptr[n], 0);
  return out;
}

// Every stored entry (r, j) goes to column j and, off the diagonal, its mirror to
// column r, columns in increasing order. A column's entries from earlier columns are
// therefore all in place when its own turn comes, so they precede its own rows.
void scatter(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
             std::span<const std::uint64_t> row_idx, std::vector<std::uint64_t>& slot,
             std::vector<std::uint64_t>& rowidx) {
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = col_ptr[j], end = col_ptr[j + 1]; p < end; ++p) {
      const std::uint64_t r = row_idx[p];
      rowidx[slot[j]++] = r;
      if (r != j) rowidx[slot[r]++] = j;
    }
  }
}

// Every stored row at or below its column (`mirror` counts the entries each column
// gets from earlier ones): mirrored rows first, ascending by their source column,
// then the column's own rows in stored order; no sort.
SymmetricPattern lower_triangle_way(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                    std::span<const std::uint64_t> row_idx,
                                    std::vector<std::uint64_t>& mirror) {
  SymmetricPattern out = with_offsets(n, col_ptr, mirror);
  scatter(n, col_ptr, row_idx, mirror, out.rowidx);
  return out;
}

// Some stored row lies above its column: scatter both halves, then sort each column.
SymmetricPattern general_way(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                             std::span<const std::uint64_t> row_idx) {
  std::vector<std::uint64_t> slot(n, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = col_ptr[j], end = col_ptr[j + 1]; p < end; ++p) {
      const std::uint64_t r = row_idx[p];
      if (r >= n) row_out_of_range(r);
      if (r != j) ++slot[r];
    }
  }
  SymmetricPattern out = with_offsets(n, col_ptr, slot);
  scatter(n, col_ptr, row_idx, slot, out.rowidx);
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
    for (std::uint64_t p = col_ptr[j], end = col_ptr[j + 1]; p < end; ++p) {
      const std::uint64_t r = row_idx[p];
      if (r >= n) row_out_of_range(r);
      if (r < j) return general_way(n, col_ptr, row_idx);
      if (r > j) ++mirror[r];
    }
  }
  return lower_triangle_way(n, col_ptr, row_idx, mirror);
}

}  // namespace kestrix::csc
