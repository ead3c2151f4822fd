#pragma once
// The permuted pattern of the finish built from the winning candidate's rows below the
// diagonal: the final numbering is a postorder of the candidate's tree, under which a
// row below (above) the diagonal stays below (above) it, so the candidate's lower rows
// give every final column's rows below the diagonal and, transposed, those above.
#include <cstdint>
#include <span>
#include <vector>

#include "sparse-solver/ordering/amd.hpp"
#include "sparse-solver/symbolic/lower_rows.hpp"

namespace kestrix::relabeled_pattern {

// The pattern of P A P^T for the final `perm` (with inverse `iperm`), where candidate
// column j became final column where[j] by a postorder of the candidate's tree; equal
// to amd::permute_symmetric_pattern(pattern, perm). Only the pattern's column offsets
// `colptr` are read, so its row list may be handed over as `storage` for the result's
// (any other length is replaced). Entries must fit 32 bits.
PermutedPattern from_lower_rows(std::span<const std::uint64_t> colptr, std::span<const std::uint64_t> iperm,
                                const CandidateLowerRows& lower, const std::uint32_t* where,
                                std::vector<std::uint64_t> storage);

// The same when the candidate kept its columns whole (lower.whole): final
// column where[k] is candidate column k renumbered by `where` and sorted. Needs neither
// the pattern nor the permutation.
PermutedPattern from_whole_columns(const CandidateLowerRows& lower, const std::uint32_t* where);

}  // namespace kestrix::relabeled_pattern
