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
// NONE for a root and otherwise greater than s. The finish keeps them in 32-bit
// entries when the columns allow.
template <class Idx>
struct BasicFundamentalSupernodes {
  std::vector<Idx> starts;
  std::vector<Idx> sizes;
  std::vector<Idx> parent;

  std::uint64_t count() const { return starts.size(); }
};
using FundamentalSupernodes = BasicFundamentalSupernodes<std::uint64_t>;

namespace supernode {

// Column j + 1 joins j's supernode when it is j's parent, its only child, and its
// count is one less.
FundamentalSupernodes fundamental_supernodes(const EliminationTree& tree,
                                             std::span<const std::uint64_t> counts);

// Adjacency or Renumber; Auto picks Renumber when branching nodes make up at least
// auto_branch_ratio of the inner nodes of the (size-postordered) tree.
AmalgamationMode resolve_amalgamation_mode(const SupernodeSettings& settings,
                                           const EliminationTree& tree);

// The work forms of the finish: the tree as a list of Idx parents (NONE for a root)
// with its children per node counted up to two, which the finish knows already.
template <class Idx>
BasicFundamentalSupernodes<Idx> fundamental_supernodes(std::span<const Idx> parent,
                                                       std::span<const std::uint64_t> counts,
                                                       std::span<const std::uint8_t> nchild);
AmalgamationMode resolve_amalgamation_mode(const SupernodeSettings& settings, std::span<const std::uint8_t> nchild);

// One flag per column: the column's supernode may merge into its parent.
template <class Idx>
std::vector<std::uint8_t> mergeable_mask(const BasicFundamentalSupernodes<Idx>& fundamental,
                                         std::span<const std::uint64_t> counts, std::uint64_t small_width);

// Merges children into parents by the settings' rules; `mode` is already resolved.
template <class Idx>
std::vector<Supernode> amalgamate(BasicFundamentalSupernodes<Idx> fundamental, std::span<const std::uint64_t> counts,
                                  std::uint64_t n, const SupernodeSettings& settings, AmalgamationMode mode);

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
