#include "geometry-kernel/tet/surface/spacing_index.hpp"

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"

namespace tessark {

SpacingIndex::SpacingIndex(double base_, double extent) : base(base_) {
  int n = 1;
  while (n < kMaxLevels && !(std::ldexp(base, n - 1) >= extent)) ++n;
  levels.reserve(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) levels.emplace_back(Point2{0.0, 0.0}, std::ldexp(base, j));
}

std::uint32_t SpacingIndex::push(const Point2& p) {
  const auto i = static_cast<std::uint32_t>(points.size());
  points.push_back(p);
  alive.push_back(1);
  for (PointGrid2<std::uint32_t>& level : levels) level.insert(i, p[0], p[1]);
  return i;
}

void SpacingIndex::retire(std::uint32_t i) {
  QUELLON_ASSERT(i < alive.size(), "spacing index: point index out of range");
  alive[i] = 0;
}

bool SpacingIndex::is_clear(const Point2& p, double r2, std::optional<std::uint32_t> exclude) const {
  // Nothing lies strictly closer than a radius of zero (or NaN).
  if (!(r2 > 0.0) || levels.empty()) return true;
  const double r = std::sqrt(r2);
  std::size_t j = 0;
  while (j + 1 < levels.size() && levels[j].cell_size < r) ++j;
  const PointGrid2<std::uint32_t>& level = levels[j];
  if (level.empty()) return true;

  auto blocks = [&](std::uint32_t i) {
    if (exclude && i == *exclude) return false;
    if (!alive[i]) return false;
    const double dx = p[0] - points[i][0], dy = p[1] - points[i][1];
    return dx * dx + dy * dy < r2;
  };
  auto any_in = [&](const std::vector<std::uint32_t>& list) { return std::any_of(list.begin(), list.end(), blocks); };

  // Only the cells that the square [p - r, p + r] overlaps (widened by a few ulps
  // against the rounding of p +- r) can hold a point closer than r: usually 3 x 3, never
  // more than the (2 (ceil(r / s) + 1) + 1)^2 cells around p's cell. Clipped to the
  // occupied cells. A window larger than the occupied cells (a radius far beyond the
  // top level's cells) scans the occupied cells instead: same answer, bounded work.
  std::int64_t first[2], last[2];
  double window = 1.0;
  for (int a = 0; a < 2; ++a) {
    const double pad = std::ldexp(std::fabs(p[a]) + r, -50);
    first[a] = std::max(level.lowest[a], grid_cell(p[a] - r - pad, level.origin[a], level.cell_size));
    last[a] = std::min(level.highest[a], grid_cell(p[a] + r + pad, level.origin[a], level.cell_size));
    if (last[a] < first[a]) return true;
    window *= static_cast<double>(static_cast<__int128>(last[a]) - first[a] + 1);
  }
  if (window > 2.0 * static_cast<double>(level.cells.size())) {
    for (const auto& [cell, list] : level.cells)
      if (any_in(list)) return false;
    return true;
  }
  const std::int64_t u0 = first[0], u1 = last[0], v0 = first[1], v1 = last[1];
  // Offsets, not u <= u1, so a window ending at the largest integer stops.
  for (std::int64_t du = 0; du <= u1 - u0; ++du)
    for (std::int64_t dv = 0; dv <= v1 - v0; ++dv)
      for (std::uint32_t i : level.values_in({u0 + du, v0 + dv}))
        if (blocks(i)) return false;
  return true;
}

}  // namespace tessark
