#pragma once
// The full symmetric structure of a matrix stored as its lower triangle: for every
// column, every row that is nonzero in that column of the whole matrix. Orderings,
// the elimination tree and the column counts all work on it.
#include <cstdint>
#include <span>
#include <vector>

namespace kestrix {

struct SymmetricPattern {
  std::vector<std::uint64_t> colptr;  // n + 1 offsets into rowidx
  std::vector<std::uint64_t> rowidx;
  std::uint64_t n = 0;
};

namespace csc {

// Mirrors every stored off-diagonal entry into its row's column. A proper lower
// triangle takes a sort-free path; input with entries above the diagonal is mirrored
// and each column sorted. Duplicates are kept. An inconsistent pattern (decreasing
// offsets, offsets past row_idx, a row >= n) is an internal error.
SymmetricPattern symmetric_pattern(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                   std::span<const std::uint64_t> row_idx);

// Only the column offsets of that pattern (its colptr), with the same checks.
std::vector<std::uint64_t> symmetric_offsets(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                             std::span<const std::uint64_t> row_idx);

}  // namespace csc
}  // namespace kestrix
