#pragma once
// SpacingIndex: the points placed so far by planar meshing, with a pyramid of grids
// that tells whether a disc holds no live point. Level j has cells base * 2^j wide, so
// every query radius finds a level whose cells match it and visits few cells.
#include <cstdint>
#include <optional>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"

namespace tessark {

struct SpacingIndex {
  // Every point ever added, by index.
  std::vector<Point2> points;
  // 1 while the point counts, 0 once retired (a retired point stays in the cells).
  std::vector<std::uint8_t> alive;
  // Level j: origin (0, 0), cell size base * 2^j.
  std::vector<PointGrid2<std::uint32_t>> levels;
  // The cell size of level 0.
  double base = 1.0;

  // At most this many levels.
  static constexpr int kMaxLevels = 40;

  SpacingIndex() = default;
  // An empty index whose top level's cells are at least `extent` wide (the fewest
  // levels that reach it, at most kMaxLevels).
  SpacingIndex(double base, double extent);

  // Appends p as a live point and stores it in every level; its index.
  std::uint32_t push(const Point2& p);
  // Point i no longer counts.
  void retire(std::uint32_t i);
  // Whether no live point other than `exclude` lies strictly closer to p than sqrt(r2).
  bool is_clear(const Point2& p, double r2, std::optional<std::uint32_t> exclude = std::nullopt) const;
};

}  // namespace tessark
