/*
 * Turns points into two spatial orders. A Morton key scales each coordinate to a 10-bit grid of
 * the given box and interleaves the bits; sorting by key, with the index packed below it, gives
 * the insertion order. The tree build reorders a list of indices, never the points, and splits
 * ranges at the median with an explicit stack, appending nodes as it goes.
 */
#include "geometry-kernel/tet/volume/points.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace tessark {

namespace {

// The 10 bits of q spread to every third bit.
std::uint32_t spread(std::uint32_t q) {
  // Each step moves the upper bits of every group up and masks off the stale copies, until two
  // zero bits separate neighbours: 3 (binary 11) stays 3 up to the last step, which makes it 9
  // (binary 1001).
  q &= 0x3FF;
  q = (q | (q << 16)) & 0x030000FF;
  q = (q | (q << 8)) & 0x0300F00F;
  q = (q | (q << 4)) & 0x030C30C3;
  q = (q | (q << 2)) & 0x09249249;
  return q;
}

constexpr double kHugeCoordinate = std::numeric_limits<double>::max();

}  // namespace

std::uint32_t morton_key(const Vec3& p, const Vec3& lo, const Vec3& hi) {
  std::uint32_t q[3];
  for (int a = 0; a < 3; ++a) {
    // fmax drops a NaN extent for the floor.
    const double e = std::fmax(hi[a] - lo[a], 1e-300);
    double t = ((p[a] - lo[a]) / e) * 1023;
    // Both comparisons are false for a NaN, so it passes the clamp and reaches the cast. In a box
    // from 0 to 2 the coordinate 1 gives 511.5, hence grid step 511.
    if (t < 0) t = 0;
    if (t > 1023) t = 1023;
    q[a] = quellon::saturating_cast<std::uint32_t>(t);
  }
  return spread(q[0]) | (spread(q[1]) << 1) | (spread(q[2]) << 2);
}

std::vector<std::uint32_t> morton_order(std::span<const Vec3> points, const Vec3& lo, const Vec3& hi) {
  QUELLON_ASSERT(points.size() <= std::numeric_limits<std::uint32_t>::max(), "index out of range: too many points");
  // Key above, index below: a plain sort of these is the stable sort by key.
  std::vector<std::uint64_t> keyed(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    keyed[i] = (std::uint64_t{morton_key(points[i], lo, hi)} << 32) | i;
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> order(points.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = static_cast<std::uint32_t>(keyed[i]);
  return order;
}

std::uint32_t PointTree::build_node(std::span<const Vec3> points, std::uint32_t first, std::uint32_t end) {
  // Depth first without recursion: a frame is a range still to build and the node
  // that takes it as a child (NONE-like for the subtree's root).
  struct Frame {
    std::uint32_t first, end;
    std::uint32_t parent;  // node index, or UINT32_MAX for the root of this call
    bool right;
  };
  constexpr std::uint32_t NO_PARENT = std::numeric_limits<std::uint32_t>::max();
  QUELLON_ASSERT(first <= end && end <= order.size(), "index out of range: point tree range");
  for (std::uint32_t i = first; i < end; ++i)
    QUELLON_ASSERT(order[i] < points.size(), "index out of range: point tree entry");
  QUELLON_ASSERT(nodes.size() < NO_PARENT, "index out of range: point tree nodes");
  const auto root = static_cast<std::uint32_t>(nodes.size());
  std::vector<Frame> stack{{first, end, NO_PARENT, false}};
  while (!stack.empty()) {
    const Frame fr = stack.back();
    stack.pop_back();
    PointTreeNode node;
    node.box_min = {kHugeCoordinate, kHugeCoordinate, kHugeCoordinate};
    node.box_max = {-kHugeCoordinate, -kHugeCoordinate, -kHugeCoordinate};
    for (std::uint32_t i = fr.first; i < fr.end; ++i)
      for (int a = 0; a < 3; ++a) {
        node.box_min[a] = std::fmin(node.box_min[a], points[order[i]][a]);
        node.box_max[a] = std::fmax(node.box_max[a], points[order[i]][a]);
      }
    node.kind = PointTreeNode::LEAF;
    node.first = fr.first;
    node.second = fr.end;
    const auto k = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(node);
    // The parent is named by index because push_back may move the nodes. Its first and second held
    // its own range until now; the frames carry copies, so child numbers can overwrite them.
    if (fr.parent != NO_PARENT) (fr.right ? nodes[fr.parent].second : nodes[fr.parent].first) = k;
    if (fr.end - fr.first <= LEAF_SIZE) continue;

    Vec3 e;
    for (int a = 0; a < 3; ++a) e[a] = node.box_max[a] - node.box_min[a];
    // Extents 2, 2, 1 split along y; with 2, 2, 2 the next test finds no strict excess and takes
    // z.
    const int t = std::strong_order(e[1], e[0]) >= 0 ? 1 : 0;
    const int axis = std::strong_order(e[t], e[2]) > 0 ? t : 2;
    const std::uint32_t mid = fr.first + (fr.end - fr.first) / 2;
    // The total order ranks NaN coordinates too, where a plain less-than would break the strict
    // weak ordering nth_element needs. Nine points split into 4 and 5.
    std::nth_element(order.begin() + fr.first, order.begin() + mid, order.begin() + fr.end,
                     [&](std::uint32_t i, std::uint32_t j) { return std::strong_order(points[i][axis], points[j][axis]) < 0; });
    nodes[k].kind = PointTreeNode::INNER;
    // The left half is built first: pushed last.
    stack.push_back({mid, fr.end, k, true});
    stack.push_back({fr.first, mid, k, false});
  }
  return root;
}

PointTree PointTree::build(std::span<const Vec3> points) {
  QUELLON_ASSERT(points.size() < std::numeric_limits<std::uint32_t>::max(), "index out of range: too many points");
  PointTree tree;
  tree.order.resize(points.size());
  for (std::uint32_t i = 0; i < tree.order.size(); ++i) tree.order[i] = i;
  // An empty input still yields one node, a leaf with an empty range.
  tree.build_node(points, 0, static_cast<std::uint32_t>(points.size()));
  return tree;
}

}  // namespace tessark
