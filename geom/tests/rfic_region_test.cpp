#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "geom/rfic/region.hpp"

using namespace quellon;
using namespace quellon::rfic;
using region::RegionPolygon;

namespace {

Ring2 rect(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

Ring2 reversed(Ring2 r) {
  std::reverse(r.begin(), r.end());
  return r;
}

// Area of a region whose outer rings run counter-clockwise and holes clockwise.
double area(const std::vector<RegionPolygon>& region) {
  double a = 0.0;
  for (const RegionPolygon& p : region)
    for (const Ring2& r : p) a += 0.5 * region::twice_signed_area(r);
  return a;
}

std::size_t rings(const std::vector<RegionPolygon>& region) {
  std::size_t n = 0;
  for (const RegionPolygon& p : region) n += p.size();
  return n;
}

// The bounding box of every vertex.
std::array<double, 4> bbox(const std::vector<RegionPolygon>& region) {
  std::array<double, 4> b{1e300, 1e300, -1e300, -1e300};
  for (const RegionPolygon& p : region)
    for (const Ring2& r : p)
      for (const Point2& q : r) {
        b[0] = std::min(b[0], q[0]), b[1] = std::min(b[1], q[1]);
        b[2] = std::max(b[2], q[0]), b[3] = std::max(b[3], q[1]);
      }
  return b;
}

// A region operation's input and what its result must hold.
struct Case {
  const char* what;
  std::vector<RegionPolygon> in;
  std::size_t polygons, rings;
  double area;
};

template <class Op>
void check(const Case& c, Op op) {
  auto r = op(c.in);
  ASSERT_TRUE(r.ok()) << c.what;
  EXPECT_EQ(r->size(), c.polygons) << c.what;
  EXPECT_EQ(rings(*r), c.rings) << c.what;
  EXPECT_NEAR(area(*r), c.area, 1e-6) << c.what;
}

}  // namespace

TEST(Region, Union) {
  const Case cases[] = {
      {"empty", {}, 0, 0, 0.0},
      {"overlapping squares", {{rect(0, 0, 2, 2)}, {rect(1, 1, 3, 3)}}, 1, 1, 7.0},
      {"disjoint squares", {{rect(0, 0, 1, 1)}, {rect(2, 0, 3, 1)}}, 2, 2, 2.0},
      {"twice, same orientation", {{rect(0, 0, 1, 1)}, {rect(0, 0, 1, 1)}}, 1, 1, 1.0},
      {"twice, clockwise both", {{reversed(rect(0, 0, 1, 1))}, {reversed(rect(0, 0, 1, 1))}}, 1, 1, 1.0},
      {"opposite copies cancel", {{rect(0, 0, 1, 1)}, {reversed(rect(0, 0, 1, 1))}}, 0, 0, 0.0},
      {"opposite overlap leaves the common part out",
       {{rect(0, 0, 2, 1)}, {reversed(rect(1, 0, 3, 1))}}, 2, 2, 2.0},
      // A frame with a 2x2 hole, and a 1x3 bar across the hole: the bar fills only its
      // part of the hole.
      {"bar in a hole", {{rect(0, 0, 4, 4), reversed(rect(1, 1, 3, 3))}, {rect(1.5, 0.5, 2.5, 3.5)}}, 1, 3, 14.0},
  };
  for (const Case& c : cases) check(c, [](const auto& in) { return region::union_(in); });
}

TEST(Region, Grow) {
  const double d = 0.25;
  const Case cases[] = {
      {"empty", {}, 0, 0, 0.0},
      {"square a + 2d", {{rect(0, 0, 2, 2)}}, 1, 1, 2.5 * 2.5},
      {"clockwise square", {{reversed(rect(0, 0, 2, 2))}}, 1, 1, 2.5 * 2.5},
      // A frame 6x6 with a 2x2 hole: outer side 6.5, hole side 1.5.
      {"hole narrows", {{rect(0, 0, 6, 6), reversed(rect(2, 2, 4, 4))}}, 1, 2, 6.5 * 6.5 - 1.5 * 1.5},
      {"hole drawn counter-clockwise", {{rect(0, 0, 6, 6), rect(2, 2, 4, 4)}}, 1, 2, 6.5 * 6.5 - 1.5 * 1.5},
      {"hole narrower than 2d closes", {{rect(0, 0, 6, 6), reversed(rect(2, 2, 2.4, 4))}}, 1, 1, 6.5 * 6.5},
      // Two squares 0.3 apart, drawn in opposite orientations: the bands between them
      // must add to both, never cancel the neighbour.
      {"neighbour within d", {{rect(0, 0, 1, 1)}, {reversed(rect(1.3, 0, 2.3, 1))}}, 1, 1, 2.8 * 1.5},
      {"slot within d", {{rect(0, 0, 3, 1)}, {reversed(rect(0, 1.2, 3, 2.2))}}, 1, 1, 3.5 * 2.7},
      {"short ring", {{{{0, 0}, {1, 1}}}}, 0, 0, 0.0},
  };
  for (const Case& c : cases) check(c, [&](const auto& in) { return region::grow(in, d); });
  auto square = region::grow({{rect(0, 0, 2, 2)}}, d);
  EXPECT_EQ(bbox(*square), (std::array<double, 4>{-d, -d, 2 + d, 2 + d}));
  auto same = region::grow({{rect(0, 0, 2, 2)}, {rect(1, 1, 3, 3)}}, 0.0);
  EXPECT_NEAR(area(*same), 7.0, 1e-9);
}

TEST(Region, SharpCornerGetsABevel) {
  // A spike of about 11 degrees at (10, 0): its normals differ by far more than 120
  // degrees, so the outline is cut at distance d from the tip (x about 10 + d/10)
  // instead of reaching the mitre point about 10 d beyond it.
  const double d = 0.1;
  auto r = region::grow({{{{0, -1}, {10, 0}, {0, 1}}}}, d);
  ASSERT_TRUE(r.ok());
  const auto b = bbox(*r);
  EXPECT_NEAR(b[2], 10 + d / std::sqrt(101.0), 1e-7);
  // A right angle keeps its mitre corner.
  auto right = region::grow({{{{0, 0}, {1, 0}, {0, 1}}}}, d);
  EXPECT_NEAR(bbox(*right)[0], -d, 1e-9);
  EXPECT_NEAR(bbox(*right)[1], -d, 1e-9);
}
