#pragma once
// Postorders that fix the final column order of the factor: children (and roots)
// visited by ascending subtree size so the largest subtree ends right before its
// parent, and a variant that puts children able to merge with their parent last.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sparse-solver/ordering/elimination_tree.hpp"

namespace kestrix::postorder {

std::vector<std::uint64_t> size_ordered_postorder(const EliminationTree& tree);

// `merge_mask` has one flag per node; flagged children are visited after the
// unflagged ones, each group by ascending subtree size.
std::vector<std::uint64_t> merge_aware_postorder(const EliminationTree& tree,
                                                 std::span<const std::uint8_t> merge_mask);

// The work form of both: a tree's children lists in visiting order with its subtree
// sizes. Built with every list ascending, ordered by the rule of either postorder and
// placed; the finish orders and places the same lists twice. Entries are Idx, and n
// must stay below the largest Idx value.
template <class Idx>
struct VisitOrder {
  std::vector<Idx> size;       // subtree sizes
  std::vector<Idx> child_ptr;  // children of j: children[child_ptr[j] .. child_ptr[j + 1]]
  // Both written in full before they are read, so left uninitialised.
  std::unique_ptr<Idx[]> children;  // followed by the roots: children[child_ptr[n] .. n]
  std::unique_ptr<Idx[]> start;     // work list of the placement
  std::vector<Idx> marked;     // work list of the merge-aware order

  std::uint64_t nodes() const { return size.size(); }
  // Children of j, counted up to two.
  std::uint8_t children_up_to_two(std::uint64_t j) const {
    const Idx c = child_ptr[j + 1] - child_ptr[j];
    return static_cast<std::uint8_t>(c < 2 ? c : 2);
  }
};

// The lists of the tree given by `parent` (NONE, in Parent's width, for a root, every
// parent above its child), children and roots ascending.
template <class Idx, class Parent>
void build_visits(std::span<const Parent> parent, VisitOrder<Idx>& v);

// Sorts every list of two or more entries, and the roots, by ascending subtree size;
// with `merge_mask` each children list is first split into its unflagged and its
// flagged children, each group keeping its order, and the two groups are sorted
// apart. The flag of node c is merge_mask[relabel[c]], or merge_mask[c] when
// `relabel` is null. The lists are taken in their current order, so a second call
// continues from the first.
template <class Idx>
void order_visits(VisitOrder<Idx>& v, const std::uint8_t* merge_mask, const Idx* relabel);

// The postorder of the lists as they stand: post[k] = node and ipost[node] = k
// (either may be null).
template <class Idx, class Out>
void place_visits(VisitOrder<Idx>& v, Out* post, Out* ipost);

// ipost[post[k]] = k; a list that is not a permutation is an internal error.
std::vector<std::uint64_t> inverse(std::span<const std::uint64_t> post);

// values'[k] = values[post[k]]: a permutation or per-column list in postorder numbering.
std::vector<std::uint64_t> gather(std::span<const std::uint64_t> values,
                                  std::span<const std::uint64_t> post);

}  // namespace kestrix::postorder
