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

  std::size_t node_count() const { return words_.size(); }
  // Node i as given to the constructor (a NaN size may come back with another payload).
  SizeNode node(Index i) const;
  SizeNode root() const { return node(0); }
  const Vec3& box_min() const { return box_min_; }
  const Vec3& box_max() const { return box_max_; }
  double min_size() const { return min_size_; }
  // The root cube: the box centre and half of 1.0001 times the largest box side (the
  // x side raised to 0 first, so that an empty box gives 0).
  const Vec3& root_centre() const { return root_centre_; }
  double root_half_width() const { return root_half_width_; }
  // The depth of the deepest leaf (0 for a leaf root).
  int depth() const { return depth_; }

 private:
  // The descent as the rule states it: compare with the cell's centre on each axis, move
  // the centre by a quarter of the cell's width. Returns the leaf's word.
  std::uint64_t descend(const Vec3& x) const;
  // The same leaf's word from the point's cell on the grid of the deepest level (see
  // CellGrid), or INNER when x lies too close to a cell face for the grid to be sure.
  std::uint64_t locate(const Vec3& x) const;
  void build_cell_grid();

  // One word per node, so that a level of the descent reads 8 bytes: a leaf's size as
  // its bits, or INNER | children. INNER is a negative NaN that no arithmetic produces;
  // a NaN size is stored as the default quiet NaN.
  static constexpr std::uint64_t INNER = 0xffffffff00000000ull;
  static bool is_inner(std::uint64_t word) { return word >> 32 == INNER >> 32; }
  std::vector<std::uint64_t> words_;
  Vec3 box_min_{BIG, BIG, BIG};
  Vec3 box_max_{-BIG, -BIG, -BIG};
  double min_size_ = 0.0;
  Vec3 root_centre_{};
  double root_half_width_ = 0.0;
  int depth_ = 0;

  // The cube cut into 2^depth cells per axis. Every mid-plane of the tree is a face of
  // this grid, so a point's cell index, read as a string of octant bits, is its path
  // down the tree, with no comparison per level. The descent's centres carry rounding
  // errors; a point whose distance to the nearest cell face could be within them (or
  // within the error of its own grid coordinate) is left to the descent. `jump` maps
  // the first `jump_depth` octant digits of a path to the node they reach.
  struct CellGrid {
    bool usable = false;
    Vec3 origin{};           // the cube's lower corner
    double cells_per_unit = 0.0;
    double top = 0.0;        // 2^depth - 0.5: coordinates are clamped to [0.5, top]
    double margin = 0.0;     // in cells: the grid's answer holds farther than this from a face
    int jump_depth = 0;
    std::vector<std::uint64_t> jump;  // the word of the node reached
  };
  CellGrid grid_;
};

}  // namespace tessark
