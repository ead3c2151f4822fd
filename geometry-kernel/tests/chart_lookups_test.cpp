// Chart lookups: the chart of a piece's facets, the triangle holding a chart point, the
// map back to the surface, the size in chart units checked against each chart's own
// metric measured by finite differences, the boundary clearance against a brute-force
// distance, and the small list helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "common/overloaded.hpp"
#include "geometry-kernel/tests/atlas_support.hpp"
#include "geometry-kernel/tests/unroll_test_support.hpp"
#include "geometry-kernel/tet/curve/curve.hpp"
#include "geometry-kernel/tet/surface/chart.hpp"
#include "geometry-kernel/tet/surface/face_chart.hpp"

namespace tessark {
namespace {

double lookups_gap(const Vec3& a, const Vec3& b) { return vec3::norm(vec3::sub(a, b)); }

// A grid of (n x n) squares split into triangles on the cap z = f(x, y) of a sphere of
// radius 2 over [-0.5, 0.5]^2: a curved, fold-free patch seen along +z.
std::vector<Triangle3> lookups_cap_facets(int n) {
  auto point = [&](int i, int j) {
    const double x = -0.5 + static_cast<double>(i) / n, y = -0.5 + static_cast<double>(j) / n;
    return Vec3{x, y, std::sqrt(4.0 - x * x - y * y)};
  };
  std::vector<Triangle3> out;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      out.push_back({point(i, j), point(i + 1, j), point(i + 1, j + 1)});
      out.push_back({point(i, j), point(i + 1, j + 1), point(i, j + 1)});
    }
  return out;
}

AtlasChart lookups_chart(std::vector<Triangle3> facets, const Vec3& d) {
  std::optional<AtlasChart> chart = chart::project_piece(nullptr, std::move(facets), d);
  EXPECT_TRUE(chart.has_value());
  return chart.value_or(AtlasChart{});
}

TEST(ChartLookups, SlopeOfEachFacet) {
  const Vec3 p0{0, 0, 0}, p1{1, 0, 0}, p2{0, 1, 0};
  struct Case {
    const char* what;
    Triangle3 facet;
    double slope;
  } cases[] = {
      {"across the direction", {p0, p1, p2}, 1.0},
      {"reversed corners", {p0, p2, p1}, -1.0},
      {"tilted 60 degrees", {p0, p1, Vec3{0, 0.5, std::sqrt(3.0) / 2}}, 0.5},
      {"nearly parallel", {p0, p1, Vec3{0, 1e-9, 1}}, 1e-9},
      {"degenerate", {p0, p1, Vec3{2, 0, 0}}, 1.0},
  };
  for (const Case& c : cases) {
    const AtlasChart chart = lookups_chart({c.facet}, {0, 0, 1});
    EXPECT_NEAR(chart.triangles->at(0).slope, c.slope, 1e-12) << c.what;
  }
}

TEST(ChartLookups, OneFacetChartIsCentredAndOneCell) {
  const Triangle3 facet{Vec3{1, 2, 5}, Vec3{4, 2, 5}, Vec3{1, 4, 5}};
  const AtlasChart chart = lookups_chart({facet}, {0, 0, 1});
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(chart.origin[k], (facet[0][k] + facet[1][k] + facet[2][k]) / 3, 1e-15);
  EXPECT_DOUBLE_EQ(chart.grid.cell_size, 3.0);
  // A plane across the direction keeps lengths.
  const ChartTriangle& t = chart.triangles->at(0);
  EXPECT_NEAR(std::hypot(t.b[0] - t.a[0], t.b[1] - t.a[1]), 3.0, 1e-14);
  EXPECT_NEAR(std::hypot(t.c[0] - t.a[0], t.c[1] - t.a[1]), 2.0, 1e-14);
  EXPECT_NEAR((t.b[0] - t.a[0]) * (t.c[0] - t.a[0]) + (t.b[1] - t.a[1]) * (t.c[1] - t.a[1]), 0.0, 1e-14);
}

// A direction of length 5 once scaled v (and the slopes) by 5: the chart must not
// depend on the direction's length.
TEST(ChartLookups, DirectionLengthDoesNotScaleTheChart) {
  const auto facets = lookups_cap_facets(4);
  const Vec3 d{0.2, -0.1, 1.0};
  const AtlasChart unit = lookups_chart(facets, vec3::div(d, vec3::norm(d)));
  const AtlasChart longer = lookups_chart(facets, vec3::scale(d, 5.0));
  EXPECT_NEAR(vec3::norm(longer.v_axis), 1.0, 1e-15);
  EXPECT_NEAR(vec3::dot(longer.u_axis, longer.v_axis), 0.0, 1e-15);
  for (std::size_t i = 0; i < facets.size(); ++i) {
    const ChartTriangle &a = unit.triangles->at(i), &b = longer.triangles->at(i);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(a.c[k], b.c[k], 1e-14);
    EXPECT_NEAR(a.slope, b.slope, 1e-14);
    EXPECT_LE(b.slope, 1.0);
  }
  for (const Vec3& zero : {Vec3{0, 0, 0}, Vec3{NAN, 0, 1}, Vec3{INFINITY, 0, 0}})
    EXPECT_FALSE(chart::project_piece(nullptr, facets, zero).has_value());
}

// On a curved patch of 800 facets: every chart corner maps back to its 3-D corner, every
// located point lies in its triangle (checked by brute force) and maps onto it.
TEST(ChartLookups, LocateAndMapOnACurvedPatch) {
  const AtlasChart chart = lookups_chart(lookups_cap_facets(20), {0.1, 0.05, 1.0});
  for (const ChartTriangle& t : *chart.triangles)
    for (const auto& [uv, corner] : {std::pair{t.a, t.A}, {t.b, t.B}, {t.c, t.C}})
      EXPECT_LE(lookups_gap(chart::map_to_surface(chart, uv), corner), 1e-12 * vec3::norm(corner));
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, chart.triangles->size() - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 2000; ++trial) {
    // A point inside a random triangle, so the chart covers it.
    const ChartTriangle& t = chart.triangles->at(pick(rng));
    double r = unit(rng), s = unit(rng);
    if (r + s > 1) r = 1 - r, s = 1 - s;
    const Point2 p{t.a[0] + r * (t.b[0] - t.a[0]) + s * (t.c[0] - t.a[0]),
                   t.a[1] + r * (t.b[1] - t.a[1]) + s * (t.c[1] - t.a[1])};
    const ChartLocation at = chart::locate(chart, p);
    ASSERT_TRUE(at.inside);
    const ChartTriangle& found = chart.triangles->at(at.triangle);
    const auto w = chart::barycentric(found.a, found.b, found.c, p);
    EXPECT_GE(std::min({w[0], w[1], w[2]}), -1e-9);
    EXPECT_NEAR(at.weights[0] + at.weights[1] + at.weights[2], 1.0, 1e-12);
    const Vec3 q = chart::map_to_surface(chart, p);
    // On the facet's plane, over the same chart point.
    const Vec3 n = vec3::cross(vec3::sub(found.B, found.A), vec3::sub(found.C, found.A));
    EXPECT_NEAR(vec3::dot(vec3::sub(q, found.A), n) / vec3::norm(n), 0.0, 1e-12);
    const Point2 back = chart.chart_point(q);
    EXPECT_NEAR(back[0], p[0], 1e-12);
    EXPECT_NEAR(back[1], p[1], 1e-12);
  }
}

TEST(ChartLookups, LocateTiesOutsidePointsAndFallback) {
  // Two triangles sharing the diagonal of the unit square, then a far one at (100, 0).
  const Triangle3 lower{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{1, 1, 0}};
  const Triangle3 upper{Vec3{0, 0, 0}, Vec3{1, 1, 0}, Vec3{0, 1, 0}};
  const Triangle3 far{Vec3{100, 0, 0}, Vec3{101, 0, 0}, Vec3{100, 1, 0}};
  const AtlasChart square = lookups_chart({lower, upper}, {0, 0, 1});
  const AtlasChart spread = lookups_chart({lower, upper, far}, {0, 0, 1});
  // Chart coordinates of a 3-D point z = 0.
  auto at = [](const AtlasChart& c, double x, double y) { return c.chart_point({x, y, 0}); };
  const double cell = square.grid.cell_size;
  struct Case {
    const char* what;
    const AtlasChart* chart;
    Point2 p;
    std::size_t triangle;
    bool inside;
  } cases[] = {
      {"on the shared edge: the first met", &square, at(square, 0.5, 0.5), 0, true},
      {"inside the upper one", &square, at(square, 0.2, 0.7), 1, true},
      {"just outside, within 1e-9", &square, at(square, 0.5, -1e-10), 0, true},
      {"a cell and a half outside", &square, at(square, 0.5, -1.5 * cell), 0, false},
      {"beyond the rings: nearest centroid", &spread, at(spread, 1000, 0.3), 2, true},
  };
  for (const Case& c : cases) {
    const ChartLocation loc = chart::locate(*c.chart, c.p);
    EXPECT_EQ(loc.triangle, c.triangle) << c.what;
    EXPECT_EQ(loc.inside, c.inside) << c.what;
    EXPECT_NEAR(loc.weights[0] + loc.weights[1] + loc.weights[2], 1.0, 1e-12) << c.what;
    for (double w : loc.weights) EXPECT_GE(w, 0.0) << c.what;
  }
  // Outside its triangle a point is extended linearly, not clamped.
  const Point2 outside = at(square, 0.5, -0.75);
  const Vec3 q = chart::map_to_surface(square, outside);
  EXPECT_NEAR(q[0], 0.5, 1e-14);
  EXPECT_NEAR(q[1], -0.75, 1e-14);
  // A plane chart is the affine map.
  AtlasChart plane;
  plane.origin = {1, 2, 3};
  plane.u_axis = {0, 1, 0};
  plane.v_axis = {0, 0, 2};
  const Vec3 r = chart::map_to_surface(plane, {0.5, -1});
  EXPECT_EQ(r, (Vec3{1, 2.5, 1}));
}

// The size in chart units times the surface length of a unit chart step must be the
// surface size: each chart's stretch checked against its own map by finite differences.
TEST(ChartLookups, SizeInChartUnitsFollowsTheChartMetric) {
  const SizeField field = testing::constant_size(0.01);
  const StereoChart sphere{{1, -2, 0.5}, 0.7, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}};
  UnrollChart torus{};
  torus.surface = testing::torus({0, 0, 0}, 3.0, 1.0);
  torus.map.kind = ChartMap::TorusConformal(3.0, 1.0, 0.4);
  const AtlasChart tilted = lookups_chart(
      {Triangle3{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 0.5, std::sqrt(3.0) / 2}}}, {0, 0, 1});
  struct Case {
    const char* what;
    FaceChart chart;
    std::vector<Point2> points;
    double expected_factor;  // NaN: no closed form checked
  } cases[] = {
      {"stereo at the origin", sphere, {{0, 0}}, 1.0},
      {"stereo at radius 2r", sphere, {{1.4, 0}, {0, -1.4}}, 2.0},
      {"stereo elsewhere", sphere, {{0.3, -0.8}, {-2.5, 1.1}}, NAN},
      {"torus conformal", torus, {{0.1, 0.0}, {0.5, 1.2}, {-0.4, -2.0}}, NAN},
      {"atlas triangle at 60 degrees", tilted, {{0.1, 0.1}}, 0.5},
  };
  for (const Case& c : cases)
    for (const Point2& p : c.points) {
      const ChartSizing sizing{{&field}, &c.chart};
      const double size = chart::surface_size_at(sizing, p);
      if (!std::isnan(c.expected_factor)) {
        EXPECT_NEAR(size, 0.01 * c.expected_factor, 1e-12) << c.what;
      }
      if (std::holds_alternative<AtlasChart>(c.chart)) continue;  // the slope is not a metric
      // Surface length of a small chart step along u (conformal maps: any direction).
      const double e = 1e-6;
      auto surf = [&](const Point2& q) {
        return std::visit(quellon::Overloaded{[&](const StereoChart& s) { return stereo::to_surface(s, q); },
                                              [&](const UnrollChart& u) { return unroll::chart_to_surface(u, q); },
                                              [&](const AtlasChart& a) { return chart::map_to_surface(a, q); }},
                          c.chart);
      };
      const double per_unit = lookups_gap(surf({p[0] + e, p[1]}), surf({p[0] - e, p[1]})) / (2 * e);
      EXPECT_NEAR(size * per_unit, 0.01, 1e-7) << c.what;
    }
  // The torus's largest factor, s / (R - r), at the inner equator.
  const auto& m = std::get<ChartMap::TorusConformal>(torus.map.kind);
  double largest = 0.0;
  const FaceChart torus_chart = torus;
  for (int i = -400; i <= 400; ++i) {
    const double size = chart::surface_size_at({{&field}, &torus_chart}, {0.0, i * 0.02});
    largest = std::max(largest, size / 0.01);
  }
  EXPECT_NEAR(largest, m.scale / (3.0 - 1.0), 1e-4);
}

TEST(ChartLookups, UnrolledChartsCapTheSizeAtAThirdOfATurn) {
  const double cap = unroll::TWO_PI / 3.0;  // radius 1
  auto cylinder = *unroll::create(testing::cylinder({0, 0, 0}, 1.0));
  auto open = *unroll::create(testing::extrusion({0, 0, 0}, testing::polyline_profile({{0, 0}, {3, 0}}, {})));
  auto closed = *unroll::create(testing::extrusion({0, 0, 0}, testing::circle_profile(1.0)));
  ASSERT_TRUE(closed.arc && closed.arc->closed);
  const double closed_cap = closed.arc->total() / 3.0;
  struct Case {
    const char* what;
    UnrollChart chart;
    double h;
    double size;
  } cases[] = {
      {"cylinder below the cap", cylinder, 1.0, 1.0},
      {"cylinder above the cap", cylinder, 10.0, cap},
      {"cylinder, tiny cap keeps a thousandth", cylinder, 1e4, 10.0},
      {"open extrusion: no cap", open, 50.0, 50.0},
      {"closed extrusion: a third of the profile", closed, 50.0, closed_cap},
  };
  for (const Case& c : cases) {
    const SizeField field = testing::constant_size(c.h);
    const FaceChart chart = c.chart;
    EXPECT_NEAR(chart::surface_size_at({{&field}, &chart}, {0.3, 0.2}), c.size, 1e-9 * c.size) << c.what;
  }
}

// The clearance answer against the distance to every segment, on a plane chart with a
// square outline and a slit; a huge size must answer at once rather than walk the cells.
TEST(ChartLookups, ClearOfBoundaryMatchesBruteForce) {
  const std::vector<Point2> points{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.3, 0.5}, {0.6, 0.5}};
  const std::vector<Edge2> segments{{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}};
  PointGrid2<std::uint32_t> grid({0, 0}, 0.125);
  for (std::uint32_t s = 0; s < segments.size(); ++s) {
    const Point2 &a = points[segments[s].first], &b = points[segments[s].second];
    grid.insert_box(s, std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[0], b[0]), std::max(a[1], b[1]));
  }
  AtlasChart plane;
  const FaceChart chart = plane;
  auto brute_distance = [&](const Point2& p) {
    double best = INFINITY;
    for (const Edge2& s : segments) {
      const Point2 &a = points[s.first], &b = points[s.second];
      const double du = b[0] - a[0], dv = b[1] - a[1];
      const double t = std::clamp(((p[0] - a[0]) * du + (p[1] - a[1]) * dv) / (du * du + dv * dv), 0.0, 1.0);
      best = std::min(best, std::hypot(p[0] - a[0] - t * du, p[1] - a[1] - t * dv));
    }
    return best;
  };
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> coord(-0.2, 1.2);
  for (double h : {0.05, 0.2, 0.6}) {
    const SizeField field = testing::constant_size(h);
    const BoundaryClearance boundary{{{&field}, &chart}, &grid, segments, points};
    for (int n = 0; n < 500; ++n) {
      const Point2 p{coord(rng), coord(rng)};
      const double d = brute_distance(p);
      if (std::abs(d - h / 2) < 1e-12) continue;
      EXPECT_EQ(chart::clear_of_boundary(boundary, p), d >= h / 2) << p[0] << " " << p[1] << " h " << h;
    }
  }
  const SizeField huge = testing::constant_size(1e300);
  EXPECT_FALSE(chart::clear_of_boundary({{{&huge}, &chart}, &grid, segments, points}, {0.5, 0.5}));
  const PointGrid2<std::uint32_t> empty({0, 0}, 1.0);
  EXPECT_TRUE(chart::clear_of_boundary({{{&huge}, &chart}, &empty, {}, points}, {0.5, 0.5}));
}

TEST(ChartLookups, StereoCentroidDirection) {
  const std::vector<Vec3> points{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}};
  const std::vector<std::array<std::uint32_t, 3>> mesh{{0, 1, 2}, {0, 3, 1}, {1, 4, 0}};
  const auto d = stereo::centroid_direction(points, mesh, {0, 0, 0}, 0);
  ASSERT_TRUE(d.has_value());
  for (double x : *d) EXPECT_NEAR(x, 1 / std::sqrt(3.0), 1e-15);
  // The centroid at the centre, and a non-finite distance.
  EXPECT_FALSE(stereo::centroid_direction(points, mesh, {0, 1.0 / 3, 0}, 1).has_value());
  EXPECT_FALSE(stereo::centroid_direction(points, mesh, {INFINITY, 0, 0}, 2).has_value());
  // The chart origin is the point opposite the pole, and every chart point is on the sphere.
  const StereoChart s{{1, 2, 3}, 2.0, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
  EXPECT_NEAR(lookups_gap(stereo::to_surface(s, {0, 0}), {-1, 2, 3}), 0.0, 1e-15);
  for (const Point2& p : {Point2{3, -1}, Point2{-40, 7}, Point2{0.01, 0}})
    EXPECT_NEAR(lookups_gap(stereo::to_surface(s, p), s.centre), 2.0, 1e-12);
}

TEST(ChartLookups, IndexListFrom) {
  struct Case {
    std::vector<std::size_t> reps;
    std::size_t k;
    std::vector<std::size_t> group;
  } cases[] = {
      {{0, 0, 2, 0}, 0, {0, 1, 3}},
      {{0, 0, 2, 0}, 2, {2}},
      {{1, 1, 1}, 1, {1, 0, 2}},
      {{}, 4, {4}},
  };
  for (const Case& c : cases) EXPECT_EQ(chart::index_list_from(c.reps, c.k), c.group);
}

TEST(ChartLookups, DedupPoints) {
  const Vec3 a{0, 0, 0}, b{3, 4, 0}, c{3, 4, 12};
  struct Case {
    const char* what;
    std::vector<Vec3> points;
    std::optional<std::vector<double>> lengths;
  } cases[] = {
      {"last two coincide", {a, b, b}, std::vector<double>{0, 5}},
      {"two coincident", {a, a}, std::nullopt},
      {"within 1e-15", {a, Vec3{1e-16, 0, 0}, b}, std::vector<double>{0, 5}},
      {"a NaN point is dropped", {a, Vec3{NAN, 0, 0}, b, c}, std::vector<double>{0, 5, 17}},
      {"one point", {a}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto line = curve::dedup_points(c.points);
    ASSERT_EQ(line.has_value(), c.lengths.has_value()) << c.what;
    if (!line) continue;
    EXPECT_EQ(line->lens, *c.lengths) << c.what;
    EXPECT_EQ(line->points.size(), line->lens.size()) << c.what;
    EXPECT_EQ(line->points.front(), a) << c.what;
  }
}

}  // namespace
}  // namespace tessark
