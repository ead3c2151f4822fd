// The spacing index: its pyramid of levels, and is_clear against a linear scan over
// all points on random and degenerate sets, with retired and excluded points.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/surface/spacing_index.hpp"

using namespace tessark;

namespace {

// Whether no live point other than `exclude` lies strictly closer to p than sqrt(r2).
bool clear_by_scan(const SpacingIndex& index, const Point2& p, double r2, std::optional<std::uint32_t> exclude) {
  // points and alive are parallel arrays, and a retired point keeps its place in both.
  for (std::uint32_t i = 0; i < index.points.size(); ++i) {
    if (!index.alive[i] || (exclude && *exclude == i)) continue;
    const double dx = p[0] - index.points[i][0], dy = p[1] - index.points[i][1];
    // Strict, so a point at exactly the radius does not block. A NaN in the point or the radius
    // makes the comparison false and counts as clear.
    if (dx * dx + dy * dy < r2) return false;
  }
  return true;
}

}  // namespace

// Level j has cells of base * 2^j, and levels are added until a cell is at least as wide as the
// extent, up to 40. Base 0.25 with extent 8.5 needs 0.25 * 2^6 = 16, as 2^5 gives only 8, hence 7
// levels. An extent of 2^38 takes 39 levels and anything larger stops at 40.
TEST(SpacingIndex, BuildsTheFewestLevelsThatReachTheExtent) {
  struct Case {
    double base, extent;
    std::size_t levels;
  };
  const std::vector<Case> cases{
      {1.0, 0.5, 1},  {1.0, 1.0, 1},          {1.0, 1.5, 2},
      {1.0, 8.0, 4},  {0.25, 8.5, 7},         {1.0, std::ldexp(1.0, 38), 39},
      {1.0, std::ldexp(1.0, 38) + 1, 40}, {1.0, 1e300, 40}, {1.0, std::numeric_limits<double>::infinity(), 40},
  };
  for (const Case& c : cases) {
    const SpacingIndex index(c.base, c.extent);
    ASSERT_EQ(index.levels.size(), c.levels) << c.base << " " << c.extent;
    for (std::size_t j = 0; j < index.levels.size(); ++j) {
      // Scaling by a power of two is exact, so equality can be asked for.
      EXPECT_EQ(index.levels[j].cell_size, std::ldexp(c.base, static_cast<int>(j)));
      EXPECT_EQ(index.levels[j].origin, (Point2{0.0, 0.0}));
      EXPECT_TRUE(index.levels[j].empty());
    }
  }
}

TEST(SpacingIndex, IsClearCases) {
  SpacingIndex index(0.5, 4.0);
  EXPECT_EQ(index.push({1.0, 1.0}), 0u);
  EXPECT_EQ(index.push({2.0, 1.0}), 1u);
  EXPECT_EQ(index.push({1.0, 1.0}), 2u);  // the same place again: stored twice
  // Retiring only marks the point. The cell counts below still include it, so is_clear has to skip
  // it when it visits a cell.
  index.retire(2);
  EXPECT_EQ(index.levels[0].values_in(index.levels[0].cell_of({1.0, 1.0})).size(), 2u);
  // Level 3 has cells of 0.5 * 8 = 4, so all three points share cell (0, 0). At level 0 the point
  // (2, 1) has a cell apart from the other two.
  EXPECT_EQ(index.levels[3].values_in({0, 0}).size(), 3u);
  struct Case {
    const char* name;
    Point2 p;
    double r2;
    std::optional<std::uint32_t> exclude;
    bool clear;
  };
  // From (1.5, 1) both live points are 0.5 away, so a squared radius of 0.3 is blocked and 0.25 is
  // clear. From (40, 1) the nearest is 38 away, inside a radius of 39.5 that is far wider than the
  // top cell of 4. At 1e300 the squared distances overflow to infinity, which is not less than an
  // infinite radius.
  const std::vector<Case> cases{
      {"a live point inside", {1.5, 1.0}, 0.3, std::nullopt, false},
      {"distance exactly r is clear", {1.5, 1.0}, 0.25, std::nullopt, true},
      {"the excluded point does not block", {1.0, 1.1}, 0.04, 0u, true},
      {"a retired point on p does not block", {1.0, 1.0}, 1e-6, 0u, true},
      {"the retired copy does not block; the live one does", {1.0, 1.0}, 1e-6, std::nullopt, false},
      {"a radius of zero", {1.0, 1.0}, 0.0, std::nullopt, true},
      {"a NaN radius", {1.0, 1.0}, std::numeric_limits<double>::quiet_NaN(), std::nullopt, true},
      {"a radius beyond the top level", {40.0, 1.0}, 39.5 * 39.5, std::nullopt, false},
      {"an infinite radius", {0.0, 0.0}, std::numeric_limits<double>::infinity(), std::nullopt, false},
      {"an infinite radius, distances overflowing to it", {-1e300, 1e300}, std::numeric_limits<double>::infinity(),
       std::nullopt, true},
      {"a NaN point", {std::numeric_limits<double>::quiet_NaN(), 1.0}, 1.0, std::nullopt, true},
  };
  for (const Case& c : cases) EXPECT_EQ(index.is_clear(c.p, c.r2, c.exclude), c.clear) << c.name;
  // Indices 0 to 2 exist, so 3 is the first one out of range.
  EXPECT_THROW(index.retire(3), quellon::InternalError);
}

TEST(SpacingIndex, IsClearMatchesALinearScan) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Set {
    const char* name;
    double base, extent;
    std::vector<Point2> points;
  };
  std::vector<Set> sets;
  {
    // The base is far below the typical gap between points and the extent is the side of the
    // square they fill.
    Set s{"uniform", 1e-3, 10.0, {}};
    for (int i = 0; i < 4000; ++i) s.points.push_back({10 * unit(rng) - 5, 10 * unit(rng) - 5});
    sets.push_back(std::move(s));
  }
  {
    // Clustered at several scales, with many points on cell corners and repeats.
    Set s{"degenerate", 0.125, 3.0, {}};
    for (int i = 0; i < 3000; ++i) {
      // Scales from 1 down to 2^-11, so that clusters differ in size by a factor of 2048.
      const double scale = std::ldexp(1.0, -static_cast<int>(rng() % 12));
      const double u = scale * static_cast<double>(rng() % 9) - 0.5, v = scale * static_cast<double>(rng() % 9);
      // Every third point is rounded to a multiple of 1/8, the base cell size, which puts it on a
      // cell corner and makes repeats likely.
      s.points.push_back(i % 3 == 0 ? Point2{std::round(u * 8) / 8, std::round(v * 8) / 8} : Point2{u, v});
    }
    sets.push_back(std::move(s));
  }
  {
    // Forty levels: radii from far below to far above the top level's cells.
    Set s{"forty levels", 1e-9, 1e9, {}};
    // Coordinates reach 2^29, while the widest cell is 1e-9 * 2^39, about 550, so cell indices
    // become large.
    for (int i = 0; i < 2000; ++i) s.points.push_back({std::ldexp(unit(rng) - 0.5, 30), std::ldexp(unit(rng), 28)});
    sets.push_back(std::move(s));
  }
  for (const Set& s : sets) {
    SpacingIndex index(s.base, s.extent);
    for (const Point2& p : s.points) index.push(p);
    // Retires every seventh point after all are stored. The scan reads the same alive flags, so
    // both sides see one state.
    for (std::uint32_t i = 0; i < index.points.size(); i += 7) index.retire(i);
    int blocked = 0, clear = 0;
    for (int q = 0; q < 3000; ++q) {
      const std::uint32_t near = static_cast<std::uint32_t>(rng() % s.points.size());
      const Point2& at = s.points[near];
      const double spread = std::ldexp(1.0, static_cast<int>(rng() % 40) - 30);
      // Every fourth query lies exactly on a stored point, the others within a spread of 2^-30 to
      // 2^9 around it.
      const Point2 p = q % 4 == 0 ? at : Point2{at[0] + spread * (unit(rng) - 0.5), at[1] + spread * (unit(rng) - 0.5)};
      // Radii log-uniform over many decades, and squared distances to stored points
      // exactly (the boundary case).
      double r2 = std::ldexp(unit(rng), static_cast<int>(rng() % 120) - 80);
      if (q % 5 == 0) {
        const Point2& o = s.points[rng() % s.points.size()];
        // Uses the same expression as the scan, so the rounded value equals the one the scan
        // computes for that point and tests the strict comparison at the boundary.
        r2 = (p[0] - o[0]) * (p[0] - o[0]) + (p[1] - o[1]) * (p[1] - o[1]);
      }
      // When q is a multiple of 12 the query lies on the very point it excludes, as when a stored
      // point is tested against its neighbours.
      const std::optional<std::uint32_t> exclude = q % 3 == 0 ? std::optional<std::uint32_t>(near) : std::nullopt;
      const bool expected = clear_by_scan(index, p, r2, exclude);
      ASSERT_EQ(index.is_clear(p, r2, exclude), expected) << s.name << " query " << q;
      (expected ? clear : blocked)++;
    }
    // Both answers must occur often enough, or an index that gave one constant answer could nearly
    // pass.
    EXPECT_GT(clear, 100) << s.name;
    EXPECT_GT(blocked, 100) << s.name;
  }
}
