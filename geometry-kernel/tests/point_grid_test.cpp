#include "geometry-kernel/tet/surface/point_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using tessark::PointGrid3;
using P = std::array<double, 3>;

namespace {

// A grid of cell size 1 at the origin over `points`, each stored under its index.
PointGrid3<> grid_of(const std::vector<P>& points) {
  PointGrid3<> g({0, 0, 0}, 1.0);
  for (std::size_t i = 0; i < points.size(); ++i) g.insert(points[i], i);
  return g;
}

}  // namespace

TEST(PointGrid3, InsertKeepsOrderAndWidensTheOccupiedCells) {
  PointGrid3<std::uint32_t> g({1, 1, 1}, 0.5);
  g.insert({1.2, 1.2, 1.2}, 7);
  g.insert({1.3, 1.1, 1.4}, 7);  // the same cell, stored again
  g.insert({0.0, 2.6, 1.0}, 9);
  EXPECT_EQ(std::vector<std::uint32_t>(g.values_in({0, 0, 0}).begin(), g.values_in({0, 0, 0}).end()),
            (std::vector<std::uint32_t>{7, 7}));
  EXPECT_EQ(g.values_in({-2, 3, 0}).size(), 1u);
  EXPECT_TRUE(g.values_in({5, 5, 5}).empty());
  EXPECT_EQ(g.lowest, (PointGrid3<>::Cell{-2, 0, 0}));
  EXPECT_EQ(g.highest, (PointGrid3<>::Cell{0, 3, 0}));
  // Cells saturate at the integer range; NaN lands in cell 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(g.cell_of({1e300, -1e300, nan}),
            (PointGrid3<>::Cell{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0}));
}

TEST(PointGrid3, FindNearTakesTheFirstWithinTheRadiusInScanOrder) {
  const std::vector<P> points{{0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}, {0.5, 0.5, 1.5}, {0.6, 0.5, 0.5}, {-0.4, 0.5, 0.5}};
  const auto g = grid_of(points);
  auto at = [&](std::uint64_t i) -> const P& { return points.at(i); };
  // The test is <=: a point exactly at the radius is found, one a hair beyond is not.
  EXPECT_EQ(g.find_near({1.5, 1.5, 0.5}, 1.0, at), std::optional<std::uint64_t>(1));
  EXPECT_EQ(g.find_near({1.5, 1.5, 0.5}, std::nextafter(1.0, 0.0), at), std::nullopt);
  // Within 1.5 of (0.55, 0.5, 0.5) lie points 0, 1, 2, 3 and 4. The scan runs x
  // outermost: cell x = -1 (point 4) comes first, though point 0 and 3 are nearer.
  EXPECT_EQ(g.find_near({0.55, 0.5, 0.5}, 1.5, at), std::optional<std::uint64_t>(4));
  // In one cell, insertion order decides: point 0 before the nearer point 3.
  EXPECT_EQ(g.find_near({0.6, 0.5, 0.5}, 0.2, at), std::optional<std::uint64_t>(0));
  // Only the 27 cells around the query are searched.
  EXPECT_EQ(g.find_near({3.5, 0.5, 0.5}, 10.0, at), std::nullopt);
  // A query whose cell sits at the edge of the integer range finds nothing.
  PointGrid3<> far({0, 0, 0}, 1.0);
  const std::vector<P> huge{{1e300, 0, 0}};
  far.insert(huge[0], 0);
  EXPECT_EQ(far.find_near(huge[0], 1.0, [&](std::uint64_t i) -> const P& { return huge.at(i); }), std::nullopt);
}
