#include "sparse-solver/symbolic/column_counts.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/adjacency.hpp"
#include "sparse-solver/ordering/liu_etree.hpp"
#include "sparse-solver/ordering/permuted_columns.hpp"
#include "sparse-solver/ordering/path_compression.hpp"
#include "sparse-solver/ordering/plain_postorder.hpp"

namespace kestrix::column_counts {
namespace {

using detail::LowerRows;

// The rows below the diagonal of every column j in the tree's numbering:
// rows[begin[j] .. end[j]].
template <class Idx>
struct BelowRows {
  const Idx* begin;
  const Idx* end;
  const Idx* rows;
};

// Row-subtree counting on a tree already built: `lower` holds the rows below the
// diagonal of every column in the tree's numbering, weight(k) is how many matrix
// columns position k stands for.
template <class Idx, class Weight>
std::vector<std::uint64_t> count_rows(const std::vector<Idx>& parent, const BelowRows<Idx>& lower, Weight weight) {
  const std::uint64_t n = parent.size();
  // Work arrays whose every entry is written before it is read skip the zero fill.
  const auto post = std::make_unique_for_overwrite<Idx[]>(n);
  const auto first = std::make_unique_for_overwrite<Idx[]>(n);
  detail::plain_postorder(parent.data(), n, post.get(), first.get());

  // Counts are built as differences in place, modulo 2^64: intermediate values may dip
  // below zero, the final ones may not.
  std::vector<std::uint64_t> delta(n, 0);
  // Per row i: one more than the largest first descendant seen so far (0: none yet)
  // and the previous leaf of its row subtree; kept side by side, they are read and
  // written together.
  struct RowState {
    Idx mark = 0;
    Idx prevleaf = 0;
  };
  std::vector<RowState> row(n);
  const auto anc = std::make_unique_for_overwrite<Idx[]>(n);
  for (std::uint64_t i = 0; i < n; ++i) anc[i] = static_cast<Idx>(i);

  for (std::uint64_t k = 0; k < n; ++k) {
    const Idx j = post[k];
    const std::uint64_t wj = weight(j);
    const Idx first_j = first[j];
    if (first_j == k) delta[j] += wj;  // a leaf: its subtree is itself
    for (Idx q = lower.begin[j], e = lower.end[j]; q < e; ++q) {
      const Idx i = lower.rows[q];
      RowState& s = row[i];
      if (first_j < s.mark) continue;  // j is not a leaf of row i's subtree
      const std::uint64_t wi = weight(i);
      delta[j] += wi;
      // The least common ancestor of j and the previous leaf loses the overlap.
      if (s.mark != 0) delta[detail::find_and_compress(anc.get(), s.prevleaf)] -= wi;
      s.prevleaf = j;
      s.mark = first_j + 1;
    }
    // j's own difference is complete: later steps only touch nodes not yet visited.
    // Handing it to the parent now, less j's weight, is the accumulation over the
    // postorder done on the way.
    const Idx p = parent[j];
    if (p != NONE) {
      anc[j] = p;
      delta[p] += delta[j] - wj;
    }
  }

  for (std::uint64_t j = 0; j < n; ++j)
    QUELLON_ASSERT(static_cast<std::int64_t>(delta[j]) >= 0, "column counts: a negative column count");
  return delta;
}

// The inverse of a permutation; an entry out of range or repeated (which would leave
// another entry unset and the counts silently wrong) is an internal error.
template <class Idx>
std::vector<Idx> inverse_of(std::span<const std::uint64_t> perm) {
  std::vector<Idx> inv(perm.size(), NONE);
  for (std::uint64_t i = 0; i < perm.size(); ++i) {
    QUELLON_ASSERT(perm[i] < perm.size(), "column counts: permutation entry out of range");
    QUELLON_ASSERT(inv[perm[i]] == NONE, "column counts: permutation repeats an entry");
    inv[perm[i]] = static_cast<Idx>(i);
  }
  return inv;
}

template <class Idx>
EliminationTree tree_of(const std::vector<Idx>& parent) {
  EliminationTree tree;
  tree.n = parent.size();
  tree.parent.resize(parent.size());
  for (std::uint64_t j = 0; j < parent.size(); ++j)
    tree.parent[j] = parent[j] == NONE ? Index{NONE} : Index{parent[j]};
  return tree;
}

// Mean column length from which the tree and counts read the columns of P A P^T,
// built first by one transposition, rather than the pattern's columns in the new
// order: long columns make the walk's scattered reads cost more than the
// transposition's scattered writes.
constexpr std::uint64_t kTransposeFromLength = 12;

// Tree and counts on the pattern, with work arrays of Idx entries.
template <class Idx>
EtreeAndCounts plain_counts(const SymmetricPattern& pattern, std::vector<std::uint64_t> perm) {
  const std::uint64_t n = pattern.n;
  QUELLON_ASSERT(perm.size() == n, "column counts: permutation length differs from n");
  const std::vector<Idx> iperm = inverse_of<Idx>(perm);
  QUELLON_ASSERT(pattern.colptr.size() == n + 1, "elimination tree: malformed pattern");
  const auto unit = [](Idx) { return std::uint64_t{1}; };
  if (pattern.colptr[n] < kTransposeFromLength * n) {
    // Every entry below the diagonal has its mirror above it: at most half the
    // entries are collected, and the list is kept for the finish.
    LowerRows<Idx> lower;
    const std::vector<Idx> parent =
        detail::liu_parents<Idx>(n, detail::Adjacency{pattern.colptr.data(), pattern.rowidx.data()}, perm.data(),
                                 iperm.data(), &lower, pattern.colptr[n] / 2);
    std::vector<std::uint64_t> counts =
        count_rows(parent, BelowRows<Idx>{lower.ptr.data(), lower.ptr.data() + 1, lower.rows.get()}, unit);
    EtreeAndCounts out{std::move(perm), tree_of(parent), std::move(counts), nullptr};
    if constexpr (std::is_same_v<Idx, std::uint32_t>)
      out.lower = std::make_shared<CandidateLowerRows>(
          CandidateLowerRows{std::move(lower.ptr), std::move(lower.rows), nullptr});
    return out;
  }
  std::vector<Idx> ptr(n + 1);
  detail::permuted_offsets(pattern, iperm.data(), ptr.data());
  auto rows = std::make_unique_for_overwrite<Idx[]>(ptr[n]);
  detail::transpose_permuted(pattern, perm.data(), iperm.data(), ptr.data(), rows.get());
  auto below = std::make_unique_for_overwrite<Idx[]>(n);
  const std::vector<Idx> parent = detail::liu_parents_sorted(n, ptr.data(), rows.get(), below.get());
  std::vector<std::uint64_t> counts =
      count_rows(parent, BelowRows<Idx>{below.get(), ptr.data() + 1, rows.get()}, unit);
  EtreeAndCounts out{std::move(perm), tree_of(parent), std::move(counts), nullptr};
  if constexpr (std::is_same_v<Idx, std::uint32_t>)
    out.lower = std::make_shared<CandidateLowerRows>(
        CandidateLowerRows{std::move(ptr), std::move(rows), std::move(below), true});
  return out;
}

}  // namespace

bool fits_32_bits(std::uint64_t n, std::uint64_t entries) {
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  return n < kLimit && entries < kLimit;
}

// Mean column length below which a given permutation is analysed from the stored
// columns: sorting the halves of whole columns costs more than the transposition it
// saves from about seven entries on (a 3D seven-point stencil), less below (2D).
constexpr std::uint64_t kStoredColumnsBelowLength = 7;

bool suits_stored_columns(std::uint64_t n, std::uint64_t entries) {
  return fits_32_bits(n, entries) && entries < kStoredColumnsBelowLength * n;
}

EtreeAndCounts etree_and_counts(const SymmetricPattern& pattern, std::vector<std::uint64_t> perm) {
  const std::uint64_t entries = pattern.colptr.empty() ? 0 : pattern.colptr.back();
  if (fits_32_bits(std::max(pattern.n, perm.size()), entries))
    return plain_counts<std::uint32_t>(pattern, std::move(perm));
  return plain_counts<std::uint64_t>(pattern, std::move(perm));
}

EtreeAndCounts from_stored_columns(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                   std::span<const std::uint64_t> row_idx, std::vector<std::uint64_t> full_colptr,
                                   std::vector<std::uint64_t> perm) {
  using Idx = std::uint32_t;
  QUELLON_ASSERT(perm.size() == n && col_ptr.size() > n && full_colptr.size() == n + 1,
                 "column counts: stored columns and permutation differ in length");
  const std::uint64_t total = full_colptr[n];
  QUELLON_ASSERT(fits_32_bits(n, total), "column counts: stored columns exceed 32 bits");
  const std::vector<Idx> iperm = inverse_of<Idx>(perm);
  // ptr[k] starts as column k's first position and serves as its cursor, which ends
  // at column k + 1's first position; one shift then makes the offsets.
  std::vector<Idx> ptr(n + 1);
  detail::permuted_offsets(n, full_colptr.data(), iperm.data(), ptr.data());
  QUELLON_ASSERT(ptr[n] == total, "column counts: pattern offsets do not add up");
  full_colptr = std::vector<std::uint64_t>();
  auto rows = std::make_unique_for_overwrite<Idx[]>(total);
  for (std::uint64_t c = 0; c < n; ++c) {
    const Idx x = iperm[c];
    for (std::uint64_t p = col_ptr[c], end = col_ptr[c + 1]; p < end; ++p) {
      const std::uint64_t r = row_idx[p];
      QUELLON_ASSERT(r < n, "column counts: a stored row >= n");
      const Idx y = iperm[r];
      rows[ptr[x]++] = y;
      if (r != c) rows[ptr[y]++] = x;
    }
  }
  for (std::uint64_t k = n; k > 0; --k) ptr[k] = ptr[k - 1];
  ptr[0] = 0;
  QUELLON_ASSERT(ptr[n] == total, "column counts: stored columns differ from the pattern offsets");
  auto below = std::make_unique_for_overwrite<Idx[]>(n);
  const std::vector<Idx> parent = detail::liu_parents_split(n, ptr.data(), rows.get(), below.get());
  std::vector<std::uint64_t> counts = count_rows(parent, BelowRows<Idx>{below.get(), ptr.data() + 1, rows.get()},
                                                 [](Idx) { return std::uint64_t{1}; });
  // The split is kept by the rows' order; its marks go.
  below.reset();
  EtreeAndCounts out{std::move(perm), tree_of(parent), std::move(counts), nullptr};
  out.lower = std::make_shared<CandidateLowerRows>(CandidateLowerRows{std::move(ptr), std::move(rows), nullptr, true});
  return out;
}

WeightedCounts supervariable_counts(std::span<const std::int32_t> xadj,
                                    std::span<const std::int32_t> adjncy,
                                    std::span<const std::uint64_t> ord,
                                    std::span<const std::uint64_t> iord,
                                    std::span<const std::uint64_t> weights) {
  // A graph with 32-bit signed offsets always fits 32-bit work arrays.
  using Idx = std::uint32_t;
  const std::uint64_t n = xadj.empty() ? 0 : xadj.size() - 1;
  QUELLON_ASSERT(ord.size() >= n && iord.size() >= n,
                 "elimination tree: permutation shorter than n");
  QUELLON_ASSERT(weights.size() >= n, "column counts: fewer weights than vertices");
  QUELLON_ASSERT(n == 0 || xadj[n] >= 0, "column counts: negative graph offset");
  const std::uint64_t entries = n == 0 ? 0 : static_cast<std::uint64_t>(xadj[n]);
  LowerRows<Idx> lower;
  const std::vector<Idx> parent =
      detail::liu_parents<Idx>(n, detail::Adjacency{xadj.data(), adjncy.data()}, ord.data(),
                               iord.data(), &lower, entries);
  const BelowRows<Idx> below{lower.ptr.data(), lower.ptr.data() + 1, lower.rows.get()};
  std::vector<std::uint64_t> counts = count_rows(parent, below, [&](Idx k) { return weights[ord[k]]; });
  return {tree_of(parent), std::move(counts)};
}

}  // namespace kestrix::column_counts
