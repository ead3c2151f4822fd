#pragma once
// Bvh: the kernel's static bounding-volume tree over items that have a box (tube path
// segments, discrete-surface triangles, B-rep facets, edge-curve samples). Built once,
// top-down: a 16-bin surface-area split, else a median split; queried for the item
// nearest to a point through the caller's exact item distance.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// An axis-aligned box. The empty box has min = +DBL_MAX and max = -DBL_MAX on every axis.
struct Aabb {
  static constexpr double kBig = std::numeric_limits<double>::max();
  Vec3 min{kBig, kBig, kBig};
  Vec3 max{-kBig, -kBig, -kBig};

  // Per-axis minima and maxima with p; an undefined (NaN) coordinate leaves the box.
  void extend(const Vec3& p);
  // The union with b, ignoring undefined values.
  void unite(const Aabb& b);
  // dx dy + dy dz + dz dx, each extent floored at 0 (half the surface area).
  double half_area() const;
  // The squared distance from q to the box (0 inside). Inline: every tree query calls it
  // for each node it visits.
  double distance2(const Vec3& q) const {
    double d2 = 0;
    for (int a = 0; a < 3; ++a) {
      const double d = std::max({min[a] - q[a], 0.0, q[a] - max[a]});
      d2 += d * d;
    }
    return d2;
  }
};

// A tree node: a leaf covers order[first, first + count) (count >= 1, left = right = 0);
// an inner node has first = count = 0 and two children.
struct BvhNode {
  Aabb bounds;
  std::uint32_t left = 0, right = 0, first = 0, count = 0;
};

// The running answer of a nearest-item query.
struct BvhBest {
  std::uint32_t found = 0;  // 1 once an item was accepted
  std::uint32_t item = 0;
  double distance2 = std::numeric_limits<double>::infinity();
};

struct Bvh {
  std::vector<Aabb> boxes;           // one per item, in the caller's order
  std::vector<std::uint32_t> order;  // item permutation; each node covers a run of it
  std::vector<BvhNode> nodes;        // preorder, left subtree before right; root 0

  // The tree over `boxes`, split by the `centres` (one per item, not kept). Leaves hold
  // at most 4 items; to depth 39 the split is the cheapest of 16 bins per axis by the
  // surface-area cost (strictly cheaper wins: the earlier axis and bin on ties), else
  // the median along the axis of largest centre extent (the later axis on ties).
  static Bvh build(std::vector<Aabb> boxes, std::span<const Vec3> centres);

  // Descends from `node` and lowers `best` to the nearest item: leaf_test(item) gives
  // the item's squared distance to q. A node whose box distance is not below the best
  // is pruned; the nearer child is visited first (left on ties); within a leaf the
  // items are tried in `order` and only a strictly smaller distance replaces the best.
  template <class LeafTest>
  void nearest(std::uint32_t node, const Vec3& q, LeafTest&& leaf_test, BvhBest& best) const;

  // Calls visit(item) for every item whose box meets `box` (closed boxes), in no order
  // a caller may rely on; `pending` is the caller's scratch list, reused across calls.
  template <class Visit>
  void each_meeting(const Aabb& box, std::vector<std::uint32_t>& pending, Visit&& visit) const;
};

template <class LeafTest>
void Bvh::nearest(std::uint32_t node, const Vec3& q, LeafTest&& leaf_test, BvhBest& best) const {
  // Depth is at most 40 surface-area levels plus the median halvings of 2^32 items.
  struct Pending {
    std::uint32_t node;
    double distance2;
  };
  std::array<Pending, 96> stack;
  std::size_t top = 0;
  QUELLON_ASSERT(node < nodes.size(), "bvh node index");
  stack[top++] = {node, nodes[node].bounds.distance2(q)};
  while (top > 0) {
    const Pending p = stack[--top];
    if (best.distance2 <= p.distance2) continue;
    const BvhNode& n = nodes[p.node];
    if (n.count > 0) {
      for (std::uint32_t k = n.first; k < n.first + n.count; ++k) {
        const std::uint32_t item = order[k];
        const double d = leaf_test(item);
        if (d < best.distance2) best = {1, item, d};
      }
      continue;
    }
    QUELLON_ASSERT(n.left < nodes.size() && n.right < nodes.size(), "bvh node index");
    const double dl = nodes[n.left].bounds.distance2(q), dr = nodes[n.right].bounds.distance2(q);
    QUELLON_ASSERT(top + 2 <= stack.size(), "bvh depth");
    // The nearer child is popped first.
    if (dr < dl) {
      stack[top++] = {n.left, dl};
      stack[top++] = {n.right, dr};
    } else {
      stack[top++] = {n.right, dr};
      stack[top++] = {n.left, dl};
    }
  }
}

template <class Visit>
void Bvh::each_meeting(const Aabb& box, std::vector<std::uint32_t>& pending, Visit&& visit) const {
  if (nodes.empty()) return;
  const auto meet = [&](const Aabb& a) {
    for (int k = 0; k < 3; ++k)
      if (a.max[k] < box.min[k] || box.max[k] < a.min[k]) return false;
    return true;
  };
  pending.assign(1, 0);
  while (!pending.empty()) {
    const BvhNode& node = nodes[pending.back()];
    pending.pop_back();
    if (!meet(node.bounds)) continue;
    if (node.count > 0) {
      for (std::uint32_t k = node.first; k < node.first + node.count; ++k) visit(order[k]);
    } else {
      pending.push_back(node.right);
      pending.push_back(node.left);
    }
  }
}

}  // namespace tessark
