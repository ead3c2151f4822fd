// Unrolled charts: creation, table and tube helpers, the maps both ways, and the
// analytic metric of each chart kind (isometric developments, the conformal torus).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "geometry-kernel/tests/unroll_test_support.hpp"
#include "geometry-kernel/tet/surface/unroll_chart.hpp"

using namespace tessark;
using namespace tessark::testing;
using unroll::PI;
using unroll::TWO_PI;

namespace {

double point_distance(const Vec3& a, const Vec3& b) { return vec3::norm(vec3::sub(a, b)); }
double distance2(const Point2& a, const Point2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

UnrollChart chart_of(std::shared_ptr<const Surface> s, std::optional<TubeFrames> frames = {}) {
  std::optional<UnrollChart> c = unroll::create(std::move(s), std::move(frames));
  EXPECT_TRUE(c.has_value());
  return c.value_or(UnrollChart{});
}

// A 2-segment straight tube along x and an L-shaped one (along z, then along x).
TubeFrames straight_frames() { return xz_tube_frames({{1, 2, 3}, {2.5, 2, 3}, {4, 2, 3}}); }
TubeFrames bent_frames() { return xz_tube_frames({{0, 0, 0}, {0, 0, 2}, {2, 0, 2}}); }

}  // namespace

TEST(UnrollChart, WrapReducesIntoHalfOpenTurns) {
  struct Case {
    double a;
    bool full;
    double expect;
  };
  const Case cases[] = {
      {0.0, false, 0.0},          {PI, false, PI},           {-PI, false, PI},      {1.5 * PI, false, -0.5 * PI},
      {-0.5 * PI, true, 1.5 * PI}, {TWO_PI, true, 0.0},       {5 * TWO_PI + 1, false, 1.0}, {-3.0, true, TWO_PI - 3.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(unroll::wrap(c.a, c.full), c.expect, 1e-12) << c.a << " " << c.full;
}

TEST(UnrollChart, TableLookupEndsAndEqualEntries) {
  struct Case {
    std::vector<double> xs, ys;
    double x, y;
  };
  const Case cases[] = {
      {{0, 1, 3}, {10, 20, 40}, -5.0, 10.0},  // below the table: the first value
      {{0, 1, 3}, {10, 20, 40}, 9.0, 40.0},   // beyond: the last
      {{0, 1, 3}, {10, 20, 40}, 2.0, 30.0},   // between
      {{0, 1, 3}, {10, 20, 40}, 1.0, 20.0},   // on an entry
      {{0, 1, 1}, {0, 10, 20}, 1.0, 10.0},    // equal neighbours: the lower entry's y
      {{0, 1, 1, 2}, {0, 10, 20, 30}, 1.5, 25.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(unroll::table_lookup(c.xs, c.ys, c.x), c.y) << c.x;
}

TEST(UnrollChart, CreationFollowsTheSurfaceKind) {
  const Vec3 o{1, 2, 3};
  const auto open = polyline_profile({{0, 0}, {1, 0}, {1, 2}, {3, 2}}, {0.25, 0.5});
  const auto closed = polyline_profile({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, {0.25, 0.5, 0.75});
  const TubeFrames frames = straight_frames();
  struct Case {
    std::string name;
    std::shared_ptr<const Surface> surface;
    std::optional<TubeFrames> tube;
    std::optional<ChartMap> map;  // none: not unrolled
  };
  const Case cases[] = {
      {"cylinder", cylinder(o, 2.0), {}, ChartMap{ChartMap::Linear{2.0}}},
      {"cone", cone(o, PI / 6), {}, ChartMap{ChartMap::Polar{std::sin(PI / 6), std::cos(PI / 6)}}},
      {"needle cone", cone(o, 1e-7), {}, std::nullopt},
      {"flat cone", cone(o, PI / 2 - 1e-7), {}, std::nullopt},
      {"torus", torus(o, 4, 1), {}, ChartMap{ChartMap::TorusRect{4, 1}}},
      {"open extrusion", extrusion(o, open), {}, ChartMap{ChartMap::Linear{5.0 / PI}}},
      {"closed extrusion", extrusion(o, closed), {}, ChartMap{ChartMap::Linear{4.0 / TWO_PI}}},
      {"tube", tube(frames, 0.5), frames, ChartMap{ChartMap::Linear{0.5}}},
      {"tube without frames", tube(frames, 0.5), {}, std::nullopt},
      {"zero cylinder", cylinder(o, 0.0), {}, std::nullopt},
      {"sphere", std::make_shared<const Surface>(Surface{Surface::Sphere{o, {1, 0, 0}, {0, 0, 1}, 1.0}}), {},
       std::nullopt},
      {"plane", std::make_shared<const Surface>(Surface{}), {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<UnrollChart> chart = unroll::create(c.surface, c.tube);
    ASSERT_EQ(chart.has_value(), c.map.has_value()) << c.name;
    if (!chart) continue;
    EXPECT_EQ(chart->map.kind.index(), c.map->kind.index()) << c.name;
    EXPECT_NEAR(chart->map.scale(), c.map->scale(), 1e-12) << c.name;
    if (const auto* polar = std::get_if<ChartMap::Polar>(&chart->map.kind)) {
      EXPECT_DOUBLE_EQ(polar->radial, std::get<ChartMap::Polar>(c.map->kind).radial);
    }
    EXPECT_EQ(chart->arc.has_value(), c.name.find("extrusion") != std::string::npos) << c.name;
    EXPECT_EQ(chart->tube.has_value(), c.name == "tube") << c.name;
    EXPECT_EQ(chart->angle_offset, 0.0);
    EXPECT_FALSE(chart->full_turn);
  }
}

// Open profiles span [0, π], closed ones [0, 2π]; scale × parameter is the arc length
// (exact on a polyline whose corners fall on table samples), and a closed profile's
// chart repeats every profile length.
TEST(UnrollChart, ExtrusionParameterIsArcLength) {
  struct Case {
    const char* name;
    std::vector<Point2> profile;
    std::vector<double> breaks;
    double turn;
  };
  const Case cases[] = {
      {"open", {{0, 0}, {1, 0}, {1, 2}, {3, 2}}, {0.25, 0.5}, PI},
      {"closed", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, {0.25, 0.5, 0.75}, TWO_PI},
  };
  const Vec3 origin{-3, 5, 1e3};
  for (const Case& c : cases) {
    const auto profile = polyline_profile(c.profile, c.breaks);
    const UnrollChart chart = chart_of(extrusion(origin, profile));
    ASSERT_TRUE(chart.arc.has_value());
    EXPECT_EQ(chart.arc->closed, c.turn == TWO_PI) << c.name;
    const Surface& s = *chart.surface;
    // The profile's corners sit at the knots 0, breaks..., 1.
    std::vector<double> ts{0.0};
    ts.insert(ts.end(), c.breaks.begin(), c.breaks.end());
    ts.push_back(1.0);
    double length = 0.0;
    // A closed profile's last corner is its first again, at parameter 0.
    const std::size_t corners = chart.arc->closed ? ts.size() - 1 : ts.size();
    for (std::size_t k = 0; k < corners; ++k) {
      if (k > 0) length += distance2(c.profile[k], c.profile[k - 1]);
      const auto [u, v] = unroll::project(chart, s.point_at(ts[k], 0.75));
      EXPECT_NEAR(chart.map.scale() * u, length, 1e-12 * length + 1e-13) << c.name << " corner " << k;
      EXPECT_NEAR(v, 0.75, 1e-9) << c.name;
    }
    if (!chart.arc->closed) {
      EXPECT_NEAR(unroll::project(chart, s.point_at(1.0, 0.0))[0], c.turn, 1e-12) << c.name;
    }
    if (chart.arc->closed) length += distance2(c.profile.back(), c.profile[c.profile.size() - 2]);
    EXPECT_NEAR(chart.map.scale() * c.turn, length, 1e-12 * length) << c.name;
    if (chart.arc->closed) {
      const Vec3 p = unroll::chart_to_surface(chart, {0.3, 0.2});
      for (double shift : {length, -length, 3 * length})
        EXPECT_LT(point_distance(unroll::chart_to_surface(chart, {0.3 + shift, 0.2}), p), 1e-9) << shift;
    }
  }
}

TEST(UnrollChart, PolarWrapsOnlyWithinTheSector) {
  const double alpha = std::asin(0.9);  // sector 2π · 0.9
  UnrollChart chart = chart_of(cone({0, 0, 0}, alpha));
  const double s = chart.map.scale(), c = std::get<ChartMap::Polar>(chart.map.kind).radial;
  const double bound = TWO_PI * s * 1.000000001;
  struct Case {
    double theta;  // chart angle in (−π, 0)
    bool full_turn;
    bool wraps;
  };
  const Case cases[] = {
      {-0.3 * PI, true, true},                          // +2π = 1.7π inside the 1.8π sector
      {-0.1 * PI, true, false},                         // 1.9π beyond it: stays negative
      {bound * (1 - 1e-12) - TWO_PI, true, true},       // just inside the tolerance
      {bound * (1 + 1e-9) - TWO_PI, true, false},       // just beyond
      {-0.3 * PI, false, false},                        // no wrap without full_turn
  };
  const double rho = 2.0;
  for (const Case& k : cases) {
    chart.full_turn = k.full_turn;
    const double theta = k.wraps ? k.theta + TWO_PI : k.theta;
    const Vec3 expect = chart.surface->point_at(theta / s, c * rho);
    const Vec3 got = unroll::chart_to_surface(chart, {rho * std::cos(k.theta), rho * std::sin(k.theta)});
    EXPECT_LT(point_distance(got, expect), 1e-9) << k.theta;
  }
}

// A tube point beyond either end of the path continues along the end segment with the
// end point's frame; projecting past the open end extrapolates the arc length.
TEST(UnrollChart, TubeEndsExtrapolate) {
  const TubeFrames bent = bent_frames();  // (0,0,0) → (0,0,2) → (2,0,2), length 4
  const double r = 0.25;
  struct Case {
    double a, length;
    Vec3 expect;
  };
  // At the last point the frame is (axis1, axis2) = (y × x, y) = (−z, y); at the first
  // (y × z, y) = (x, y).
  const Case cases[] = {
      {0.0, 5.0, {3.0, 0.0, 2.0 - r}},
      {PI / 2, 6.5, {4.5, r, 2.0}},
      {0.0, -1.0, {r, 0.0, -1.0}},
      {PI / 2, 1.0, {0.0, r, 1.0}},
  };
  for (const Case& c : cases)
    EXPECT_LT(point_distance(unroll::tube_point(bent, c.a, c.length, r), c.expect), 1e-12) << c.length;

  // The straight tube (1,2,3) → (4,2,3), length 3, frames (−z, y): past either end the
  // arc length runs on.
  const TubeFrames straight = straight_frames();
  const UnrollChart chart = chart_of(tube(straight, r), straight);
  const auto [u_end, v_end] = unroll::project(chart, {5.0, 2.0, 3.0 - r});
  EXPECT_NEAR(v_end, 4.0, 1e-12);
  EXPECT_NEAR(unroll::wrap(u_end), 0.0, 1e-12);
  const auto [u_start, v_start] = unroll::project(chart, {0.5, 2.0 + r, 3.0});
  EXPECT_NEAR(v_start, -0.5, 1e-12);
  EXPECT_NEAR(u_start, PI / 2, 1e-12);
}

// chart_to_surface(surface_to_chart(p)) = p for random surface points of every kind,
// with and without an angle offset and a full turn.
TEST(UnrollChart, RoundTripEveryKind) {
  std::mt19937_64 rng(83);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const Frame f = tilted_frame();
  const Vec3 o{12.5, -7.0, 30.0};

  struct Kind {
    std::string name;
    UnrollChart chart;
    // A random surface point of the kind's face.
    std::function<Vec3()> sample;
    // An open profile's parameter is no angle: its faces never turn fully, and their
    // offsets lie within the profile's range.
    bool angular = true;
  };
  std::vector<Kind> kinds;
  {
    UnrollChart c = chart_of(cylinder(o, 1.5, f));
    const auto s = c.surface;
    kinds.push_back({"cylinder", c, [&, s] { return s->point_at(TWO_PI * unit(rng), -2 + 4 * unit(rng)); }});
  }
  {
    UnrollChart c = chart_of(cone(o, 0.6, f));
    const auto s = c.surface;
    kinds.push_back({"cone", c, [&, s] { return s->point_at(TWO_PI * unit(rng), 0.1 + 3 * unit(rng)); }});
  }
  {
    UnrollChart c = chart_of(torus(o, 4.0, 1.5, f));
    const auto s = c.surface;
    kinds.push_back({"torus rectangle", c, [&, s] { return s->point_at(TWO_PI * unit(rng), TWO_PI * unit(rng)); }});
    for (const double centre : {0.0, 2.0, -PI / 2, PI}) {
      UnrollChart t = c;
      t.map.kind = ChartMap::TorusConformal(4.0, 1.5, centre);
      kinds.push_back({"torus conformal " + std::to_string(centre), t, [&, s, centre] {
                         return s->point_at(TWO_PI * unit(rng), centre + (unit(rng) - 0.5) * 0.99 * PI);
                       }});
    }
  }
  for (const bool closed : {false, true}) {
    const auto profile = closed ? circle_profile(0.8) : polyline_profile({{0, 0}, {1, 0}, {1, 2}, {3, 2}}, {0.25, 0.5});
    UnrollChart c = chart_of(extrusion(o, profile));
    const auto s = c.surface;
    kinds.push_back({closed ? "closed extrusion" : "open extrusion", c,
                     [&, s] { return s->point_at(unit(rng), -1 + 2 * unit(rng)); }, closed});
  }
  {
    const TubeFrames straight = straight_frames();
    UnrollChart c = chart_of(tube(straight, 0.3), straight);
    kinds.push_back({"straight tube", c, [&] {
                       const double a = TWO_PI * unit(rng), x = 1 + 3 * unit(rng);
                       return Vec3{x, 2 + 0.3 * std::sin(a), 3 + 0.3 * std::cos(a)};
                     }});
  }

  for (Kind& k : kinds)
    for (const double offset : {0.0, 2.5, -1.0})
      for (const bool full_turn : {false, true}) {
        if (!k.angular && (full_turn || offset < 0)) continue;
        k.chart.angle_offset = offset;
        k.chart.full_turn = full_turn;
        for (int i = 0; i < 200; ++i) {
          const Vec3 p = k.sample();
          const Vec3 back = unroll::chart_to_surface(k.chart, unroll::surface_to_chart(k.chart, p));
          ASSERT_LT(point_distance(back, p), 1e-12 * vec3::norm(p)) << k.name << " offset " << offset << " full " << full_turn;
        }
      }
}

// On a bent tube the frames are blended along each segment, so the round trip holds up
// to the snap: the point comes back onto the tube, near where it was. The path is a
// quarter circle of radius 2 in 32 segments, as a swept tube samples its curve.
TEST(UnrollChart, BentTubeRoundTripLandsOnTheTube) {
  std::vector<Vec3> arc;
  for (int k = 0; k <= 32; ++k) {
    const double t = PI / 2 * k / 32;
    arc.push_back({2 - 2 * std::cos(t), 0.0, 2 * std::sin(t)});
  }
  const TubeFrames bent = xz_tube_frames(arc);
  const double r = 0.3;
  const UnrollChart chart = chart_of(tube(bent, r), bent);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double worst = 0.0;
  for (int i = 0; i < 400; ++i) {
    // A point at angle a about the circle's tangent at t, on the tube.
    const double a = TWO_PI * unit(rng), t = PI / 2 * unit(rng);
    const Vec3 centre{2 - 2 * std::cos(t), 0.0, 2 * std::sin(t)}, out{-std::cos(t), 0.0, std::sin(t)};
    const Vec3 p = chart.surface->closest_point(
        vec3::add(centre, vec3::add(vec3::scale(out, r * std::cos(a)), Vec3{0, r * std::sin(a), 0}))).point;
    const Vec3 back = unroll::chart_to_surface(chart, unroll::surface_to_chart(chart, p));
    EXPECT_NEAR(point_distance(bent.path->closest_point(back).point, back), r, 1e-12);
    worst = std::max(worst, point_distance(back, p));
  }
  EXPECT_LT(worst, 0.02 * r);
}

// Developable charts keep lengths: along a cylinder's parallels r·Δθ and along its
// generators Δv; on a cone the chart radius is the slant distance and a parallel's arc
// keeps its length; on an extrusion the profile and extrusion lengths.
TEST(UnrollChart, DevelopableChartsAreIsometric) {
  const Frame f = tilted_frame();
  const Vec3 o{3.0, -1.0, 8.0};
  const double r = 1.7;
  {
    const UnrollChart c = chart_of(cylinder(o, r, f));
    const Surface& s = *c.surface;
    for (const auto [u1, u2, v] : {std::array{0.1, 2.9, 0.5}, std::array{-3.0, -0.2, -4.0}, std::array{1.0, 1.3, 9.0}}) {
      const Point2 a = unroll::surface_to_chart(c, s.point_at(u1, v)), b = unroll::surface_to_chart(c, s.point_at(u2, v));
      EXPECT_NEAR(distance2(a, b), r * std::abs(u2 - u1), 1e-12 * r * TWO_PI);
      EXPECT_NEAR(distance2(a, unroll::surface_to_chart(c, s.point_at(u1, v + 2.5))), 2.5, 1e-12 * 10);
    }
  }
  {
    const double alpha = 0.45;
    const UnrollChart c = chart_of(cone(o, alpha, f));
    const Surface& s = *c.surface;
    for (const auto [u1, u2, v] : {std::array{0.1, 2.9, 0.5}, std::array{-3.0, -0.2, 4.0}, std::array{1.0, 1.3, 9.0}}) {
      const Vec3 p1 = s.point_at(u1, v), p2 = s.point_at(u2, v);
      const Point2 a = unroll::surface_to_chart(c, p1), b = unroll::surface_to_chart(c, p2);
      EXPECT_NEAR(std::hypot(a[0], a[1]), point_distance(p1, o), 1e-12 * 10);
      const double chart_angle = std::abs(unroll::wrap(std::atan2(b[1], b[0]) - std::atan2(a[1], a[0])));
      EXPECT_NEAR(std::hypot(a[0], a[1]) * chart_angle, v * std::tan(alpha) * std::abs(u2 - u1), 1e-12 * 10);
      const Point2 down = unroll::surface_to_chart(c, s.point_at(u1, v + 2.0));
      EXPECT_NEAR(distance2(a, down), 2.0 / std::cos(alpha), 1e-12 * 10);
    }
  }
  {
    const std::vector<Point2> corners{{0, 0}, {1, 0}, {1, 2}, {3, 2}};
    const UnrollChart c = chart_of(extrusion(o, polyline_profile(corners, {0.25, 0.5})));
    const Surface& s = *c.surface;
    const Point2 a = unroll::surface_to_chart(c, s.point_at(0.25, 1.0));
    const Point2 b = unroll::surface_to_chart(c, s.point_at(1.0, 1.0));
    EXPECT_NEAR(b[0] - a[0], 4.0, 1e-12 * 10);  // corner (1, 0) to the end (3, 2)
    EXPECT_NEAR(b[1] - a[1], 0.0, 1e-12 * 10);
    const Point2 up = unroll::surface_to_chart(c, s.point_at(0.25, -2.0));
    EXPECT_NEAR(distance2(a, up), 3.0, 1e-12 * 10);
  }
}

// The torus chart is conformal: its Jacobian, by central differences, is isotropic with
// the scale s/(R + r cos v) from surface to chart, s/(R − r) on the inner equator.
TEST(UnrollChart, TorusConformalJacobianIsIsotropic) {
  const double major = 4.0, minor = 1.5, h = 1e-5;
  const UnrollChart base = chart_of(torus({1, 2, 3}, major, minor, tilted_frame()));
  const Surface& s = *base.surface;
  for (const auto [centre, u, v] : {std::array{0.0, 0.3, 0.4}, std::array{PI / 2, -2.0, PI}, std::array{PI, 1.0, PI},
                                    std::array{-1.0, 3.0, -2.2}}) {
    UnrollChart c = base;
    const double scale = major + minor * std::cos(centre);
    c.map.kind = ChartMap::TorusConformal(major, minor, centre);
    auto at = [&](double du, double dv) { return unroll::surface_to_chart(c, s.point_at(u + du, v + dv)); };
    const Point2 pu1 = at(h, 0), pu0 = at(-h, 0), pv1 = at(0, h), pv0 = at(0, -h);
    const Point2 du{(pu1[0] - pu0[0]) / (2 * h), (pu1[1] - pu0[1]) / (2 * h)};
    const Point2 dv{(pv1[0] - pv0[0]) / (2 * h), (pv1[1] - pv0[1]) / (2 * h)};
    const double factor = scale / (major + minor * std::cos(v));
    EXPECT_NEAR(std::hypot(du[0], du[1]) / (major + minor * std::cos(v)), factor, 1e-8 * factor) << centre;
    EXPECT_NEAR(std::hypot(dv[0], dv[1]) / minor, factor, 1e-8 * factor) << centre;
    EXPECT_NEAR(du[0] * dv[0] + du[1] * dv[1], 0.0, 1e-8 * scale * scale) << centre;
    if (std::cos(v) == -1.0) {
      EXPECT_NEAR(factor, scale / (major - minor), 1e-15);
    }
  }
}
