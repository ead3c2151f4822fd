#include "sparse-solver/ordering/amd.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <limits>
#include <memory>

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/permuted_columns.hpp"
#include "sparse-solver/ordering/sort_by_key.hpp"

namespace kestrix::amd {
namespace {

// Mean column length above which sorting costs more than transposing.
constexpr Index kTransposeFromLength = 3;
// Mean column length from which the transposition goes through a 32-bit list.
constexpr Index kNarrowTransposeLength = 12;

}  // namespace

namespace {

// Copies the rows of source columns [first, last), renumbered, into their target
// columns (unsorted). Reads the pattern in order; each source column owns its target
// column's slice.
void scatter_columns(const SymmetricPattern& pattern, std::span<const Index> iperm, Index first, Index last,
                     PermutedPattern& out) {
  const Index* rows = pattern.rowidx.data();
  const Index* inv = iperm.data();
  for (Index c = first; c < last; ++c) {
    Index* dst = out.rowidx.data() + out.colptr[inv[c]];
    for (Index p = pattern.colptr[c]; p < pattern.colptr[c + 1]; ++p) *dst++ = inv[rows[p]];
  }
}

// The transposition with out.colptr set. With long columns the scattered writes
// dominate: when the entries fit 32 bits they go to a 32-bit list, touching half the
// memory, which is then copied over in order (sparing the output's zero fill); with
// short columns the extra copy costs more than it saves.
void transpose_into(const SymmetricPattern& pattern, std::span<const Index> perm, std::span<const Index> iperm,
                    PermutedPattern& out) {
  const Index total = out.colptr[pattern.n];
  if (total >= kNarrowTransposeLength * pattern.n && total < std::numeric_limits<std::uint32_t>::max()) {
    const auto rows = std::make_unique_for_overwrite<std::uint32_t[]>(total);
    detail::transpose_permuted(pattern, perm.data(), iperm.data(), out.colptr.data(), rows.get());
    out.rowidx.assign(rows.get(), rows.get() + total);
    return;
  }
  out.rowidx.resize(total);
  detail::transpose_permuted(pattern, perm.data(), iperm.data(), out.colptr.data(), out.rowidx.data());
}

void sort_columns(Index first, Index last, PermutedPattern& out) {
  for (Index k = first; k < last; ++k)
    detail::sort_ascending(std::span<Index>(out.rowidx.data() + out.colptr[k], out.colptr[k + 1] - out.colptr[k]));
}

// Consecutive column ranges of about `target` entries each under `colptr`.
std::vector<Index> cut_ranges(std::span<const Index> colptr, Index target) {
  const Index n = colptr.size() - 1;
  std::vector<Index> cuts{0};
  for (Index s = 0; s < n;) {
    Index e = s + 1;
    while (e < n && colptr[e] - colptr[s] < target) ++e;
    cuts.push_back(e);
    s = e;
  }
  return cuts;
}

}  // namespace

void fill_permuted_columns(const SymmetricPattern& pattern, std::span<const Index> perm,
                           std::span<const Index> iperm, Index first, Index last, PermutedPattern& out) {
  for (Index k = first; k < last; ++k) {
    const Index c = perm[k];
    Index* dst = out.rowidx.data() + out.colptr[k];
    for (Index p = pattern.colptr[c]; p < pattern.colptr[c + 1]; ++p) *dst++ = iperm[pattern.rowidx[p]];
  }
  sort_columns(first, last, out);
}

PermutedPattern permute_symmetric_pattern(const SymmetricPattern& pattern, std::span<const Index> perm) {
  const Index n = pattern.n;
  QUELLON_ASSERT(perm.size() == n && pattern.colptr.size() == n + 1, "permuted pattern: sizes differ from n");
  std::vector<Index> iperm(n, NONE);
  for (Index k = 0; k < n; ++k) {
    QUELLON_ASSERT(perm[k] < n && iperm[perm[k]] == NONE, "permuted pattern: not a permutation");
    iperm[perm[k]] = k;
  }
  return permute_symmetric_pattern(pattern, perm, iperm);
}

PermutedPattern permute_symmetric_pattern(const SymmetricPattern& pattern, std::span<const Index> perm,
                                          std::span<const Index> iperm) {
  const Index n = pattern.n;
  QUELLON_ASSERT(perm.size() == n && iperm.size() == n && pattern.colptr.size() == n + 1,
                 "permuted pattern: sizes differ from n");
  PermutedPattern out;
  out.n = n;
  out.colptr.resize(n + 1);
  detail::permuted_offsets(pattern, iperm.data(), out.colptr.data());
  const Index total = out.colptr[n];

  // Sequentially, long columns are transposed (no sort) and short ones scattered from
  // the source columns and sorted, whichever is cheaper; in parallel, ranges of source
  // columns scatter and ranges of target columns sort. Every way gives the result of
  // filling and sorting target column after target column.
  const auto threads = static_cast<Index>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const bool sequential = !fills_in_parallel(total, threads);
  if (sequential && total > kTransposeFromLength * n) {
    transpose_into(pattern, perm, iperm, out);
    return out;
  }
  out.rowidx.resize(total);
  if (sequential) {
    scatter_columns(pattern, iperm, 0, n, out);
    sort_columns(0, n, out);
    return out;
  }
  // Ranges of about total / (8 t) entries, cut at column boundaries.
  const Index target = (total + 8 * threads - 1) / (8 * threads);
  const std::vector<Index> sources = cut_ranges(pattern.colptr, target);
  tbb::parallel_for(std::size_t{0}, sources.size() - 1,
                    [&](std::size_t r) { scatter_columns(pattern, iperm, sources[r], sources[r + 1], out); });
  const std::vector<Index> targets = cut_ranges(out.colptr, target);
  tbb::parallel_for(std::size_t{0}, targets.size() - 1,
                    [&](std::size_t r) { sort_columns(targets[r], targets[r + 1], out); });
  return out;
}

}  // namespace kestrix::amd
