#pragma once
// The elimination tree of a symmetric pattern under a permutation, and the tree
// walks the symbolic analysis runs on it. Every walk uses explicit stacks: chains of
// n levels are normal for banded orderings.
#include <cstdint>
#include <span>
#include <vector>

#include "sparse-solver/index.hpp"
#include "sparse-solver/sparse/symmetric_pattern.hpp"

namespace kestrix {

// parent[j] is the first later column that eliminating j updates, or NONE for a
// root. Every parent index is greater than its child's.
struct EliminationTree {
  std::vector<std::uint64_t> parent;
  std::uint64_t n = 0;

  bool has_parent(std::uint64_t j) const { return parent[j] != NONE; }
};

// Children of every node, ascending: children[child_ptr[j] .. child_ptr[j + 1]].
struct ChildLists {
  std::vector<std::uint64_t> child_ptr;
  std::vector<std::uint64_t> children;

  std::span<const std::uint64_t> of(std::uint64_t j) const {
    return {children.data() + child_ptr[j], child_ptr[j + 1] - child_ptr[j]};
  }
};

namespace elimination_tree {

// Liu's algorithm with full path compression; new position k holds column perm[k],
// iperm is the inverse. Diagonal and repeated entries are tolerated.
EliminationTree etree(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                      std::span<const std::uint64_t> iperm);

// The same on an adjacency graph (xadj offsets, adjncy neighbours, signed 32-bit).
EliminationTree etree(std::span<const std::int32_t> xadj, std::span<const std::int32_t> adjncy,
                      std::span<const std::uint64_t> perm, std::span<const std::uint64_t> iperm);

// Ascending indices j in [start, end) without a parent.
std::vector<std::uint64_t> roots(const EliminationTree& tree, std::uint64_t start,
                                 std::uint64_t end);

ChildLists children(const EliminationTree& tree);

// Depth-first postorder, children and roots in ascending index order.
std::vector<std::uint64_t> postorder(const EliminationTree& tree);

// Per node, the smallest postorder position inside its subtree.
std::vector<std::uint64_t> first_descendants(const EliminationTree& tree,
                                             std::span<const std::uint64_t> post);

// Per node, the number of nodes in its subtree, itself included.
std::vector<std::uint64_t> subtree_sizes(const EliminationTree& tree);

}  // namespace elimination_tree
}  // namespace kestrix
