#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "geom/polygon_boolean.hpp"

using namespace quellon;

namespace {

Ring2 union_square(double x, double y, double side) { return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}}; }

// Signed area of shapes whose outer rings run counter-clockwise and holes clockwise.
double union_area(const std::vector<Shape2>& shapes) {
  double a2 = 0;
  for (const Shape2& s : shapes)
    for (const Ring2& r : s)
      for (std::size_t k = 0; k < r.size(); ++k) {
        const Point2& p = r[k];
        const Point2& q = r[(k + 1) % r.size()];
        a2 += p[0] * q[1] - p[1] * q[0];
      }
  return 0.5 * a2;
}

std::size_t union_rings(const std::vector<Shape2>& shapes) {
  std::size_t n = 0;
  for (const Shape2& s : shapes) n += s.size();
  return n;
}

}  // namespace

// Thousands of copies of a strip a small step apart share their long edges: one union
// pass joined them pairwise for tens of seconds. The union is the strip swept along the
// steps, a staircase of known area.
TEST(PolygonUnion, ManyCopiesSharingEdgesUniteToTheirSweep) {
  constexpr int kCopies = 5000;
  constexpr double kStep = 0.01;
  std::vector<Shape2> strips, stairs;
  for (int k = 0; k < kCopies; ++k) {
    strips.push_back({{{k * kStep, 0}, {65 + k * kStep, 0}, {65 + k * kStep, 3}, {k * kStep, 3}}});
    stairs.push_back({union_square(k * kStep, k * kStep, 1)});
  }
  auto strip = union_of_simple_rings(strips);
  ASSERT_TRUE(strip.ok());
  ASSERT_EQ(strip->size(), 1u);
  ASSERT_EQ(strip->front().size(), 1u);
  EXPECT_EQ(strip->front().front().size(), 4u);  // no vertex left on the long edges
  EXPECT_NEAR(union_area(*strip), (65 + (kCopies - 1) * kStep) * 3, 1e-6);
  // Each square adds what the one before it does not cover.
  auto stair = union_of_simple_rings(stairs);
  ASSERT_TRUE(stair.ok());
  ASSERT_EQ(union_rings(*stair), 1u);
  EXPECT_NEAR(union_area(*stair), 1 + (kCopies - 1) * (1 - (1 - kStep) * (1 - kStep)), 1e-6);
}

// Against one pass of polygon_boolean: overlapping and disjoint rings united in groups
// give the same region; a clockwise ring (which cancels a counter-clockwise copy) or a
// ring crossing itself (a lobe winding -1) is united in one pass, as drawn.
TEST(PolygonUnion, AgreesWithOnePass) {
  struct Case {
    const char* what;
    std::vector<Shape2> shapes;
  };
  std::vector<Shape2> grid, cancelled, crossed;
  for (int k = 0; k < 200; ++k) {
    // Rows of squares, every other row overlapping its neighbour, with triangles across.
    grid.push_back({union_square((k % 20) * 1.5, (k / 20) * (k % 2 ? 0.8 : 1.7), 1)});
    if (k % 7 == 0) grid.push_back({{{(k % 20) * 1.5, 0}, {(k % 20) * 1.5 + 2.3, 0.4}, {(k % 20) * 1.5 + 0.6, 9.1}}});
  }
  for (int k = 0; k < 100; ++k) cancelled.push_back({union_square(2.0 * k, 0, 1)});
  crossed = cancelled;
  Ring2 clockwise = union_square(0, 0, 1);
  std::reverse(clockwise.begin(), clockwise.end());
  cancelled.push_back({clockwise});
  // A bow tie over squares 10 and 11: its right lobe (over square 11) winds -1 and
  // cancels it, its left lobe has the larger area.
  crossed.push_back({{{19.5, 0}, {22.5, 0.6}, {22.5, 0.4}, {19.5, 1.5}}});
  for (const Case& c : {Case{"rows and triangles", grid}, Case{"a clockwise copy", cancelled},
                        Case{"a ring crossing itself", crossed}}) {
    auto grouped = union_of_simple_rings(c.shapes);
    auto one_pass = polygon_boolean(c.shapes, {}, PolygonOverlay::Union, RingOrientation::AsGiven);
    ASSERT_TRUE(grouped.ok() && one_pass.ok()) << c.what;
    EXPECT_EQ(grouped->size(), one_pass->size()) << c.what;
    EXPECT_EQ(union_rings(*grouped), union_rings(*one_pass)) << c.what;
    EXPECT_NEAR(union_area(*grouped), union_area(*one_pass), 1e-9 * union_area(*one_pass)) << c.what;
  }
  // The copy of square 0 cancelled it: 99 squares left.
  auto cancelled_union = union_of_simple_rings(cancelled);
  ASSERT_TRUE(cancelled_union.ok());
  EXPECT_EQ(cancelled_union->size(), 99u);
}
