#pragma once
// Supernodes: ranges of consecutive columns of L factored together as one dense
// front. Fundamental supernodes come from the postordered tree and its column
// counts; amalgamation merges small or exactly nested ones into their parents and
// yields the assembly tree.
#include <cstdint>
#include <span>
#include <vector>

#include "sparse-solver/index.hpp"
#include "sparse-solver/ordering/elimination_tree.hpp"
#include "sparse-solver/numeric/settings.hpp"

namespace kestrix {

// One node of the assembly tree, in assembly order (children before parents).
struct Supernode {
  std::vector<std::uint64_t> children;  // ascending indices in the final list
  std::uint64_t first_col = 0;
  std::uint64_t ncols = 0;
  std::uint64_t nrows = 0;  // rows of the front, diagonal block included
};

// Supernode s covers columns starts[s] .. starts[s] + sizes[s] - 1; parent is
// NONE for a root and otherwise greater than s.
struct FundamentalSupernodes {
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint64_t> parent;

  std::uint64_t count() const { return starts.size(); }
};

namespace supernode {

// Column j + 1 joins j's supernode when it is j's parent, its only child, and its
// count is one less.
FundamentalSupernodes fundamental_supernodes(const EliminationTree& tree,
                                             std::span<const std::uint64_t> counts);

// Adjacency or Renumber; Auto picks Renumber when branching nodes make up at least
// auto_branch_ratio of the inner nodes of the (size-postordered) tree.
AmalgamationMode resolve_amalgamation_mode(const SupernodeSettings& settings,
                                           const EliminationTree& tree);

// One flag per column: the column's supernode may merge into its parent.
std::vector<std::uint8_t> mergeable_mask(const FundamentalSupernodes& fundamental,
                                         std::span<const std::uint64_t> counts,
                                         std::uint64_t small_width);

// Merges children into parents by the settings' rules; `mode` is already resolved.
std::vector<Supernode> amalgamate(FundamentalSupernodes fundamental,
                                  std::span<const std::uint64_t> counts, std::uint64_t n,
                                  const SupernodeSettings& settings, AmalgamationMode mode);

// The assembly tree over a selection of the supernodes (the factorisation selects
// those with columns). Both lists run over the selected supernodes in index order.
struct SelectedParents {
  // Position among the selected of the nearest selected proper ancestor, or NONE.
  std::vector<Index> parent;
  // The supernode each position stands for.
  std::vector<Index> supernode;
};

// A child index out of range is an internal error.
SelectedParents parents_from_children(std::span<const Supernode> supernodes, std::span<const std::uint8_t> flags);

}  // namespace supernode
}  // namespace kestrix
