#include "geometry-kernel/tet/sizing/field.hpp"

#include <cmath>
#include <utility>

#include "common/internal_error.hpp"

namespace tessark {

SizeField::SizeField(std::vector<SizeNode> nodes, const Vec3& box_min, const Vec3& box_max, double min_size)
    : nodes_(std::move(nodes)), box_min_(box_min), box_max_(box_max), min_size_(min_size) {
  QUELLON_ASSERT(!nodes_.empty(), "size field without a root node");
  // Children after their parent keep every descent finite; one parent per node makes
  // the nodes a tree.
  std::vector<std::uint8_t> parents(nodes_.size(), 0);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Index c = nodes_[i].children;
    if (c == NONE) continue;
    QUELLON_ASSERT(c > i && std::size_t{c} + 8 <= nodes_.size(), "size tree node with children out of order or range");
    for (Index k = c; k < c + 8; ++k) {
      QUELLON_ASSERT(parents[k] == 0, "size tree node with two parents");
      parents[k] = 1;
    }
  }
  for (std::size_t i = 1; i < nodes_.size(); ++i) QUELLON_ASSERT(parents[i] != 0, "size tree node without a parent");

  double side = std::fmax(box_max_[0] - box_min_[0], 0.0);
  for (int k = 1; k < 3; ++k) side = std::fmax(side, box_max_[k] - box_min_[k]);
  for (int k = 0; k < 3; ++k) root_centre_[k] = (box_min_[k] + box_max_[k]) / 2.0;
  root_half_width_ = 0.5 * 1.0001 * side;
}

double SizeField::leaf_size_at(const Vec3& x) const {
  const SizeNode* node = nodes_.data();
  double cx = root_centre_[0], cy = root_centre_[1], cz = root_centre_[2];
  double s = root_half_width_;
  while (node->children != NONE) {
    // Comparisons only: a NaN coordinate is never >= and takes the lower half.
    const bool ux = x[0] >= cx, uy = x[1] >= cy, uz = x[2] >= cz;
    const double h = s / 2.0;
    cx += ux ? h : -h;
    cy += uy ? h : -h;
    cz += uz ? h : -h;
    s = h;
    node = nodes_.data() + node->children + (unsigned{ux} | unsigned{uy} << 1 | unsigned{uz} << 2);
  }
  return node->size;
}

double SizeField::size_at(const Vec3& x) const { return std::fmax(leaf_size_at(x), min_size_); }

}  // namespace tessark
