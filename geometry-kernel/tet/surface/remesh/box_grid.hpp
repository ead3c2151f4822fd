#pragma once
// A 3-D hash grid of items registered in every cell their bounding box overlaps (the
// remesher's facets and outline edges). An item whose box spans many cells (one large
// facet among fine ones) is kept in a side list and matched by box overlap instead of
// filling every covered cell; a cell's items still come out in registration order, so
// callers see the same candidates in the same order either way.
#include <array>
#include <cstdint>
#include <vector>

#include "geometry-kernel/tet/surface/point_grid.hpp"

namespace tessark::remesh {

struct BoxGrid {
  using Cell = PointGrid3<std::uint32_t>::Cell;
  struct Spanning {
    Cell first{}, last{};
    std::uint32_t item = 0;
  };
  // Items whose box covers more cells than this go to the side list.
  static constexpr std::uint64_t max_cells_per_item = 64;

  PointGrid3<std::uint32_t> grid;
  std::vector<Spanning> spanning;

  BoxGrid() = default;
  explicit BoxGrid(double cell_size) : grid({0.0, 0.0, 0.0}, cell_size) {}

  double cell_size() const { return grid.cell_size; }
  Cell cell_of(const Vec3& p) const { return grid.cell_of(p); }

  // Registers `item` (ascending from call to call) for the box [lo, hi]; a box that the
  // grid would not store (non-finite, or reaching a saturated cell) is dropped likewise.
  void insert(std::uint32_t item, const Vec3& lo, const Vec3& hi) {
    Cell first, last;
    std::uint64_t count = 1;
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(lo[k]) || !std::isfinite(hi[k])) return;
      first[k] = grid.cell_of(lo)[k];
      last[k] = grid.cell_of(hi)[k];
      if (last[k] < first[k]) return;
      if (last[k] != first[k] && (grid.saturated(first[k]) || grid.saturated(last[k]))) return;
      const std::uint64_t span = static_cast<std::uint64_t>(last[k] - first[k]) + 1;
      count = (span > max_cells_per_item || count * span > max_cells_per_item) ? max_cells_per_item + 1 : count * span;
    }
    if (count <= max_cells_per_item)
      grid.insert_box(item, lo, hi);
    else
      spanning.push_back({first, last, item});
  }

  // Calls f(item) for every item registered in cell c, in registration order.
  template <class F>
  void for_each_in_cell(const Cell& c, F&& f) const {
    const auto listed = grid.values_in(c);
    std::size_t i = 0;
    for (const Spanning& s : spanning) {
      if (c[0] < s.first[0] || c[0] > s.last[0] || c[1] < s.first[1] || c[1] > s.last[1] || c[2] < s.first[2] ||
          c[2] > s.last[2])
        continue;
      while (i < listed.size() && listed[i] < s.item) f(listed[i++]);
      f(s.item);
    }
    while (i < listed.size()) f(listed[i++]);
  }

  // Calls f(item) for every cell at Chebyshev distance exactly k from c (x outermost,
  // z innermost) and every item registered there.
  template <class F>
  void for_each_in_shell(const Cell& c, std::int64_t k, F&& f) const {
    for (std::int64_t dx = -k; dx <= k; ++dx)
      for (std::int64_t dy = -k; dy <= k; ++dy)
        for (std::int64_t dz = -k; dz <= k; ++dz) {
          if (std::max({std::abs(dx), std::abs(dy), std::abs(dz)}) != k) continue;
          for_each_in_cell(Cell{c[0] + dx, c[1] + dy, c[2] + dz}, f);
        }
  }
};

}  // namespace tessark::remesh
