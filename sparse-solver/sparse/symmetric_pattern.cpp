#include "sparse-solver/sparse/symmetric_pattern.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>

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

// Per column, the entries it gets as mirrors of other columns' stored rows; every
// row is checked against n.
std::vector<std::uint64_t> mirror_counts(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                         std::span<const std::uint64_t> row_idx) {
  std::vector<std::uint64_t> slot(n, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = col_ptr[j], end = col_ptr[j + 1]; p < end; ++p) {
      const std::uint64_t r = row_idx[p];
      if (r >= n) row_out_of_range(r);
      if (r != j) ++slot[r];
    }
  }
  return slot;
}

// Output offsets from the entries every column gets from other columns (`slot` on
// entry) plus its own stored entries; `slot` is left holding every column's first
// output position. The row list is left to the caller.
SymmetricPattern with_offsets(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                              std::vector<std::uint64_t>& slot) {
  SymmetricPattern out;
  out.n = n;
  out.colptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    out.colptr[j + 1] = out.colptr[j] + slot[j] + (col_ptr[j + 1] - col_ptr[j]);
    slot[j] = out.colptr[j];
  }
  return out;
}

// Every stored entry (r, j) goes to column j and, off the diagonal, its mirror to
// column r, columns in increasing order. A column's entries from earlier columns are
// therefore all in place when its own turn comes, so they precede its own rows.
template <class Row>
void scatter(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
             std::span<const std::uint64_t> row_idx, std::uint64_t* slot, Row* rowidx) {
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = col_ptr[j], end = col_ptr[j + 1]; p < end; ++p) {
      const std::uint64_t r = row_idx[p];
      rowidx[slot[j]++] = static_cast<Row>(r);
      if (r != j) rowidx[slot[r]++] = static_cast<Row>(j);
    }
  }
}

// Mean column length from which the lower-triangle way scatters into a 32-bit list
// and copies it over in order: with long columns the scattered writes dominate, and
// they touch half the memory; on short ones the extra copy costs more than it saves.
constexpr std::uint64_t kNarrowScatterLength = 12;

// Every stored row at or below its column: mirrored rows first, ascending by their
// source column, then the column's own rows in stored order; no sort. `out` comes
// with colptr[j + 1] holding the entries column j gets from earlier columns; it is
// turned into column j's first position, which serves as its cursor and ends as its
// end, that is column j + 1's first position: no separate cursor list.
void lower_triangle_way(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                        std::span<const std::uint64_t> row_idx, SymmetricPattern& out) {
  std::uint64_t* const next = out.colptr.data() + 1;
  std::uint64_t total = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t len = next[j] + (col_ptr[j + 1] - col_ptr[j]);
    next[j] = total;
    total += len;
  }
  if (total >= kNarrowScatterLength * n && n < std::numeric_limits<std::uint32_t>::max()) {
    const auto rows = std::make_unique_for_overwrite<std::uint32_t[]>(total);
    scatter(n, col_ptr, row_idx, next, rows.get());
    out.rowidx.assign(rows.get(), rows.get() + total);
    return;
  }
  out.rowidx.assign(total, 0);
  scatter(n, col_ptr, row_idx, next, out.rowidx.data());
}

// Some stored row lies above its column: scatter both halves, then sort each column.
SymmetricPattern general_way(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                             std::span<const std::uint64_t> row_idx) {
  std::vector<std::uint64_t> slot = mirror_counts(n, col_ptr, row_idx);
  SymmetricPattern out = with_offsets(n, col_ptr, slot);
  out.rowidx.assign(out.colptr[n], 0);
  scatter(n, col_ptr, row_idx, slot.data(), out.rowidx.data());
  for (std::uint64_t j = 0; j < n; ++j)
    detail::sort_ascending(std::span<std::uint64_t>(out.rowidx.data() + out.colptr[j],
                                                    out.colptr[j + 1] - out.colptr[j]));
  return out;
}

}  // namespace

SymmetricPattern symmetric_pattern(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                   std::span<const std::uint64_t> row_idx) {
  check_offsets(n, col_ptr, row_idx);
  SymmetricPattern out;
  out.n = n;
  out.colptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t p = col_ptr[j], end = col_ptr[j + 1]; p < end; ++p) {
      const std::uint64_t r = row_idx[p];
      if (r >= n) row_out_of_range(r);
      if (r < j) return general_way(n, col_ptr, row_idx);
      if (r > j) ++out.colptr[r + 1];
    }
  }
  lower_triangle_way(n, col_ptr, row_idx, out);
  return out;
}

std::vector<std::uint64_t> symmetric_offsets(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                             std::span<const std::uint64_t> row_idx) {
  check_offsets(n, col_ptr, row_idx);
  std::vector<std::uint64_t> slot = mirror_counts(n, col_ptr, row_idx);
  return with_offsets(n, col_ptr, slot).colptr;
}

}  // namespace kestrix::csc
