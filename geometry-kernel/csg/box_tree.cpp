#include "geometry-kernel/csg/box_tree.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <limits>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"

namespace tessark::arrange {

namespace {

// Minimum and maximum that ignore a NaN operand in favour of the other.
double min_num(double a, double b) { return (b < a || a != a) ? b : a; }
double max_num(double a, double b) { return (b > a || a != a) ? b : a; }

Box union_of(const Box& a, const Box& b) {
  Box u;
  for (int k = 0; k < 3; ++k) {
    u.lo[k] = min_num(a.lo[k], b.lo[k]);
    u.hi[k] = max_num(a.hi[k], b.hi[k]);
  }
  return u;
}

// A box's centre and index, kept together so that partitioning moves contiguous data.
struct Item {
  double c[3];
  std::size_t index;
};

// Nodes of a tree over n items: the split always takes n / 2 to the left, so the count
// depends on n alone and every subtree's place in the pre-order list is known before it
// is built.
// (node_count(m), node_count(m + 1)) for m >= 1: the halves of m and m + 1 are m / 2 and
// m / 2 + 1, so one step down per halving.
std::pair<std::size_t, std::size_t> node_counts(std::size_t m) {
  if (m + 1 <= 4) return {1, 1};
  auto [a, b] = node_counts(m / 2);
  std::size_t at_m = m <= 4 ? 1 : 1 + a + (m % 2 == 0 ? a : b);
  std::size_t at_next = m % 2 == 0 ? 1 + a + b : 1 + b + b;
  return {at_m, at_next};
}
std::size_t node_count(std::size_t n) { return node_counts(n).first; }

// Subtrees above this many items are built in parallel.
constexpr std::size_t kParallelItems = std::size_t{1} << 13;

struct Builder {
  std::vector<BoxTree::Node>& nodes;
  std::vector<std::size_t>& leaf_order;

  // Centre on axis k, then index: a total order, so the halves and every leaf's order
  // are determined.
  static auto less(int k) {
    return [k](const Item& a, const Item& b) { return a.c[k] < b.c[k] || (a.c[k] == b.c[k] && a.index < b.index); };
  }

  // Builds the node over items[0..n) at position `at` of the pre-order list, its leaves'
  // indices from position `first` of the leaf order (the items keep their places).
  void node(Item* items, std::size_t n, std::size_t at, std::size_t first) {
    if (n <= 4) {
      nodes[at].first = first;
      nodes[at].count = n;
      for (std::size_t i = 0; i < n; ++i) leaf_order[first + i] = items[i].index;
      return;
    }
    double hi[3], lo[3];
    bool nan[3] = {false, false, false};
    for (int k = 0; k < 3; ++k) hi[k] = -std::numeric_limits<double>::max(), lo[k] = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 3; ++k) {
        double c = items[i].c[k];
        nan[k] |= c != c;
        hi[k] = max_num(hi[k], c);
        lo[k] = min_num(lo[k], c);
      }
    }
    double spread[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    QUELLON_ASSERT(spread[0] == spread[0] && spread[1] == spread[1] && spread[2] == spread[2], "finite");
    int axis = spread[0] <= spread[1] ? 1 : 0;
    if (spread[axis] <= spread[2]) axis = 2;
    QUELLON_ASSERT(!nan[axis], "finite");
    // Partition at the median; halves that become leaves are put in full order.
    std::size_t half = n / 2;
    auto cmp = less(axis);
    std::nth_element(items, items + half, items + n, cmp);
    if (half <= 4) std::sort(items, items + half, cmp);
    if (n - half <= 4) std::sort(items + half, items + n, cmp);
    nodes[at].axis = axis;
    nodes[at].left = at + 1;
    nodes[at].right = at + 1 + node_count(half);
    auto left = [&] { node(items, half, nodes[at].left, first); };
    auto right = [&] { node(items + half, n - half, nodes[at].right, first + half); };
    if (n >= kParallelItems) {
      tbb::parallel_invoke(left, right);
    } else {
      left();
      right();
    }
  }
};

void leaf_pairs(const BoxTree& tree, const BoxTree::Node& a, const BoxTree::Node& b, std::vector<Pair>& pairs) {
  auto ia = tree.leaf_indices(a), ib = tree.leaf_indices(b);
  auto ba = tree.leaf_boxes(a), bb = tree.leaf_boxes(b);
  for (std::size_t x = 0; x < ia.size(); ++x)
    for (std::size_t y = 0; y < ib.size(); ++y)
      if (ba[x].overlaps(bb[y])) pairs.emplace_back(std::min(ia[x], ib[y]), std::max(ia[x], ib[y]));
}

}  // namespace

BoxTree BoxTree::build(std::vector<std::size_t>& indices, std::span<const Box> boxes) {
  QUELLON_ASSERT(!indices.empty(), "non-empty");
  std::vector<Item> items(indices.size());
  for (std::size_t i = 0; i < indices.size(); ++i) {
    std::size_t idx = indices[i];
    QUELLON_ASSERT(idx < boxes.size(), "box index out of range");
    const Box& b = boxes[idx];
    items[i] = {{(b.lo[0] + b.hi[0]) * 0.5, (b.lo[1] + b.hi[1]) * 0.5, (b.lo[2] + b.hi[2]) * 0.5}, idx};
  }
  BoxTree t;
  t.nodes_.resize(node_count(items.size()));
  t.indices_.resize(items.size());
  if (items.size() >= kParallelItems) quellon::pool::ensure_started();
  Builder{t.nodes_, t.indices_}.node(items.data(), items.size(), kRoot, 0);
  for (std::size_t i = 0; i < items.size(); ++i) indices[i] = items[i].index;
  // The leaves' boxes in leaf order, then every node's union from its children up.
  t.boxes_.reserve(t.indices_.size());
  for (std::size_t idx : t.indices_) t.boxes_.push_back(boxes[idx]);
  for (std::size_t at = t.nodes_.size(); at-- > 0;) {
    Node& n = t.nodes_[at];
    if (n.leaf()) {
      n.box = t.boxes_[n.first];
      for (std::size_t i = 1; i < n.count; ++i) n.box = union_of(n.box, t.boxes_[n.first + i]);
    } else {
      n.box = union_of(t.nodes_[n.left].box, t.nodes_[n.right].box);
    }
  }
  return t;
}

void collect_candidate_pairs(const BoxTree& tree, std::size_t node, std::vector<Pair>& pairs) {
  const BoxTree::Node& n = tree.nodes()[node];
  if (n.leaf()) {
    auto idx = tree.leaf_indices(n);
    auto box = tree.leaf_boxes(n);
    for (std::size_t i = 0; i < idx.size(); ++i)
      for (std::size_t j = i + 1; j < idx.size(); ++j)
        if (box[i].overlaps(box[j])) pairs.emplace_back(std::min(idx[i], idx[j]), std::max(idx[i], idx[j]));
    return;
  }
  collect_candidate_pairs(tree, n.left, pairs);
  collect_candidate_pairs(tree, n.right, pairs);
  collect_cross_pairs(tree, n.left, n.right, pairs);
}

void collect_cross_pairs(const BoxTree& tree, std::size_t p, std::size_t q, std::vector<Pair>& pairs) {
  const auto& nodes = tree.nodes();
  for (;;) {
    const BoxTree::Node& np = nodes[p];
    const BoxTree::Node& nq = nodes[q];
    if (!np.box.overlaps(nq.box)) return;
    if (!np.leaf()) {
      collect_cross_pairs(tree, np.left, q, pairs);
      p = np.right;
    } else if (!nq.leaf()) {
      collect_cross_pairs(tree, p, nq.left, pairs);
      q = nq.right;
    } else {
      leaf_pairs(tree, np, nq, pairs);
      return;
    }
  }
}

namespace {

// One piece of the root's traversal: the pairs below a node, or the pairs across two.
struct Task {
  bool cross;
  std::size_t p, q;
};

// The traversal of collect_candidate_pairs and collect_cross_pairs, unrolled to `depth`
// levels into tasks in the same order; below that each task runs the sequential walk.
struct Planner {
  const BoxTree& tree;
  std::vector<Task>& tasks;

  void candidates(std::size_t node, int depth) {
    const BoxTree::Node& n = tree.nodes()[node];
    if (n.leaf() || depth == 0) {
      tasks.push_back({false, node, 0});
      return;
    }
    candidates(n.left, depth - 1);
    candidates(n.right, depth - 1);
    cross(n.left, n.right, depth - 1);
  }

  void cross(std::size_t p, std::size_t q, int depth) {
    const auto& nodes = tree.nodes();
    for (;;) {
      const BoxTree::Node& np = nodes[p];
      const BoxTree::Node& nq = nodes[q];
      if (!np.box.overlaps(nq.box)) return;
      if (depth <= 0 || (np.leaf() && nq.leaf())) {
        tasks.push_back({true, p, q});
        return;
      }
      if (!np.leaf()) {
        cross(np.left, q, depth - 1);
        p = np.right;
      } else {
        cross(p, nq.left, depth - 1);
        q = nq.right;
      }
      --depth;
    }
  }
};

}  // namespace

std::vector<Pair> collect_all_pairs(const BoxTree& tree) {
  std::vector<std::vector<Pair>> parts = collect_pair_parts(tree);
  if (parts.size() == 1) return std::move(parts[0]);
  std::vector<Pair> pairs;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  pairs.reserve(total);
  for (const auto& part : parts) pairs.insert(pairs.end(), part.begin(), part.end());
  return pairs;
}

std::vector<std::vector<Pair>> collect_pair_parts(const BoxTree& tree) {
  if (tree.nodes().size() < 512) {
    std::vector<std::vector<Pair>> one(1);
    collect_candidate_pairs(tree, BoxTree::kRoot, one[0]);
    return one;
  }
  std::vector<Task> tasks;
  Planner{tree, tasks}.candidates(BoxTree::kRoot, 12);
  std::vector<std::vector<Pair>> parts(tasks.size());
  quellon::pool::ensure_started();
  tbb::parallel_for(std::size_t{0}, tasks.size(), [&](std::size_t k) {
    const Task& t = tasks[k];
    if (t.cross)
      collect_cross_pairs(tree, t.p, t.q, parts[k]);
    else
      collect_candidate_pairs(tree, t.p, parts[k]);
  });
  return parts;
}

Box triangle_box(const std::array<std::array<double, 3>, 3>& v) {
  Box b;
  for (int k = 0; k < 3; ++k) {
    b.lo[k] = std::min({v[0][k], v[1][k], v[2][k]});
    b.hi[k] = std::max({v[0][k], v[1][k], v[2][k]});
    // A NaN coordinate leaves the box NaN on that axis: it overlaps nothing.
    if (v[0][k] != v[0][k] || v[1][k] != v[1][k] || v[2][k] != v[2][k])
      b.lo[k] = b.hi[k] = std::numeric_limits<double>::quiet_NaN();
  }
  return b;
}

}  // namespace tessark::arrange
