#pragma once
// The columns of P A P^T from the symmetric pattern of A, rows ascending, in index
// tables of any width: the permuted pattern of the finish, and the candidate's own
// copy from which its tree and counts are read in storage order.
#include <cstdint>
#include <vector>

#include "common/internal_error.hpp"
#include "sparse-solver/sparse/prefetch.hpp"
#include "sparse-solver/sparse/symmetric_pattern.hpp"

namespace kestrix::detail {

// ptr[k + 1] - ptr[k] = length of column perm[k] of the pattern with offsets
// colptr[0 .. n], prefix-summed (n + 1 entries).
template <class Idx, class Offset, class IpermIdx>
void permuted_offsets(std::uint64_t n, const Offset* colptr, const IpermIdx* iperm, Idx* ptr) {
  ptr[0] = 0;
  for (std::uint64_t c = 0; c < n; ++c) ptr[iperm[c] + 1] = static_cast<Idx>(colptr[c + 1] - colptr[c]);
  for (std::uint64_t k = 0; k < n; ++k) ptr[k + 1] += ptr[k];
}

template <class Idx, class IpermIdx>
void permuted_offsets(const SymmetricPattern& pattern, const IpermIdx* iperm, Idx* ptr) {
  permuted_offsets(pattern.n, pattern.colptr.data(), iperm, ptr);
}

// Every column at once, sorted by construction: column i of P A P^T holds k exactly
// when column k holds i, so walking the columns i in increasing order and appending i
// to each of its rows' columns fills every column in ascending order. The pattern's
// columns are read in the new order, far apart: each is asked for a few steps ahead.
template <class Idx, class Ptr, class PermIdx, class IpermIdx>
void transpose_permuted(const SymmetricPattern& pattern, const PermIdx* perm, const IpermIdx* iperm, const Ptr* ptr,
                        Idx* rows) {
  constexpr std::uint64_t kAhead = 8;
  const std::uint64_t n = pattern.n;
  std::vector<Idx> pos(ptr, ptr + n);
  const std::uint64_t* colptr = pattern.colptr.data();
  const std::uint64_t* src = pattern.rowidx.data();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n) __builtin_prefetch(colptr + perm[i + 2 * kAhead]);
    if (i + kAhead < n) {
      const std::uint64_t a = perm[i + kAhead];
      prefetch_lines(src + colptr[a], src + colptr[a + 1]);
    }
    const std::uint64_t c = perm[i];
    for (std::uint64_t p = colptr[c]; p < colptr[c + 1]; ++p) {
      QUELLON_ASSERT(src[p] < n, "permuted columns: a row >= n");
      rows[pos[iperm[src[p]]]++] = static_cast<Idx>(i);
    }
  }
}

}  // namespace kestrix::detail
