#pragma once
// SizeField: the target edge length at every point of a model, evaluated once on an
// octree over the model's box and read-only afterwards, so that a point query is one
// descent of the tree.
#include <cstdint>
#include <limits>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/index.hpp"

namespace tessark {

// One cell of the size octree: a leaf holding its size, or an inner node whose eight
// children are the nodes children .. children + 7 of the tree, in octant order (bit 0
// set for the upper half in x, bit 1 in y, bit 2 in z). `size` is not read for an inner
// node.
struct SizeNode {
  double size = 0.0;
  Index children = NONE;

  bool is_leaf() const { return children == NONE; }
};

class SizeField {
 public:
  static constexpr double BIG = std::numeric_limits<double>::max();

  // The tree `nodes` (nodes[0] is the root; every inner node's children follow it and
  // every other node is the child of exactly one node, else an internal error) over the
  // box [box_min, box_max], with `min_size` as the floor of size_at.
  SizeField(std::vector<SizeNode> nodes, const Vec3& box_min, const Vec3& box_max, double min_size);

  // The target size at x: the value of the leaf whose cell holds x, raised to
  // min_size (a NaN on one side gives the other). A coordinate on a cell's mid-plane
  // belongs to the upper half; a point outside the box follows the same rule into a
  // boundary cell; a NaN coordinate takes the lower half at every level.
  double size_at(const Vec3& x) const;
  // The value of the same leaf without the min_size floor.
  double leaf_size_at(const Vec3& x) const;

  const std::vector<SizeNode>& nodes() const { return nodes_; }
  const SizeNode& root() const { return nodes_.front(); }
  const Vec3& box_min() const { return box_min_; }
  const Vec3& box_max() const { return box_max_; }
  double min_size() const { return min_size_; }
  // The root cube: the box centre and half of 1.0001 times the largest box side (the
  // x side raised to 0 first, so that an empty box gives 0).
  const Vec3& root_centre() const { return root_centre_; }
  double root_half_width() const { return root_half_width_; }

 private:
  std::vector<SizeNode> nodes_;
  Vec3 box_min_{BIG, BIG, BIG};
  Vec3 box_max_{-BIG, -BIG, -BIG};
  double min_size_ = 0.0;
  Vec3 root_centre_{};
  double root_half_width_ = 0.0;
};

}  // namespace tessark
