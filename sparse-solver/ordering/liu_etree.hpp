#pragma once
// Liu's elimination tree kernel on any adjacency and index width. The weighted column
// counts run it with 32-bit work arrays and collect, in the same pass, the rows below
// the diagonal of every new column so they never go back to the graph and the
// ordering; the plain counts run it on the columns of P A P^T built beforehand.
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/internal_error.hpp"
#include "sparse-solver/index.hpp"

namespace kestrix::detail {

// Rows i > k of every new column k of P A P^T, in new numbering and in the stored
// order of the pattern column: rows[ptr[k] .. ptr[k + 1]].
template <class Idx>
struct LowerRows {
  std::vector<Idx> ptr;
  std::unique_ptr<Idx[]> rows;
};

// The walk from row i of column k up to its root: every node on the way is pointed
// at k in one pass, and the root, when it is not k, gets k as its parent. This gives
// the same tree as finding the root first and compressing afterwards.
template <class Idx>
void link_to(Idx* anc, Idx* parent, Idx i, Idx k) {
  while (i != NONE && i != k) {
    const Idx next = anc[i];
    anc[i] = k;
    if (next == NONE) parent[i] = k;
    i = next;
  }
}

// parent[k] of the tree of the adjacency under perm (new position k holds column
// perm[k], iperm its inverse), NONE for a root. When `lower` is given it is
// filled as well; `entries` bounds the number of rows it collects (below the
// diagonal).
template <class Idx, class Adj, class PermIdx, class IpermIdx>
std::vector<Idx> liu_parents(std::uint64_t n, const Adj& adj, const PermIdx* perm,
                             const IpermIdx* iperm, LowerRows<Idx>* lower,
                             std::uint64_t entries) {
  for (std::uint64_t k = 0; k < n; ++k)
    QUELLON_ASSERT(static_cast<std::uint64_t>(perm[k]) < n &&
                       static_cast<std::uint64_t>(iperm[k]) < n,
                   "elimination tree: permutation entry >= n");
  std::vector<Idx> parent(n, NONE);
  std::vector<Idx> anc(n, NONE);
  std::uint64_t count = 0;
  // Columns come in permuted order, far apart in memory: the offsets of column
  // perm[k + 2 kAhead] and the rows of column perm[k + kAhead] are asked for ahead.
  constexpr std::uint64_t kAhead = 8;
  if (lower) {
    lower->ptr.assign(n + 1, 0);
    lower->rows = std::make_unique_for_overwrite<Idx[]>(entries);
  }
  for (std::uint64_t kk = 0; kk < n; ++kk) {
    const auto k = static_cast<Idx>(kk);
    const std::uint64_t c = static_cast<std::uint64_t>(perm[kk]);
    if (kk + 2 * kAhead < n)
      adj.prefetch_offsets(static_cast<std::uint64_t>(perm[kk + 2 * kAhead]));
    if (kk + kAhead < n) adj.prefetch_rows(static_cast<std::uint64_t>(perm[kk + kAhead]));
    for (std::uint64_t p = adj.begin(c), e = adj.end(c); p < e; ++p) {
      const std::uint64_t r = adj.row(p);
      QUELLON_ASSERT(r < n, fmt::format("elimination tree: row {} >= n", r));
      const auto i = static_cast<Idx>(iperm[r]);
      if (i < k) {
        link_to(anc.data(), parent.data(), i, k);
      } else if (lower && i > k) {
        QUELLON_ASSERT(count < entries, "elimination tree: more entries than announced");
        lower->rows[count++] = i;
      }
    }
    if (lower) lower->ptr[kk + 1] = static_cast<Idx>(count);
  }
  return parent;
}

// The same tree from the columns of P A P^T themselves, rows ascending in each
// (ptr: n + 1 offsets into rows): each column's leading rows, those above the
// diagonal, are walked, and below[k] is set to where its rows below the diagonal
// begin (past any diagonal entry).
template <class Idx>
std::vector<Idx> liu_parents_sorted(std::uint64_t n, const Idx* ptr, const Idx* rows, Idx* below) {
  std::vector<Idx> parent(n, NONE);
  std::vector<Idx> anc(n, NONE);
  for (std::uint64_t kk = 0; kk < n; ++kk) {
    const auto k = static_cast<Idx>(kk);
    Idx p = ptr[kk];
    const Idx e = ptr[kk + 1];
    for (; p < e && rows[p] < k; ++p) link_to(anc.data(), parent.data(), rows[p], k);
    while (p < e && rows[p] == k) ++p;
    below[kk] = p;
  }
  return parent;
}

// The same tree from the columns of P A P^T in any order within each: every column is
// split in place, its rows at or above the diagonal first, those above walked, and
// below[k] set to where its rows below the diagonal begin.
template <class Idx>
std::vector<Idx> liu_parents_split(std::uint64_t n, const Idx* ptr, Idx* rows, Idx* below) {
  std::vector<Idx> parent(n, NONE);
  std::vector<Idx> anc(n, NONE);
  for (std::uint64_t kk = 0; kk < n; ++kk) {
    const auto k = static_cast<Idx>(kk);
    Idx p = ptr[kk], tail = ptr[kk + 1];
    while (p < tail) {
      const Idx i = rows[p];
      if (i > k) {
        rows[p] = rows[--tail];
        rows[tail] = i;
        continue;
      }
      if (i < k) link_to(anc.data(), parent.data(), i, k);
      ++p;
    }
    below[kk] = tail;
  }
  return parent;
}

}  // namespace kestrix::detail
