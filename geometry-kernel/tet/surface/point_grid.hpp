#pragma once
// Uniform hash grids of the surface mesher: square (2-D, chart plane) or cubic (3-D,
// space) cells, only the occupied ones stored, each with its values in insertion
// order. The mesher finds nearby points, segments and chart triangles through them.
// The creator fixes the origin and the cell size; no bounds are needed in advance.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/numeric_cast.hpp"

namespace tessark {

// The cell index of coordinate c along one axis: floor((c - origin) / cell size),
// saturated to the 64-bit range; NaN gives 0.
inline std::int64_t grid_cell(double c, double origin, double cell_size) {
  return quellon::saturating_cast<std::int64_t>(std::floor((c - origin) / cell_size));
}

// `T` is the stored value (a point, segment or triangle index, or a 2-D point); `D`
// the dimension. `lowest`/`highest` bound every cell that ever received a value and
// start inverted (largest / smallest integer) while the grid is empty.
template <class T, std::size_t D>
struct PointGrid {
  using Coord = std::array<double, D>;
  using Cell = std::array<std::int64_t, D>;
  // Compares the words one by one: std::array's own == calls memcmp, which took a tenth
  // of a planar meshing run in cell lookups.
  struct CellEq {
    bool operator()(const Cell& a, const Cell& b) const {
      for (std::size_t k = 0; k < D; ++k)
        if (a[k] != b[k]) return false;
      return true;
    }
  };

  absl::flat_hash_map<Cell, std::vector<T>, absl::Hash<Cell>, CellEq> cells;
  Coord origin{};
  double cell_size = 1.0;
  Cell lowest = filled(std::numeric_limits<std::int64_t>::max());
  Cell highest = filled(std::numeric_limits<std::int64_t>::min());

  PointGrid() = default;
  PointGrid(const Coord& origin_, double cell_size_) : origin(origin_), cell_size(cell_size_) {}

  Cell cell_of(const Coord& p) const {
    Cell c;
    for (std::size_t k = 0; k < D; ++k) c[k] = grid_cell(p[k], origin[k], cell_size);
    return c;
  }

  bool empty() const { return cells.empty(); }

  // Appends `value` to the list of cell `c` and widens the occupied bounds.
  void insert_in_cell(const Cell& c, const T& value) {
    for (std::size_t k = 0; k < D; ++k) {
      if (c[k] < lowest[k]) lowest[k] = c[k];
      if (c[k] > highest[k]) highest[k] = c[k];
    }
    cells[c].push_back(value);
  }

  // 3-D: stores `value` in the cell of point `p`. A non-finite coordinate lands in a
  // saturated (or, for NaN, zero) cell and is stored like any other.
  void insert(const Coord& p, const T& value)
    requires(D == 3)
  {
    insert_in_cell(cell_of(p), value);
  }

  // 3-D: a grid over `points` holding each point's position in the list, inserted in
  // list order. The origin is the componentwise minimum and the cell size
  // max(E / max(cbrt(n), 1), 1e-12 E), E the largest box extent raised to 1e-300;
  // NaN components take no part in the box (none at all: origin 0).
  static PointGrid from_points(std::span<const Coord> points)
    requires(D == 3 && std::is_integral_v<T>)
  {
    Coord lo, hi;
    lo.fill(std::numeric_limits<double>::infinity());
    hi.fill(-std::numeric_limits<double>::infinity());
    for (const Coord& p : points)
      for (std::size_t k = 0; k < D; ++k) {
        if (std::isnan(p[k])) continue;
        lo[k] = std::fmin(lo[k], p[k]);
        hi[k] = std::fmax(hi[k], p[k]);
      }
    double extent = 0.0;
    for (std::size_t k = 0; k < D; ++k) {
      if (lo[k] > hi[k]) lo[k] = hi[k] = 0.0;
      extent = std::fmax(extent, hi[k] - lo[k]);
    }
    extent = std::fmax(extent, 1e-300);
    const double n = static_cast<double>(points.size());
    PointGrid grid(lo, std::fmax(extent / std::fmax(std::cbrt(n), 1.0), extent * 1e-12));
    for (std::size_t i = 0; i < points.size(); ++i) grid.insert(points[i], static_cast<T>(i));
    return grid;
  }

  // 2-D: stores `value` in the cell of (u, v).
  void insert(const T& value, double u, double v)
    requires(D == 2)
  {
    insert_in_cell(cell_of({u, v}), value);
  }

  // 2-D grid of points: the point is both the value and the place.
  void insert_point(const Coord& p)
    requires(D == 2 && std::is_same_v<T, Coord>)
  {
    insert_in_cell(cell_of(p), p);
  }

  // Stores `value` once in every cell that the box [lo, hi] overlaps, the first axis
  // outermost and the last varying fastest (columns outer, rows fastest in 2-D). An
  // inverted box (a high cell below the low cell) stores nothing, and so does a box
  // with a non-finite bound or one that reaches from or to a saturated cell: it would
  // span up to 2^64 cells. A box within one saturated cell is stored there.
  void insert_box(const T& value, const Coord& lo, const Coord& hi) {
    Cell first, last;
    for (std::size_t k = 0; k < D; ++k) {
      if (!std::isfinite(lo[k]) || !std::isfinite(hi[k])) return;
      first[k] = grid_cell(lo[k], origin[k], cell_size);
      last[k] = grid_cell(hi[k], origin[k], cell_size);
      if (last[k] < first[k]) return;
      if (last[k] != first[k] && (saturated(first[k]) || saturated(last[k]))) return;
    }
    Cell c = first;
    for (;;) {
      insert_in_cell(c, value);
      std::size_t k = D;
      while (k > 0 && c[k - 1] == last[k - 1]) {
        c[k - 1] = first[k - 1];
        --k;
      }
      if (k == 0) return;
      ++c[k - 1];
    }
  }

  // 2-D spelling of insert_box: the box [u_min, u_max] x [v_min, v_max].
  void insert_box(const T& value, double u_min, double v_min, double u_max, double v_max)
    requires(D == 2)
  {
    insert_box(value, Coord{u_min, v_min}, Coord{u_max, v_max});
  }

  // The values stored in cell `c` (none for an empty cell).
  std::span<const T> values_in(const Cell& c) const {
    auto it = cells.find(c);
    if (it == cells.end()) return {};
    return it->second;
  }

  // The first stored value whose point (`point_of(value)`) lies within `radius` of `p`,
  // scanning the 27 cells around p's cell (x outermost, z innermost) and each cell's
  // values in insertion order; none when there is no such value or when p's cell lies
  // at the edge of the 64-bit range. Not the nearest value: the first in scan order.
  // A point within the radius but outside those cells is not found, so callers make
  // the cells wider than the radius.
  template <class PointOf>
  std::optional<T> find_near(const Coord& p, double radius, PointOf point_of) const
    requires(D == 3)
  {
    const Cell c = cell_of(p);
    for (std::int64_t x : c)
      if (saturated(x)) return std::nullopt;
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz)
          for (const T& v : values_in({c[0] + dx, c[1] + dy, c[2] + dz})) {
            const Coord& q = point_of(v);
            const double ex = q[0] - p[0], ey = q[1] - p[1], ez = q[2] - p[2];
            if (std::sqrt((ex * ex + ey * ey) + ez * ez) <= radius) return v;
          }
    return std::nullopt;
  }

  static bool saturated(std::int64_t c) {
    return c == std::numeric_limits<std::int64_t>::min() || c == std::numeric_limits<std::int64_t>::max();
  }

 private:
  static constexpr Cell filled(std::int64_t v) {
    Cell c;
    c.fill(v);
    return c;
  }
};

// The chart-plane grid: values are 32-bit indices or 2-D points.
template <class T>
using PointGrid2 = PointGrid<T, 2>;

// The spatial grid: values are point indices (64-bit by default, or 32-bit).
template <class Value = std::uint64_t>
using PointGrid3 = PointGrid<Value, 3>;

}  // namespace tessark
