// Plane polygons: exact loop orientation, and triangulation by the even-odd rule checked
// by its area (against shapely for random polygons with holes), its coverage and the
// loop edges it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/tests/python_reference.hpp"

using namespace tessark;
using polygon::Loop;
using polygon::Triangle2;

namespace {

Loop square(double lo, double hi, bool clockwise = false) {
  Loop r{{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
  if (clockwise) std::reverse(r.begin(), r.end());
  return r;
}

double area(const Triangle2& t) {
  return 0.5 * ((t[1][0] - t[0][0]) * (t[2][1] - t[0][1]) - (t[2][0] - t[0][0]) * (t[1][1] - t[0][1]));
}

double total_area(const std::vector<Triangle2>& ts) {
  double a = 0;
  for (const Triangle2& t : ts) a += area(t);
  return a;
}

// Triangles with their corners rotated to start at the smallest, sorted: the same set
// whatever the list order.
std::vector<Triangle2> canonical(std::vector<Triangle2> ts) {
  for (Triangle2& t : ts) std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
  std::sort(ts.begin(), ts.end());
  return ts;
}

// Every triangle counter-clockwise and every loop edge an edge of some triangle.
void expect_ccw_with_loop_edges(const std::vector<Triangle2>& ts, const std::vector<Loop>& loops) {
  std::set<std::pair<Point2, Point2>> edges;
  for (const Triangle2& t : ts) {
    EXPECT_GT(adaptive::orient2d(t[0].data(), t[1].data(), t[2].data()), 0);
    for (int k = 0; k < 3; ++k) edges.insert(std::minmax(t[k], t[(k + 1) % 3]));
  }
  for (const Loop& l : loops)
    for (std::size_t i = 0; i < l.size(); ++i) EXPECT_TRUE(edges.count(std::minmax(l[i], l[(i + 1) % l.size()])));
}

}  // namespace

TEST(PolygonOrientation, ExactSigns) {
  const double big = 1e15;
  struct Case {
    const char* what;
    Loop loop;
    Sign sign;
  };
  const std::vector<Case> cases = {
      {"counter-clockwise square", square(0, 1), Sign::Positive},
      {"clockwise square", square(0, 1, true), Sign::Negative},
      {"collinear points", {{0, 0}, {1, 1}, {3, 3}, {2, 2}}, Sign::Zero},
      {"empty loop", {}, Sign::Zero},
      {"a loop that cancels itself", {{0, 0}, {1, 1}, {1, 0}, {0, 1}}, Sign::Zero},
      // Products near 1e30 whose sum is 2^-6: floating point loses it entirely.
      {"tiny area far out", {{big, big}, {big + 0.125, big}, {big, big + 0.125}}, Sign::Positive},
      {"tiny area far out, clockwise", {{big, big}, {big, big + 0.125}, {big + 0.125, big}}, Sign::Negative},
      {"huge coordinates", {{1e300, 0}, {0, 1e300}, {-1e300, -1e300}}, Sign::Positive},
  };
  for (const Case& c : cases) EXPECT_EQ(polygon::orientation2d(c.loop), c.sign) << c.what;
}

TEST(PolygonTriangulate, SquareWithSquareHole) {
  const Loop outer = square(0, 3);
  for (bool clockwise : {false, true}) {
    SCOPED_TRACE(clockwise ? "clockwise hole" : "counter-clockwise hole");
    const std::vector<Loop> holes{square(1, 2, clockwise)};
    const std::vector<Triangle2> ts = polygon::triangulate(outer, holes);
    EXPECT_DOUBLE_EQ(total_area(ts), 8.0);
    for (const Triangle2& t : ts) {
      const double cx = (t[0][0] + t[1][0] + t[2][0]) / 3, cy = (t[0][1] + t[1][1] + t[2][1]) / 3;
      EXPECT_FALSE(cx > 1 && cx < 2 && cy > 1 && cy < 2);
    }
    expect_ccw_with_loop_edges(ts, {outer, holes[0]});
  }
  EXPECT_EQ(canonical(polygon::triangulate(outer, std::vector<Loop>{square(1, 2)})),
            canonical(polygon::triangulate(outer, std::vector<Loop>{square(1, 2, true)})));
}

// Far from the origin a fixed offset of the parity targets vanished in the rounding
// (at 1e24 one unit in the last place is 1.3e8) and left no generic target: the same
// square with a hole, placed there and scaled up, triangulates with the same area.
TEST(PolygonTriangulate, FarFromTheOrigin) {
  for (const double at : {1e12, 1e24, 1e60}) {
    SCOPED_TRACE(at);
    const double s = at * 1e-4;
    auto shifted = [&](Loop loop) {
      for (Point2& p : loop) p = {at + s * p[0], at + s * p[1]};
      return loop;
    };
    const Loop outer = shifted(square(0, 3));
    const std::vector<Loop> holes{shifted(square(1, 2))};
    const std::vector<Triangle2> ts = polygon::triangulate(outer, holes);
    EXPECT_NEAR(total_area(ts) / (s * s), 8.0, 1e-9);
    expect_ccw_with_loop_edges(ts, {outer, holes[0]});
  }
}

TEST(PolygonTriangulate, EvenOddCases) {
  struct Case {
    const char* what;
    Loop outer;
    std::vector<Loop> holes;
    double area;
  };
  const std::vector<Case> cases = {
      {"clockwise triangle", {{0, 0}, {0, 1}, {1, 0}}, {}, 0.5},
      // The inner hole lies in the outer one: covered twice, inside again.
      {"nested holes", square(0, 6), {square(1, 5), square(2, 4, true)}, 36 - 16 + 4},
      {"a hole of one vertex", square(0, 2), {{{1, 1}}}, 4},
      {"a slit hole of two vertices", square(0, 2), {{{0.5, 1}, {1.5, 1}}}, 4},
      {"collinear vertices on the edges", {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {0, 2}, {0, 1}}, {}, 4},
      {"vertices on the box corners", {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}, {square(-0.5, 0.5)}, 3},
      {"far from the origin", square(1e8, 1e8 + 4), {square(1e8 + 1, 1e8 + 2, true)}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Triangle2> ts = polygon::triangulate(c.outer, c.holes);
    EXPECT_NEAR(total_area(ts), c.area, 1e-12);
    std::vector<Loop> loops{c.outer};
    for (const Loop& h : c.holes)
      if (h.size() >= 2) loops.push_back(h);
    expect_ccw_with_loop_edges(ts, loops);
  }
  EXPECT_EQ(polygon::triangulate(Loop{{0, 0}, {0, 1}, {1, 0}}, {}).size(), 1u);
}

TEST(PolygonTriangulate, RefusedLoops) {
  auto message = [](const Loop& outer, const std::vector<Loop>& holes) -> std::string {
    try {
      polygon::triangulate(outer, holes);
    } catch (const quellon::InternalError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message({{0, 0}, {1, 0}}, {}), "polygon needs at least 3 vertices");
  // A figure-eight: its two lobes meet where two edges cross, a point no loop lists.
  EXPECT_EQ(message({{0, 0}, {2, 2}, {2, 0}, {0, 2}}, {}), "simple polygon input produces only explicit vertices");
  // Two holes whose edges cross.
  EXPECT_EQ(message(square(0, 4), {square(1, 2.5), square(2, 3.5)}),
            "simple polygon input produces only explicit vertices");
}

// Random star-shaped outlines of many vertices with star-shaped holes in a grid of cells
// (some holding a nested hole), against shapely's even-odd area.
TEST(PolygonTriangulate, AreasMatchShapely) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  auto star = [&](double cx, double cy, double r, std::size_t n, bool clockwise) {
    Loop l;
    for (std::size_t k = 0; k < n; ++k) {
      const double a = 2 * M_PI * static_cast<double>(k) / static_cast<double>(n);
      const double rr = r * (0.7 + 0.3 * u(rng));
      l.push_back({cx + rr * std::cos(a), cy + rr * std::sin(a)});
    }
    if (clockwise) std::reverse(l.begin(), l.end());
    return l;
  };
  nlohmann::json input = nlohmann::json::array();
  std::vector<double> ours;
  for (int round = 0; round < 12; ++round) {
    const double scale = std::pow(10.0, round % 4 - 1), shift = round % 3 == 0 ? 1e4 : 0;
    const Loop outer = star(shift, shift, 10 * scale, 50 + 40 * round, round % 2 == 1);
    std::vector<Loop> holes;
    const int grid = 1 + round % 4;
    for (int i = 0; i < grid; ++i)
      for (int j = 0; j < grid; ++j) {
        const double cell = 8 * scale / grid;
        const double cx = shift - 4 * scale + (i + 0.5) * cell, cy = shift - 4 * scale + (j + 0.5) * cell;
        holes.push_back(star(cx, cy, 0.45 * cell, 5 + (i + j) % 7, (i + j) % 2 == 0));
        if ((i + 2 * j) % 3 == 0) holes.push_back(star(cx, cy, 0.15 * cell, 3 + i % 4, false));
      }
    ours.push_back(total_area(polygon::triangulate(outer, holes)));
    nlohmann::json loops = nlohmann::json::array();
    for (const Loop* l : {&outer}) loops.push_back(*l);
    for (const Loop& h : holes) loops.push_back(h);
    input.push_back(loops);
  }
  const nlohmann::json reference = tessark::testing::python_reference("shapely_polygon_areas.py", input);
  ASSERT_EQ(reference.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const double ref = reference[i].get<double>();
    EXPECT_GT(ref, 0);
    EXPECT_NEAR(ours[i], ref, 1e-9 * ref) << "polygon " << i;
  }
}
