#include "geometry-kernel/tet/sizing/field.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/interval.hpp"

namespace tessark {

namespace {

// Deepest tree that the grid serves: three 21-bit cell indices interleave into 63 bits.
constexpr int MAX_GRID_DEPTH = 21;
// Levels that the jump table skips: 8^4 entries (32 KiB) stay in a core's caches; a
// deeper table measured no faster on trees of a few million nodes.
constexpr int MAX_JUMP_DEPTH = 4;

// The bits of v (below 2^21) spread to every third bit: bit i moves to bit 3i.
std::uint64_t spread_bits(std::uint64_t v) {
  v &= 0x1fffff;
  v = (v | v << 32) & 0x1f00000000ffffull;
  v = (v | v << 16) & 0x1f0000ff0000ffull;
  v = (v | v << 8) & 0x100f00f00f00f00full;
  v = (v | v << 4) & 0x10c30c30c30c30c3ull;
  v = (v | v << 2) & 0x1249249249249249ull;
  return v;
}

}  // namespace

SizeField::SizeField(std::vector<SizeNode> nodes, const Vec3& box_min, const Vec3& box_max, double min_size)
    : box_min_(box_min), box_max_(box_max), min_size_(min_size) {
  QUELLON_ASSERT(!nodes.empty(), "size field without a root node");
  // Children after their parent keep every descent finite; one parent per node makes
  // the nodes a tree. Depths follow in the same pass, parents coming first.
  std::vector<std::uint8_t> parents(nodes.size(), 0);
  std::vector<int> depth(nodes.size(), 0);
  words_.resize(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Index c = nodes[i].children;
    if (c == NONE) {
      const double size = std::isnan(nodes[i].size) ? std::numeric_limits<double>::quiet_NaN() : nodes[i].size;
      words_[i] = std::bit_cast<std::uint64_t>(size);
      continue;
    }
    QUELLON_ASSERT(c > i && std::size_t{c} + 8 <= nodes.size(), "size tree node with children out of order or range");
    for (Index k = c; k < c + 8; ++k) {
      QUELLON_ASSERT(parents[k] == 0, "size tree node with two parents");
      parents[k] = 1;
      depth[k] = depth[i] + 1;
    }
    depth_ = std::max(depth_, depth[i] + 1);
    words_[i] = INNER | c;
  }
  for (std::size_t i = 1; i < nodes.size(); ++i) QUELLON_ASSERT(parents[i] != 0, "size tree node without a parent");

  double side = std::fmax(box_max_[0] - box_min_[0], 0.0);
  for (int k = 1; k < 3; ++k) side = std::fmax(side, box_max_[k] - box_min_[k]);
  for (int k = 0; k < 3; ++k) root_centre_[k] = (box_min_[k] + box_max_[k]) / 2.0;
  root_half_width_ = 0.5 * 1.0001 * side;
  build_cell_grid();
}

// The grid holds the descent's answer where the rounding of the descent's centres and
// of the point's grid coordinate cannot matter. In exact arithmetic the centres at depth
// below D are faces of the grid of 2^D cells per axis from the corner c0 - s0. Each
// centre is a sum of at most D halvings of s0 (exact in the normal range) and its
// rounding adds at most half a unit in the last place of a number no larger than
// M = |c0| + s0 per step; the grid coordinate t = (x - (c0 - s0)) / w (w = 2 s0 / 2^D)
// errs by a few units of M / w and of t. A point farther than the sum of both from a
// face is on the same side of every centre as the exact answer says.
void SizeField::build_cell_grid() {
  const int d = depth_;
  const double s0 = root_half_width_;
  if (d < 1 || d > MAX_GRID_DEPTH || !(s0 > 0.0) || !std::isfinite(s0)) return;
  // The deepest halving must stay a normal number to be exact.
  if (!(std::ldexp(s0, -(d + 1)) >= std::numeric_limits<double>::min())) return;
  double m = 0.0;
  for (int k = 0; k < 3; ++k) {
    if (!std::isfinite(root_centre_[k])) return;
    m = std::max(m, std::fabs(root_centre_[k]) + s0);
  }
  CellGrid g;
  const double cells = std::ldexp(1.0, d);
  g.cells_per_unit = cells / (2.0 * s0);
  g.top = cells - 0.5;
  const double unit = std::ldexp(1.0, -52);
  g.margin = 2.0 * ((d + 6) * m * unit * g.cells_per_unit + (cells + 1.0) * 4.0 * unit);
  if (!(g.margin < 0.25) || !std::isfinite(g.cells_per_unit)) return;
  for (int k = 0; k < 3; ++k) g.origin[k] = root_centre_[k] - s0;

  // Each table entry follows its prefix's octant digits from the root, stopping at a leaf.
  g.jump_depth = std::min(d, MAX_JUMP_DEPTH);
  g.jump.resize(std::size_t{1} << (3 * g.jump_depth));
  for (std::size_t prefix = 0; prefix < g.jump.size(); ++prefix) {
    Index n = 0;
    for (int shift = 3 * (g.jump_depth - 1); shift >= 0 && is_inner(words_[n]); shift -= 3)
      n = static_cast<Index>(words_[n]) + static_cast<Index>((prefix >> shift) & 7);
    g.jump[prefix] = words_[n];
  }
  g.usable = true;
  grid_ = std::move(g);
}

SizeNode SizeField::node(Index i) const {
  const std::uint64_t w = words_.at(i);
  if (is_inner(w)) return {0.0, static_cast<Index>(w)};
  return {std::bit_cast<double>(w), NONE};
}

std::uint64_t SizeField::descend(const Vec3& x) const {
  std::uint64_t w = words_[0];
  double cx = root_centre_[0], cy = root_centre_[1], cz = root_centre_[2];
  double s = root_half_width_;
  while (is_inner(w)) {
    // Comparisons only: a NaN coordinate is never >= and takes the lower half.
    const bool ux = x[0] >= cx, uy = x[1] >= cy, uz = x[2] >= cz;
    const double h = s / 2.0;
    cx += ux ? h : -h;
    cy += uy ? h : -h;
    cz += uz ? h : -h;
    s = h;
    w = words_[static_cast<Index>(w) + (Index{ux} | Index{uy} << 1 | Index{uz} << 2)];
  }
  return w;
}

std::uint64_t SizeField::locate(const Vec3& x) const {
  std::uint64_t path = 0;
  bool sure = true;
  for (int k = 0; k < 3; ++k) {
    double t = (x[k] - grid_.origin[k]) * grid_.cells_per_unit;
    // Below the second cell face (NaN too) is cell 0, above the last one the last cell:
    // the middle of those cells is as good, and far from a face.
    t = t >= 0.5 ? t : 0.5;
    t = t <= grid_.top ? t : grid_.top;
    // floor(t) in the low bits of t - 0.5 + 2^52 (t is in [0.5, 2^21]; a tie would need
    // t on a face, which the margin test refuses anyway).
    const double rounded = (t - 0.5) + 0x1p52;
    const std::uint64_t cell = std::bit_cast<std::uint64_t>(rounded) & 0x1fffff;
    const double offset = t - (rounded - 0x1p52);
    sure &= (offset > grid_.margin) & (offset < 1.0 - grid_.margin);
    path |= spread_bits(cell) << k;
  }
  if (!sure) return INNER;
  int shift = 3 * (depth_ - grid_.jump_depth);
  std::uint64_t w = grid_.jump[path >> shift];
  while (is_inner(w)) {
    shift -= 3;
    w = words_[static_cast<Index>(w) + static_cast<Index>((path >> shift) & 7)];
  }
  return w;
}

double SizeField::leaf_size_at(const Vec3& x) const {
  if (grid_.usable) {
    const std::uint64_t w = locate(x);
    if (!is_inner(w)) return std::bit_cast<double>(w);
  }
  return std::bit_cast<double>(descend(x));
}

double SizeField::size_at(const Vec3& x) const { return detail::max_num(leaf_size_at(x), min_size_); }

}  // namespace tessark
