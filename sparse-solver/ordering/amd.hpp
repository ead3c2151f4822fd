#pragma once
// The full pattern of P A P^T: column k holds iperm[r] for every row r of column
// perm[k] of the symmetric pattern, sorted ascending (diagonal and repeats as the
// pattern has them). Filled in parallel column ranges on large patterns.
#include <cstdint>
#include <span>
#include <vector>

#include "sparse-solver/index.hpp"
#include "sparse-solver/sparse/symmetric_pattern.hpp"

namespace kestrix {

struct PermutedPattern {
  std::vector<Index> colptr{0};
  std::vector<Index> rowidx;
  Index n = 0;
};

namespace amd {

// Patterns of at least this many entries are filled in parallel.
inline constexpr Index kParallelFillEntries = 65536;

// Whether a permuted pattern of `entries` entries is filled in parallel on a pool of
// `threads` threads.
inline bool fills_in_parallel(Index entries, Index threads) {
  return entries >= kParallelFillEntries && threads > 1;
}

// A `perm` that is not a permutation of 0 .. n - 1 is an internal error.
PermutedPattern permute_symmetric_pattern(const SymmetricPattern& pattern, std::span<const Index> perm);

// The same with the inverse permutation already at hand (iperm[perm[k]] = k).
PermutedPattern permute_symmetric_pattern(const SymmetricPattern& pattern, std::span<const Index> perm,
                                          std::span<const Index> iperm);

// Fills and sorts columns [first, last) of `out` (colptr already set).
void fill_permuted_columns(const SymmetricPattern& pattern, std::span<const Index> perm,
                           std::span<const Index> iperm, Index first, Index last, PermutedPattern& out);

}  // namespace amd
}  // namespace kestrix
