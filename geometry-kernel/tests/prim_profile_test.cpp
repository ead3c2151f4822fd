// Profile edges: arcs by bulge (half circles, their mirror, the bulge limit, the size
// rule, the segment limit, vanishing bulges), splines through interior points (sample
// counts, interpolation, repeated points) and the messages naming the edge.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/prim/profile.hpp"
#include "geometry-kernel/tests/prim_test_support.hpp"

using namespace tessark;
using prim::profile_edges;

namespace {

using Spec = ProfileEdgeSpec;

Spec arc(double bulge) { return {Spec::Arc{bulge}}; }
Spec line() { return {Spec::Line{}}; }
Spec spline(std::vector<Point2> interior) { return {Spec::Spline{std::move(interior)}}; }

// Edge 0 of the two-vertex profile s, e with `first` and a closing line.
prim::ProfileSamples two_edges(const Point2& s, const Point2& e, const Spec& first, std::optional<double> maxh = {}) {
  const Point2 v[2] = {s, e};
  const Spec edges[2] = {first, line()};
  auto out = profile_edges(v, edges, maxh);
  EXPECT_TRUE(out.ok()) << out.error();
  return std::move(out).value();
}

std::string error_of(std::vector<Point2> v, std::vector<Spec> edges, std::optional<double> maxh = {}) {
  auto out = profile_edges(v, edges, maxh);
  return out.ok() ? "" : out.error();
}

double distance(const Point2& a, const Point2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

}  // namespace

TEST(ProfileEdges, HalfCircleAboutTheChordMidpointAndItsMirror) {
  const auto up = two_edges({0, 0}, {2, 0}, arc(1.0));
  const auto down = two_edges({0, 0}, {2, 0}, arc(-1.0));
  ASSERT_EQ(up.polylines[0].size(), 12u);  // ⌈π·23/2π⌉ segments
  ASSERT_EQ(down.polylines[0].size(), 12u);
  const auto& a = std::get<ProfileEdge::Arc>(up.edges[0].value);
  EXPECT_NEAR(a.radius, 1.0, 1e-15);
  EXPECT_NEAR(a.centre[0], 1.0, 1e-15);
  EXPECT_NEAR(a.centre[1], 0.0, 1e-15);
  EXPECT_EQ(up.polylines[0][0], (Point2{0, 0}));
  for (std::size_t j = 0; j < 12; ++j) {
    const Point2 p = up.polylines[0][j], q = down.polylines[0][j];
    EXPECT_NEAR(distance(p, {1, 0}), 1.0, 1e-15);
    // A positive bulge turns counter-clockwise from start to end: below this chord.
    if (j > 0) {
      EXPECT_LT(p[1], 0.0);
    }
    EXPECT_NEAR(q[0], p[0], 1e-15);
    EXPECT_NEAR(q[1], -p[1], 1e-15);
    // Equal angular steps of π/12.
    EXPECT_NEAR(std::atan2(-p[1], 1 - p[0]), std::numbers::pi * static_cast<double>(j) / 12.0, 1e-14);
  }
  // The closing line is a single start point; the polylines close the profile.
  EXPECT_EQ(up.polylines[1], (std::vector<Point2>{{2, 0}}));
  EXPECT_EQ(up.edges[1], (ProfileEdge{ProfileEdge::Line{{2, 0}, {0, 0}}}));
}

TEST(ProfileEdges, BulgeLimit) {
  EXPECT_EQ(error_of({{0, 0}, {1, 0}}, {arc(1e6), line()}), "profile edge 0: bulge 1000000 is not finite");
  EXPECT_EQ(error_of({{0, 0}, {1, 0}}, {line(), arc(-1e6)}), "profile edge 1: bulge -1000000 is not finite");
  EXPECT_EQ(error_of({{0, 0}, {1, 0}}, {arc(std::nan("")), line()}), "profile edge 0: bulge NaN is not finite");
  // Nearly a full circle: all 23 segments of a turn.
  const auto nearly = two_edges({0, 0}, {1, 0}, arc(999999.0));
  EXPECT_EQ(nearly.polylines[0].size(), 23u);
}

TEST(ProfileEdges, UnusableSizesMeanTheDefaultResolution) {
  for (double maxh : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_EQ(two_edges({0, 0}, {2, 0}, arc(1.0), maxh).polylines[0].size(), 12u) << maxh;
  // Radius 1 and maxh 0.1: ⌈30π⌉ = 95 segments a turn, 48 on the half circle.
  EXPECT_EQ(two_edges({0, 0}, {2, 0}, arc(1.0), 0.1).polylines[0].size(), 48u);
  // A large size keeps the 23 a turn.
  EXPECT_EQ(two_edges({0, 0}, {2, 0}, arc(1.0), 10.0).polylines[0].size(), 12u);
}

TEST(ProfileEdges, SizesThatWouldNeedMoreThanAMillionSegmentsAreRefused) {
  // 3π·1/1e-6 a turn, 4.7 million on the half circle; a subnormal size makes the count
  // infinite.
  EXPECT_EQ(error_of({{0, 0}, {2, 0}}, {arc(1.0), line()}, 1e-6), "profile edge 0: maxh 0.000001 is too small");
  const std::string subnormal = error_of({{0, 0}, {2, 0}}, {line(), arc(1.0)}, 5e-324);
  EXPECT_TRUE(subnormal.starts_with("profile edge 1: maxh 0.000") && subnormal.ends_with("5 is too small")) << subnormal;
  // 471239 segments are kept.
  EXPECT_EQ(two_edges({0, 0}, {2, 0}, arc(1.0), 1e-5).polylines[0].size(), 471239u);
}

TEST(ProfileEdges, ArcsWithoutFiniteRadiusAreLines) {
  for (double bulge : {5e-324, -5e-324}) {
    const auto out = two_edges({0, 0}, {1, 0}, arc(bulge));
    EXPECT_EQ(out.polylines[0], (std::vector<Point2>{{0, 0}}));
    EXPECT_EQ(out.edges[0], (ProfileEdge{ProfileEdge::Line{{0, 0}, {1, 0}}}));
  }
  // Bulge exactly 0 is a line.
  EXPECT_EQ(two_edges({0, 0}, {1, 0}, arc(0.0)).edges[0].kind(), ProfileEdgeKind::Line);
}

TEST(ProfileEdges, SplineSampleCounts) {
  const std::pair<std::size_t, std::size_t> cases[] = {{2, 24}, {3, 32}, {31, 256}, {40, 256}};
  for (const auto& [k, samples] : cases) {
    std::vector<Point2> interior;
    for (std::size_t i = 1; i <= k; ++i) {
      const double x = static_cast<double>(i) / static_cast<double>(k + 1);
      interior.push_back({x, std::sin(3 * x)});
    }
    const auto out = two_edges({0, 0}, {1, std::sin(3.0)}, spline(interior));
    EXPECT_EQ(out.polylines[0].size(), samples) << k;
  }
}

TEST(ProfileEdges, SplinePassesThroughItsPointsAndIsShared) {
  const std::vector<Point2> interior{{1, 1}, {2, -0.5}, {3, 0.25}};
  const auto out = two_edges({0, 0}, {4, 0}, spline(interior));
  const auto& curve = std::get<ProfileEdge::Spline>(out.edges[0].value).curve;
  ASSERT_TRUE(curve);
  EXPECT_EQ(curve->degree, 3u);
  // The samples are curve points at equal parameter steps on the curve's domain.
  const double u0 = curve->knots[3], u1 = curve->knots[curve->control_points.size()];
  const auto& polyline = out.polylines[0];
  ASSERT_EQ(polyline.size(), 32u);
  EXPECT_EQ(polyline[0], (Point2{0, 0}));
  for (std::size_t j = 1; j < polyline.size(); ++j) {
    const Point2 p = curve->eval(u0 + (u1 - u0) * static_cast<double>(j) / 32.0);
    EXPECT_EQ(polyline[j], p);
  }
  // Interpolating: every given point is on the curve.
  for (const Point2& p : interior) EXPECT_LT(distance(curve->eval(curve->closest_param(p)), p), 1e-12);
  EXPECT_LT(distance(curve->eval(u1), {4, 0}), 1e-14);
  // A copy of the edge shares the curve.
  const ProfileEdge copy = out.edges[0];
  EXPECT_EQ(std::get<ProfileEdge::Spline>(copy.value).curve.get(), curve.get());
  EXPECT_EQ(curve.use_count(), 2);
}

TEST(ProfileEdges, Messages) {
  const struct {
    std::vector<Point2> vertices;
    std::vector<Spec> edges;
    const char* message;
  } cases[] = {
      {{{0, 0}, {0, 0}, {1, 1}}, {line(), line(), line()}, "profile edge 0 has no length"},
      {{{0, 0}, {1, 0}, {0, 0}}, {line(), line(), line()}, "profile edge 2 has no length"},
      {{{0, 0}, {1, 0}}, {spline({{0.5, 1}}), line()}, "profile edge 0: a spline needs at least 2 interior points"},
      {{{0, 0}, {1, 0}}, {line(), spline({})}, "profile edge 1: a spline needs at least 2 interior points"},
      {{{0, 0}, {1, 0}}, {spline({{0.5, 1}, {0.5, 1}}), line()}, "profile edge 0: spline points must be distinct"},
      {{{0, 0}, {1, 0}}, {spline({{0, 0}, {0.5, 1}}), line()}, "profile edge 0: spline points must be distinct"},
      {{{0, 0}, {1, 0}}, {line(), spline({{0.5, 1}, {0, 0}})}, "profile edge 1: spline points must be distinct"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.vertices, c.edges), c.message);
}

TEST(ProfileEdges, MoreEdgesThanVerticesIsAnInternalError) {
  const Point2 v[2] = {{0, 0}, {1, 0}};
  const Spec edges[3] = {line(), line(), line()};
  EXPECT_EQ(tessark::testing::internal_error_of([&] { (void)profile_edges(v, edges, {}); }), "profile edge index out of range");
}
