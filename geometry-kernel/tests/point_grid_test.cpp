#include "geometry-kernel/tet/surface/point_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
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

using tessark::PointGrid2;
using Cell2 = PointGrid2<std::uint32_t>::Cell;

namespace {

// Cell -> stored values of a 2-D grid, in a fixed order for comparison.
std::map<Cell2, std::vector<std::uint32_t>> contents(const PointGrid2<std::uint32_t>& g) {
  return {g.cells.begin(), g.cells.end()};
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

TEST(PointGrid2, InsertsPointsAndIndicesOnTheCellRule) {
  PointGrid2<std::uint32_t> g({-1.0, 2.0}, 0.5);
  g.insert(4, -1.0, 2.0);   // exactly at the origin: cell (0, 0)
  g.insert(5, -1.01, 3.2);  // (-1, 2)
  g.insert(4, -0.9, 2.4);   // (0, 0) again: stored twice, in order
  EXPECT_EQ(contents(g), (std::map<Cell2, std::vector<std::uint32_t>>{{{-1, 2}, {5}}, {{0, 0}, {4, 4}}}));
  EXPECT_EQ(g.lowest, (Cell2{-1, 0}));
  EXPECT_EQ(g.highest, (Cell2{0, 2}));

  PointGrid2<std::array<double, 2>> points({0.0, 0.0}, 1.0);
  points.insert_point({2.5, -0.5});
  points.insert_point({2.25, -0.75});
  ASSERT_EQ(points.values_in({2, -1}).size(), 2u);
  EXPECT_EQ(points.values_in({2, -1})[1], (std::array<double, 2>{2.25, -0.75}));
}

TEST(PointGrid2, BoxInsertCoversEachOverlappedCellOnce) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::array<double, 4> box;  // u_min, v_min, u_max, v_max
    std::map<Cell2, std::vector<std::uint32_t>> cells;
  };
  const std::vector<Case> cases{
      {"two columns by three rows", {0.5, -0.5, 1.0, 1.9}, {{{0, -1}, {7}}, {{0, 0}, {7}}, {{0, 1}, {7}},
                                                            {{1, -1}, {7}}, {{1, 0}, {7}}, {{1, 1}, {7}}}},
      {"degenerate box: one cell", {2.5, 2.5, 2.5, 2.5}, {{{2, 2}, {7}}}},
      {"upper corner in a lower column: nothing", {3.5, 0.0, 2.5, 1.0}, {}},
      {"upper corner in a lower row: nothing", {0.0, 3.5, 1.0, 2.5}, {}},
      {"infinite bound: nothing", {0.0, 0.0, inf, 1.0}, {}},
      {"NaN bound: nothing", {nan, 0.0, 1.0, 1.0}, {}},
      {"from a saturated cell to another: nothing", {-1e300, 0.0, 1e300, 0.0}, {}},
      {"inside one saturated cell", {1e300, 0.0, 2e300, 0.0}, {{{kMax, 0}, {7}}}},
  };
  for (const Case& c : cases) {
    PointGrid2<std::uint32_t> g({0.0, 0.0}, 1.0);
    g.insert_box(7, c.box[0], c.box[1], c.box[2], c.box[3]);
    EXPECT_EQ(contents(g), c.cells) << c.name;
    if (c.cells.empty()) {
      EXPECT_EQ(g.lowest, (Cell2{kMax, kMax})) << c.name;
      EXPECT_EQ(g.highest, (Cell2{kMin, kMin})) << c.name;
    } else {
      EXPECT_EQ(g.lowest, c.cells.begin()->first) << c.name;
      EXPECT_EQ(g.highest, c.cells.rbegin()->first) << c.name;
    }
  }
  // A single point keeps its saturated or zero cell.
  PointGrid2<std::uint32_t> g({0.0, 0.0}, 1.0);
  g.insert(1, inf, -inf);
  g.insert(2, nan, 0.5);
  EXPECT_EQ(contents(g), (std::map<Cell2, std::vector<std::uint32_t>>{{{0, 0}, {2}}, {{kMax, kMin}, {1}}}));
}

TEST(PointGrid2, BoxesAppendInInsertionOrder) {
  PointGrid2<std::uint32_t> g({0.0, 0.0}, 1.0);
  g.insert_box(1, 0.0, 0.0, 1.5, 0.5);
  g.insert_box(2, 1.0, 0.0, 1.0, 0.0);
  g.insert_box(1, 1.2, 0.2, 1.3, 0.3);
  EXPECT_EQ(contents(g), (std::map<Cell2, std::vector<std::uint32_t>>{{{0, 0}, {1}}, {{1, 0}, {1, 2, 1}}}));
}
