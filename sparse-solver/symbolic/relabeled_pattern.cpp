#include "sparse-solver/symbolic/relabeled_pattern.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/permuted_columns.hpp"
#include "sparse-solver/ordering/sort_by_key.hpp"

namespace kestrix::relabeled_pattern {

// One pass over the final columns c in increasing order. Column c's rows above the
// diagonal are the columns before it that hold c below theirs, appended by those
// columns in increasing order, so they are all in place and ascending when c's turn
// comes; then come its diagonal entries (its length less the rows above and below),
// then its rows below, renumbered and sorted. The candidate columns are read in the
// postorder's order, which keeps subtrees together.
PermutedPattern from_lower_rows(std::span<const std::uint64_t> colptr, std::span<const std::uint64_t> iperm,
                                const CandidateLowerRows& lower, const std::uint32_t* where,
                                std::vector<std::uint64_t> storage) {
  QUELLON_ASSERT(!colptr.empty(), "relabeled pattern: no column offsets");
  const std::uint64_t n = colptr.size() - 1;
  QUELLON_ASSERT(iperm.size() == n && lower.ptr.size() == n + 1, "relabeled pattern: sizes differ from n");
  PermutedPattern out;
  out.n = n;
  out.colptr.resize(n + 1);
  detail::permuted_offsets(n, colptr.data(), iperm.data(), out.colptr.data());
  const std::uint64_t total = out.colptr[n];
  QUELLON_ASSERT(total < std::numeric_limits<std::uint32_t>::max(), "relabeled pattern: entries exceed 32 bits");
  // Every entry is written below, so storage of the right length is taken as it is.
  if (storage.size() != total) storage.assign(total, 0);
  out.rowidx = std::move(storage);
  std::uint64_t* const rows = out.rowidx.data();
  const auto post = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  const auto next = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    post[where[j]] = static_cast<std::uint32_t>(j);
    next[j] = static_cast<std::uint32_t>(out.colptr[j]);
  }
  const std::uint32_t* const below = lower.rows.get();
  for (std::uint64_t c = 0; c < n; ++c) {
    const std::uint32_t k = post[c];
    const std::uint32_t b = lower.begin(k), e = lower.ptr[k + 1];
    const std::uint64_t end = out.colptr[c + 1];
    const std::uint64_t tail = end - (e - b);
    QUELLON_ASSERT(next[c] <= tail && tail <= end, "relabeled pattern: column lengths disagree");
    std::uint64_t* dst = rows + tail;
    for (std::uint32_t q = b; q < e; ++q) {
      const std::uint32_t t = where[below[q]];
      QUELLON_ASSERT(t > c, "relabeled pattern: a row below the diagonal moved above it");
      rows[next[t]++] = c;
      *dst++ = t;
    }
    std::fill(rows + next[c], rows + tail, c);
    detail::sort_ascending(std::span<std::uint64_t>(rows + tail, e - b));
  }
  return out;
}

PermutedPattern from_whole_columns(const CandidateLowerRows& lower, const std::uint32_t* where) {
  QUELLON_ASSERT(lower.whole && !lower.ptr.empty(), "relabeled pattern: columns not kept whole");
  const std::uint64_t n = lower.ptr.size() - 1;
  PermutedPattern out;
  out.n = n;
  out.colptr.resize(n + 1);
  detail::permuted_offsets(n, lower.ptr.data(), where, out.colptr.data());
  out.rowidx.resize(out.colptr[n]);
  const std::uint32_t* const rows = lower.rows.get();
  // Candidate columns in storage order, each to its final place. The postorder keeps
  // rows on their side of the diagonal, so the rows at or above it and those below are
  // sorted apart.
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t c = where[k];
    std::uint64_t* const first = out.rowidx.data() + out.colptr[c];
    std::uint64_t* dst = first;
    std::uint64_t* mid = first;  // past the last row at or above the diagonal
    for (std::uint32_t q = lower.ptr[k], e = lower.ptr[k + 1]; q < e; ++q) {
      const std::uint32_t r = rows[q];
      *dst++ = where[r];
      if (r <= k) mid = dst;
    }
    detail::sort_ascending(std::span<std::uint64_t>(first, mid));
    detail::sort_ascending(std::span<std::uint64_t>(mid, dst));
    QUELLON_ASSERT(mid == first || mid[-1] <= c, "relabeled pattern: a row above the diagonal moved below it");
    QUELLON_ASSERT(mid == dst || *mid > c, "relabeled pattern: a row below the diagonal moved above it");
  }
  return out;
}

}  // namespace kestrix::relabeled_pattern
