#pragma once
// A uniform 3-D hash grid of mesh points: cubic cells, only the occupied ones stored,
// each with its values in insertion order. The mesher finds nearby points through it.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common/numeric_cast.hpp"

namespace tessark {

// `Value` is the stored point index (64-bit or 32-bit).
template <class Value = std::uint64_t>
struct PointGrid3 {
  using Point3 = std::array<double, 3>;
  using Cell = std::array<std::int64_t, 3>;

  absl::flat_hash_map<Cell, std::vector<Value>> cells;
  Point3 origin{};
  double cell_size = 1.0;
  Cell lowest{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
              std::numeric_limits<std::int64_t>::max()};
  Cell highest{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(),
               std::numeric_limits<std::int64_t>::min()};

  PointGrid3() = default;
  PointGrid3(const Point3& origin_, double cell_size_) : origin(origin_), cell_size(cell_size_) {}

  // floor((p - origin) / cell size) per axis, saturated to the 64-bit range; NaN gives 0.
  Cell cell_of(const Point3& p) const {
    Cell c;
    for (int k = 0; k < 3; ++k) c[k] = quellon::saturating_cast<std::int64_t>(std::floor((p[k] - origin[k]) / cell_size));
    return c;
  }

  // Appends `value` to the list of the cell of `p` and widens the occupied bounds.
  void insert(const Point3& p, Value value) {
    const Cell c = cell_of(p);
    for (int k = 0; k < 3; ++k) {
      if (c[k] < lowest[k]) lowest[k] = c[k];
      if (c[k] > highest[k]) highest[k] = c[k];
    }
    cells[c].push_back(value);
  }

  // The values stored in cell `c` (none for an empty cell).
  std::span<const Value> values_in(const Cell& c) const {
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
  std::optional<Value> find_near(const Point3& p, double radius, PointOf point_of) const {
    const Cell c = cell_of(p);
    for (std::int64_t x : c)
      if (x == std::numeric_limits<std::int64_t>::min() || x == std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz)
          for (Value v : values_in({c[0] + dx, c[1] + dy, c[2] + dz})) {
            const Point3& q = point_of(v);
            const double ex = q[0] - p[0], ey = q[1] - p[1], ez = q[2] - p[2];
            if (std::sqrt((ex * ex + ey * ey) + ez * ez) <= radius) return v;
          }
    return std::nullopt;
  }
};

}  // namespace tessark
