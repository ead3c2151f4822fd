#pragma once
// The nearest value of a 3-D hash grid to a point, searched shell by shell (Chebyshev
// rings of cells) outwards from the point's cell. The facet search of the charts and
// the boundary-sample search of the atlas cuts share it.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"

namespace tessark {

// The value v of `grid` with the least distance2(v), searched from the cell of p over
// the shells that reach the occupied cells. After shell r the search stops once the
// best squared distance is at most ((r - slack) * cell size)^2 and that reach is
// positive: with slack 0 this is the exact bound of a point inside its cell, slack 1
// keeps a whole cell in hand against rounding. The earliest in shell, cell (x, y, z
// ascending) and list order wins a tie. None when the grid is empty or p's cell lies
// beyond every occupied shell. Far from the occupied cells the search runs over the
// occupied cells instead of the (mostly empty) shells, with the same result.
template <class T, class Distance2>
std::optional<T> nearest_in_shells(const PointGrid3<T>& grid, const Vec3& p, int slack, Distance2&& distance2) {
  using Cell3 = typename PointGrid3<T>::Cell;
  using Wide = __int128;
  if (grid.empty()) return std::nullopt;
  const Cell3 c = grid.cell_of(p);
  Wide r_max = 0, r_min = std::numeric_limits<std::int64_t>::min();
  for (int k = 0; k < 3; ++k) {
    r_max = std::max({r_max, static_cast<Wide>(c[k]) - grid.lowest[k], static_cast<Wide>(grid.highest[k]) - c[k]});
    r_min = std::max({r_min, static_cast<Wide>(grid.lowest[k]) - c[k], static_cast<Wide>(c[k]) - grid.highest[k]});
  }
  if (r_min > r_max) return std::nullopt;

  std::optional<T> best;
  double best_d2 = 0.0;
  auto visit = [&](std::span<const T> list) {
    for (const T& v : list) {
      const double d2 = distance2(v);
      if (!best || d2 < best_d2) {
        best = v;
        best_d2 = d2;
      }
    }
  };
  // Whether the search may stop after shell r: nothing farther can be nearer.
  auto done_after = [&](Wide r) {
    const double reach = static_cast<double>(r) * grid.cell_size - static_cast<double>(slack) * grid.cell_size;
    return best && reach > 0.0 && best_d2 <= reach * reach;
  };

  // The cells of shell r inside the occupied bounds, per axis.
  auto axis_range = [&](int k, Wide r, Wide& lo, Wide& hi) {
    lo = std::max<Wide>(static_cast<Wide>(c[k]) - r, grid.lowest[k]);
    hi = std::min<Wide>(static_cast<Wide>(c[k]) + r, grid.highest[k]);
    return lo <= hi;
  };
  // How many cells of the cube c +- r lie inside the occupied bounds.
  auto clipped_cube = [&](Wide r) {
    double count = 1.0;
    for (int k = 0; k < 3; ++k) {
      Wide lo, hi;
      if (r < 0 || !axis_range(k, r, lo, hi)) return 0.0;
      count *= static_cast<double>(hi - lo + 1);
    }
    return count;
  };
  // Shells are scanned while their cells, empty ones included, stay within a budget of
  // the occupied cells; past it (a point far from the occupied cells, or occupied
  // cells far apart) the occupied cells are visited directly. Every loop step below
  // visits at least one cell of the shell, so the budget bounds the work.
  const double occupied = static_cast<double>(grid.cells.size());
  double budget = 4.0 * occupied + 1024.0;

  Wide r = std::max<Wide>(r_min, 0);
  for (;; ++r) {
    const double shell = clipped_cube(r) - clipped_cube(r - 1);
    if (shell > budget) break;
    budget -= shell;
    Wide lo[3], hi[3];
    bool any = true;
    for (int k = 0; k < 3; ++k) any = axis_range(k, r, lo[k], hi[k]) && any;
    if (any) {
      // The shell's two end values on an axis that lie inside the occupied bounds, in
      // ascending order (one when r = 0).
      Wide ends[3][2];
      int count[3];
      for (int k = 0; k < 3; ++k) {
        count[k] = 0;
        const Wide below = static_cast<Wide>(c[k]) - r, above = static_cast<Wide>(c[k]) + r;
        if (below >= lo[k] && below <= hi[k]) ends[k][count[k]++] = below;
        if (above != below && above >= lo[k] && above <= hi[k]) ends[k][count[k]++] = above;
      }
      // Calls f over the whole range of axis k, or over its shell ends only.
      auto over = [&](int k, bool whole, auto&& f) {
        if (whole) {
          for (Wide v = lo[k]; v <= hi[k]; ++v) f(v);
        } else {
          for (int i = 0; i < count[k]; ++i) f(ends[k][i]);
        }
      };
      // x outer, y middle, z inner, each ascending; a line of the cube holds shell
      // cells inside it only where an outer coordinate is at a shell end.
      over(0, count[1] > 0 || count[2] > 0, [&](Wide x) {
        const bool x_end = x - c[0] == r || c[0] - x == r;
        over(1, x_end || count[2] > 0, [&](Wide y) {
          const bool outer_end = x_end || y - c[1] == r || c[1] - y == r;
          over(2, outer_end, [&](Wide z) {
            visit(grid.values_in(
                {static_cast<std::int64_t>(x), static_cast<std::int64_t>(y), static_cast<std::int64_t>(z)}));
          });
        });
      });
    }
    if (done_after(r) || r + 1 > r_max) return best;
  }

  // Visit the occupied cells at Chebyshev distance >= r in shell order (distance, then
  // x, y, z), with the same stop rule.
  auto chebyshev = [&](const Cell3& a) {
    Wide d = 0;
    for (int k = 0; k < 3; ++k) {
      const Wide e = static_cast<Wide>(a[k]) - c[k];
      d = std::max(d, e < 0 ? -e : e);
    }
    return d;
  };
  std::vector<std::tuple<Wide, Cell3, const std::vector<T>*>> rest;
  for (const auto& [cell, list] : grid.cells) {
    const Wide d = chebyshev(cell);
    if (d >= r) rest.emplace_back(d, cell, &list);
  }
  std::sort(rest.begin(), rest.end(), [](const auto& s, const auto& t) {
    return std::tie(std::get<0>(s), std::get<1>(s)) < std::tie(std::get<0>(t), std::get<1>(t));
  });
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const Wide d = std::get<0>(rest[i]);
    // Shells r .. d-1 were empty; the stop rule only loosens with the radius.
    if (d > r && done_after(d - 1)) break;
    visit(*std::get<2>(rest[i]));
    if ((i + 1 == rest.size() || std::get<0>(rest[i + 1]) != d) && done_after(d)) break;
  }
  return best;
}

}  // namespace tessark
