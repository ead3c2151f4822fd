#pragma once
// Size fields made by hand for the tests (and benchmarks) of the stages that read one:
// a tree written out node by node, a constant field, and the graded field of one size
// point, refined the way the field's builder refines (a cell splits while it is wider
// than the size at its centre) down to a given depth.
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "geometry-kernel/tet/sizing/field.hpp"

namespace tessark::testing {

// An entry of a tree written out depth-first: a size is a leaf; SPLIT is an inner node,
// followed by the entries of its eight children in octant order.
inline constexpr std::optional<double> SPLIT = std::nullopt;

inline SizeField size_field_from_preorder(std::span<const std::optional<double>> entries, const Vec3& box_min,
                                          const Vec3& box_max, double min_size = 0.0) {
  std::vector<SizeNode> nodes(1);
  std::vector<Index> open{0};  // nodes still waiting for their entry, next on top
  for (const std::optional<double>& entry : entries) {
    if (open.empty()) throw std::invalid_argument("size tree entries after the last node");
    const Index at = open.back();
    open.pop_back();
    if (entry) {
      nodes[at].size = *entry;
      continue;
    }
    const auto first = static_cast<Index>(nodes.size());
    nodes[at].children = first;
    nodes.resize(nodes.size() + 8);
    for (Index k = 8; k-- > 0;) open.push_back(first + k);
  }
  if (!open.empty()) throw std::invalid_argument("size tree entries end inside the tree");
  return SizeField(std::move(nodes), box_min, box_max, min_size);
}

inline SizeField size_field_from_preorder(std::initializer_list<std::optional<double>> entries, const Vec3& box_min,
                                          const Vec3& box_max, double min_size = 0.0) {
  return size_field_from_preorder(std::span<const std::optional<double>>(entries.begin(), entries.size()), box_min,
                                  box_max, min_size);
}

// One leaf of size h over the box.
inline SizeField constant_size_field(const Vec3& box_min, const Vec3& box_max, double h, double min_size = 0.0) {
  return SizeField({SizeNode{h, NONE}}, box_min, box_max, min_size);
}

// A cell of a size tree: its node, centre, half-width and depth.
struct SizeCell {
  Index node = 0;
  Vec3 centre{};
  double half_width = 0.0;
  int depth = 0;
};

inline SizeCell root_cell(const SizeField& f) { return {0, f.root_centre(), f.root_half_width(), 0}; }

// The cells of the eight children (nodes first .. first + 7) of `cell`, in octant order:
// half-width s/2, centres c +- s/2 as the descent computes them.
inline std::array<SizeCell, 8> child_cells(const SizeCell& cell, Index first) {
  std::array<SizeCell, 8> out;
  const double q = cell.half_width / 2.0;
  for (Index k = 0; k < 8; ++k) {
    out[k] = {first + k, cell.centre, q, cell.depth + 1};
    for (int a = 0; a < 3; ++a) out[k].centre[a] += (k >> a & 1) ? q : -q;
  }
  return out;
}

// The cell of the leaf that holds p, by the query's descent rule (x >= centre: upper).
inline SizeCell leaf_cell_at(const SizeField& f, const Vec3& p) {
  SizeCell cell = root_cell(f);
  while (!f.node(cell.node).is_leaf()) {
    unsigned octant = 0;
    for (int a = 0; a < 3; ++a) octant |= unsigned{p[a] >= cell.centre[a]} << a;
    cell = child_cells(cell, f.node(cell.node).children)[octant];
  }
  return cell;
}

// Every leaf's cell, in node order.
inline std::vector<SizeCell> leaf_cells(const SizeField& f) {
  std::vector<SizeCell> leaves;
  std::vector<SizeCell> open{root_cell(f)};
  while (!open.empty()) {
    const SizeCell cell = open.back();
    open.pop_back();
    const SizeNode n = f.node(cell.node);
    if (n.is_leaf())
      leaves.push_back(cell);
    else
      for (const SizeCell& c : child_cells(cell, n.children)) open.push_back(c);
  }
  std::sort(leaves.begin(), leaves.end(), [](const SizeCell& a, const SizeCell& b) { return a.node < b.node; });
  return leaves;
}

// The field of the size point (source, h0) with growth rate `grading`: a cell of
// half-width s centred at c has the size h = h0 + grading * |c - source| and splits
// unless 2s <= h or its depth is max_depth (a NaN size splits); a leaf keeps the size
// at its centre. max_depth 2 gives the two-level graded field.
inline SizeField graded_size_field(const Vec3& box_min, const Vec3& box_max, const Vec3& source, double h0,
                                   double grading, int max_depth = 2, double min_size = 0.0) {
  std::vector<SizeNode> nodes(1);
  std::vector<SizeCell> open{root_cell(SizeField({SizeNode{}}, box_min, box_max, min_size))};
  while (!open.empty()) {
    const SizeCell cell = open.back();
    open.pop_back();
    const double h = h0 + grading * vec3::norm(vec3::sub(cell.centre, source));
    if (2.0 * cell.half_width <= h || cell.depth >= max_depth) {
      nodes[cell.node].size = h;
      continue;
    }
    const auto first = static_cast<Index>(nodes.size());
    nodes[cell.node].children = first;
    nodes.resize(nodes.size() + 8);
    for (const SizeCell& c : child_cells(cell, first)) open.push_back(c);
  }
  return SizeField(std::move(nodes), box_min, box_max, min_size);
}

}  // namespace tessark::testing
