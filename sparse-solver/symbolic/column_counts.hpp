#pragma once
// Nonzeros per column of the factor L of P A P^T (diagonal included), computed from
// the pattern and the permutation without forming L: the row-subtree method of
// Gilbert, Ng and Peyton with first descendants, previous leaves and least common
// ancestors found by path compression.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sparse-solver/ordering/elimination_tree.hpp"
#include "sparse-solver/sparse/symmetric_pattern.hpp"
#include "sparse-solver/symbolic/lower_rows.hpp"

namespace kestrix::column_counts {

struct EtreeAndCounts {
  std::vector<std::uint64_t> perm;
  EliminationTree etree;
  std::vector<std::uint64_t> col_counts;  // per column in the new numbering, each >= 1
  // The walk's rows below the diagonal, kept for the finish when they fit 32 bits.
  std::shared_ptr<const CandidateLowerRows> lower;
};

// Counts on the pattern under `perm` (new column k is matrix column perm[k]); the
// permutation is handed back in the result.
EtreeAndCounts etree_and_counts(const SymmetricPattern& pattern, std::vector<std::uint64_t> perm);

// Whether n columns and `entries` pattern entries fit 32-bit work arrays, the largest
// value kept free as the "none" mark.
bool fits_32_bits(std::uint64_t n, std::uint64_t entries);

// Whether from_stored_columns suits a pattern of n columns and at most `entries`
// entries: they fit 32 bits, and columns are short (mean length below 7), which keeps
// the sorts of its unsorted columns cheap; longer ones go through the pattern.
bool suits_stored_columns(std::uint64_t n, std::uint64_t entries);

// The same for a matrix given by its stored columns, read as csc::symmetric_pattern
// reads them (either triangle or both, repeats kept), with `full_colptr` the offsets
// of that symmetric pattern (csc::symmetric_offsets): the columns of P A P^T are built
// straight from the stored ones and the pattern itself is never formed. They stay in
// the result as whole columns (CandidateLowerRows::whole), split at the diagonal. n and full_colptr[n] must fit 32
// bits; the offsets are released once read.
EtreeAndCounts from_stored_columns(std::uint64_t n, std::span<const std::uint64_t> col_ptr,
                                   std::span<const std::uint64_t> row_idx, std::vector<std::uint64_t> full_colptr,
                                   std::vector<std::uint64_t> perm);

struct WeightedCounts {
  EliminationTree etree;               // of the positions of the compressed ordering
  std::vector<std::uint64_t> counts;   // matrix rows (weights summed) per position
};

// The same on a compressed graph whose vertex v stands for weights[v] columns;
// position k holds vertex ord[k] and iord is the inverse.
WeightedCounts supervariable_counts(std::span<const std::int32_t> xadj,
                                    std::span<const std::int32_t> adjncy,
                                    std::span<const std::uint64_t> ord,
                                    std::span<const std::uint64_t> iord,
                                    std::span<const std::uint64_t> weights);

}  // namespace kestrix::column_counts
