#pragma once
// Spatial orders of point sets for the volume mesher: the Morton order in which points
// are inserted into a Delaunay tetrahedralisation (each walk starts where the previous
// insertion ended, so neighbours in this order should be neighbours in space), and a kd
// tree over a region's vertices for nearest-point and box searches.
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// The 30-bit Morton key of p in the box [lo, hi]: per axis 10 bits, floor of the
// position in the box times 1023 (extent floored at 1e-300, points outside clamped,
// NaN giving 0), interleaved x, y, z from the lowest bit up.
std::uint32_t morton_key(const Vec3& p, const Vec3& lo, const Vec3& hi);

// The indices 0..n-1 by ascending Morton key in the given box (not the points' own);
// equal keys keep ascending index order.
std::vector<std::uint32_t> morton_order(std::span<const Vec3> points, const Vec3& lo, const Vec3& hi);

// One node of a PointTree.
struct PointTreeNode {
  static constexpr std::uint32_t INNER = 0;
  static constexpr std::uint32_t LEAF = 1;

  // Componentwise minimum and maximum of the node's points (NaN coordinates left out);
  // +-1.7976931348623157e+308 (inverted) for no point.
  Vec3 box_min{};
  Vec3 box_max{};
  std::uint32_t kind = LEAF;
  // A leaf: the range [first, second) of PointTree::order. An inner node: its left
  // child (first) and its right child (second).
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};

// A kd tree over point indices: leaves of at most 8 points, inner nodes split their
// range in the middle along the axis of largest extent (ties to the later axis), the
// left half not above the right one in IEEE total order. Root is node 0; the nodes go
// in depth-first order, a node before its left subtree, that before the right one.
struct PointTree {
  static constexpr std::uint32_t LEAF_SIZE = 8;

  std::vector<PointTreeNode> nodes;
  // A permutation of the covered point indices; the caller fills it with 0..n-1 and the
  // build reorders it.
  std::vector<std::uint32_t> order;

  // Builds the subtree over order[first, end) and returns its node index. A range
  // beyond `order`, or an entry of `order` beyond `points`, is an internal error.
  std::uint32_t build_node(std::span<const Vec3> points, std::uint32_t first, std::uint32_t end);

  // The tree over all of `points`.
  static PointTree build(std::span<const Vec3> points);
};

}  // namespace tessark
