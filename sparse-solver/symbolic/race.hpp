#pragma once
// Renumbering steps of the analysis finish.
#include <cstdint>
#include <span>

#include "sparse-solver/ordering/elimination_tree.hpp"

namespace kestrix::race {

// The tree in the numbering of `post`: parent'(k) = ipost[parent(post[k])].
EliminationTree relabel_tree(const EliminationTree& tree, std::span<const std::uint64_t> post,
                             std::span<const std::uint64_t> ipost);

}  // namespace kestrix::race
