#pragma once
// The index of overlapping triangle boxes that yields candidate pairs: a binary tree
// built by median bisection over per-triangle axis-aligned boxes, leaves of at most 4
// triangles, and the enumeration of every pair of indices whose boxes overlap (closed
// boxes: touching counts; a NaN coordinate overlaps nothing).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tessark::arrange {

// Minimum corner (x, y, z), then maximum corner.
struct Box {
  std::array<double, 3> lo, hi;
  bool overlaps(const Box& o) const {
    return lo[0] <= o.hi[0] && o.lo[0] <= hi[0] && lo[1] <= o.hi[1] && o.lo[1] <= hi[1] && lo[2] <= o.hi[2] &&
           o.lo[2] <= hi[2];
  }
};

// Two triangle indices, the smaller first.
using Pair = std::pair<std::size_t, std::size_t>;

class BoxTree {
 public:
  struct Node {
    Box box;
    // Inner: children at left and right (indices into the node list). Leaf: `count`
    // indices from `first` in the tree's index list.
    std::size_t left = 0, right = 0;
    std::size_t first = 0, count = 0;
    int axis = -1;  // the split axis of an inner node
    bool leaf() const { return count > 0; }
  };

  // Builds over `indices` (reordered in place; not empty, every index valid in `boxes`).
  // The split axis has the largest spread of box centres, ties to the later axis; each
  // node sorts its indices by centre on that axis (equal centres by index) and gives
  // the first half to its left child. An empty list ("non-empty") or a NaN centre on a
  // split axis ("finite") is an internal error.
  static BoxTree build(std::vector<std::size_t>& indices, std::span<const Box> boxes);

  const std::vector<Node>& nodes() const { return nodes_; }
  std::span<const std::size_t> leaf_indices(const Node& n) const { return {indices_.get() + n.first, n.count}; }
  // The boxes of a leaf's indices, kept in the tree in leaf order.
  std::span<const Box> leaf_boxes(const Node& n) const { return {boxes_.get() + n.first, n.count}; }
  static constexpr std::size_t kRoot = 0;

 private:
  std::vector<Node> nodes_;                 // pre-order: a parent before its children
  std::unique_ptr<std::size_t[]> indices_;  // the leaves' indices, leaf by leaf
  std::unique_ptr<Box[]> boxes_;            // their boxes, in the same order
};

// Calls f(i, j) (i < j) for every overlapping pair below `node`: within each leaf, then
// across the two children of each inner node (left before right), in traversal order.
template <class F>
void visit_candidate_pairs(const BoxTree& tree, std::size_t node, F&& f);
// Calls f(i, j) (i < j) for every overlapping pair with one index below `p` and one
// below `q`, in traversal order.
template <class F>
void visit_cross_pairs(const BoxTree& tree, std::size_t p, std::size_t q, F&& f);

// Appends every overlapping pair below `node` (visit_candidate_pairs' order).
void collect_candidate_pairs(const BoxTree& tree, std::size_t node, std::vector<Pair>& pairs);
// Appends every overlapping pair with one index below `p` and one below `q`.
void collect_cross_pairs(const BoxTree& tree, std::size_t p, std::size_t q, std::vector<Pair>& pairs);

// One piece of the root's traversal: the pairs below node p, or (cross) across p and q.
struct PairTask {
  bool cross;
  std::size_t p, q;
};
// The root's traversal cut into consecutive pieces that can be walked in parallel (one
// piece for a small tree); their pairs in order are collect_candidate_pairs' from the root.
std::vector<PairTask> pair_tasks(const BoxTree& tree);
// Calls f(i, j) for every pair of one piece, in traversal order.
template <class F>
void visit_task_pairs(const BoxTree& tree, const PairTask& task, F&& f) {
  if (task.cross)
    visit_cross_pairs(tree, task.p, task.q, f);
  else
    visit_candidate_pairs(tree, task.p, f);
}
// Every overlapping pair of the tree, in the order collect_candidate_pairs gives from the
// root; large trees are walked in parallel pieces joined in that order.
std::vector<Pair> collect_all_pairs(const BoxTree& tree);
// The same pairs in consecutive parts (their concatenation is collect_all_pairs), for a
// caller that walks them in parallel without joining them first.
std::vector<std::vector<Pair>> collect_pair_parts(const BoxTree& tree);
// The same parts, or none when the tree has more than `limit` pairs: the pieces add
// their counts to a shared total every few thousand pairs and all stop soon after it
// passes the limit, so a scene whose pairs cannot be held is refused early.
std::optional<std::vector<std::vector<Pair>>> collect_pair_parts(const BoxTree& tree, std::uint64_t limit);

// Calls f(index, box) for every box of the tree that overlaps `query`: leaf by leaf,
// depth first, the left child before the right.
template <class F>
void visit_overlapping(const BoxTree& tree, const Box& query, F&& f) {
  const auto& nodes = tree.nodes();
  std::vector<std::size_t> stack{BoxTree::kRoot};
  while (!stack.empty()) {
    const BoxTree::Node& node = nodes[stack.back()];
    stack.pop_back();
    if (!node.box.overlaps(query)) continue;
    if (!node.leaf()) {
      stack.push_back(node.right);
      stack.push_back(node.left);
      continue;
    }
    const auto indices = tree.leaf_indices(node);
    const auto boxes = tree.leaf_boxes(node);
    for (std::size_t k = 0; k < indices.size(); ++k)
      if (boxes[k].overlaps(query)) f(indices[k], boxes[k]);
  }
}

// About how many overlapping pairs the tree holds, without listing them: the boxes that
// each of `samples` boxes spread evenly over `boxes` (every box when there are no more)
// overlaps, counted through the tree and scaled to all of them. Exact when every box
// is sampled; for a refusal that must say how large a list it did not build would be.
std::uint64_t estimate_pair_count(const BoxTree& tree, std::span<const Box> boxes, std::size_t samples);

// The box of three points (NaN on an axis where a coordinate is NaN).
Box triangle_box(const std::array<std::array<double, 3>, 3>& v);

template <class F>
void visit_candidate_pairs(const BoxTree& tree, std::size_t node, F&& f) {
  const BoxTree::Node& n = tree.nodes()[node];
  if (n.leaf()) {
    auto idx = tree.leaf_indices(n);
    auto box = tree.leaf_boxes(n);
    for (std::size_t i = 0; i < idx.size(); ++i)
      for (std::size_t j = i + 1; j < idx.size(); ++j)
        if (box[i].overlaps(box[j])) f(std::min(idx[i], idx[j]), std::max(idx[i], idx[j]));
    return;
  }
  visit_candidate_pairs(tree, n.left, f);
  visit_candidate_pairs(tree, n.right, f);
  visit_cross_pairs(tree, n.left, n.right, f);
}

template <class F>
void visit_cross_pairs(const BoxTree& tree, std::size_t p, std::size_t q, F&& f) {
  const auto& nodes = tree.nodes();
  for (;;) {
    const BoxTree::Node& np = nodes[p];
    const BoxTree::Node& nq = nodes[q];
    if (!np.box.overlaps(nq.box)) return;
    if (!np.leaf()) {
      visit_cross_pairs(tree, np.left, q, f);
      p = np.right;
    } else if (!nq.leaf()) {
      visit_cross_pairs(tree, p, nq.left, f);
      q = nq.right;
    } else {
      auto ia = tree.leaf_indices(np), ib = tree.leaf_indices(nq);
      auto ba = tree.leaf_boxes(np), bb = tree.leaf_boxes(nq);
      for (std::size_t x = 0; x < ia.size(); ++x)
        for (std::size_t y = 0; y < ib.size(); ++y)
          if (ba[x].overlaps(bb[y])) f(std::min(ia[x], ib[y]), std::max(ia[x], ib[y]));
      return;
    }
  }
}

}  // namespace tessark::arrange
