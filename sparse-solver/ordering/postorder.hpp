#pragma once
// Postorders that fix the final column order of the factor: children (and roots)
// visited by ascending subtree size so the largest subtree ends right before its
// parent, and a variant that puts children able to merge with their parent last.
#include <cstdint>
#include <span>
#include <vector>

#include "sparse-solver/ordering/elimination_tree.hpp"

namespace kestrix::postorder {

std::vector<std::uint64_t> size_ordered_postorder(const EliminationTree& tree);

// `merge_mask` has one flag per node; flagged children are visited after the
// unflagged ones, each group by ascending subtree size.
std::vector<std::uint64_t> merge_aware_postorder(const EliminationTree& tree,
                                                 std::span<const std::uint8_t> merge_mask);

// ipost[post[k]] = k; a list that is not a permutation is an internal error.
std::vector<std::uint64_t> inverse(std::span<const std::uint64_t> post);

// values'[k] = values[post[k]]: a permutation or per-column list in postorder numbering.
std::vector<std::uint64_t> gather(std::span<const std::uint64_t> values,
                                  std::span<const std::uint64_t> post);

}  // namespace kestrix::postorder
