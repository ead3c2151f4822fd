// A face's boundary carried into its unrolled chart: bands and cone caps cut along a
// seam, patches, the torus decisions and the closed torus, and the failures that hand
// the face to another chart. Every test checks that each chart vertex maps back to the
// 3-D point its key names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tests/unroll_test_support.hpp"
#include "geometry-kernel/tet/surface/chart_queries.hpp"
#include "geometry-kernel/tet/surface/unroll_build.hpp"

using namespace tessark;
using namespace tessark::testing;
using unroll::PI;
using unroll::TWO_PI;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The boundary of one face: sample points and loops, paths and isolated points over them.
struct Face {
  std::vector<Vec3> points;
  std::vector<std::vector<std::uint32_t>> loops, paths;
  std::vector<std::uint32_t> isolated;

  std::uint32_t add(const Vec3& p) {
    points.push_back(p);
    return static_cast<std::uint32_t>(points.size() - 1);
  }
  // n samples of `s` at (u0 + k du, v0 + k dv).
  std::vector<std::uint32_t> run(const Surface& s, int n, double u0, double du, double v0, double dv = 0.0) {
    std::vector<std::uint32_t> ids;
    for (int k = 0; k < n; ++k) ids.push_back(add(s.point_at(u0 + k * du, v0 + k * dv)));
    return ids;
  }
};

std::optional<FaceInput> build_face(UnrollChart& chart, const Face& f, double h, double limit = INF) {
  const SizeField field = constant_size_field({-1e5, -1e5, -1e5}, {1e5, 1e5, 1e5}, h);
  return unroll::build(chart, f.points, f.loops, f.paths, f.isolated, field, limit);
}

UnrollChart chart_of(std::shared_ptr<const Surface> s) {
  std::optional<UnrollChart> c = unroll::create(std::move(s));
  EXPECT_TRUE(c.has_value());
  return c.value_or(UnrollChart{});
}

// Every vertex lands, through chart_to_surface, on the point its key names.
void expect_vertices_map_back(const UnrollChart& chart, const Face& f, const FaceInput& in, double tol) {
  ASSERT_EQ(in.uv.size(), in.keys.size());
  for (std::size_t i = 0; i < in.uv.size(); ++i) {
    const auto [kind, j] = in.keys[i];
    ASSERT_LT(j, kind == 0 ? f.points.size() : in.points3.size());
    const Vec3& expect = kind == 0 ? f.points[j] : in.points3[j];
    const Vec3 got = unroll::chart_to_surface(chart, in.uv[i]);
    EXPECT_LT(vec3::norm(vec3::sub(got, expect)), tol) << "vertex " << i << " key (" << kind << ", " << j << ")";
  }
}

// The chart boundary is meshable: no two of its segments cross.
void expect_no_crossing_segments(const FaceInput& in) {
  std::vector<Edge2> segments;
  in.segments.for_each([&](const Edge2& e) { segments.push_back(e); });
  std::sort(segments.begin(), segments.end());
  EXPECT_TRUE(surface::crossing_chords(in.uv, segments).empty());
}

std::vector<Point2> vertices_of(const FaceInput& in, const LocalKey& key) {
  std::vector<Point2> out;
  if (const std::vector<std::size_t>* list = in.key_map.find(key))
    for (std::size_t v : *list) out.push_back(in.uv[v]);
  return out;
}

double signed_area(const std::vector<Point2>& loop) {
  double a = 0.0;
  for (std::size_t i = 0; i < loop.size(); ++i) {
    const Point2 &p = loop[i], &q = loop[(i + 1) % loop.size()];
    a += p[0] * q[1] - q[0] * p[1];
  }
  return a / 2;
}

}  // namespace

// A full cylinder between two circles: one loop, loop A over x ∈ [0, 2πr], a seam from
// A to the nearest-angle point of B sampled at the local size, its two sides glued by
// shared keys; the chart is the rectangle of the developed band.
TEST(UnrollBuild, CylinderBandIsOneRectangleGluedAlongItsSeam) {
  const double r = 2.0, height = 3.0, h = 0.7;
  UnrollChart chart = chart_of(cylinder({5, -3, 1}, r, tilted_frame()));
  const Surface& s = *chart.surface;
  Face f;
  const int n = 24;
  f.loops.push_back(f.run(s, n, 0.1, TWO_PI / n, 0.0));
  f.loops.push_back(f.run(s, n, 0.1 + TWO_PI, -TWO_PI / n, height));
  const std::optional<FaceInput> in = build_face(chart, f, h);
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(chart.full_turn);
  EXPECT_EQ(chart.apex_ring, 0.0);
  ASSERT_EQ(in->loops.size(), 1u);
  EXPECT_NEAR(std::abs(signed_area(in->loops[0])), TWO_PI * r * height, 1e-9);

  double lo = INF, hi = -INF;
  for (std::uint32_t i : f.loops[0])
    for (const Point2& p : vertices_of(*in, {0, i})) lo = std::min(lo, p[0]), hi = std::max(hi, p[0]);
  EXPECT_NEAR(lo, 0.0, 1e-12);
  EXPECT_NEAR(hi, TWO_PI * r, 1e-12);

  // ceil(3 / 0.7) = 5 seam steps: 4 own points, each on both sides of the seam.
  ASSERT_EQ(in->points3.size(), 4u);
  for (std::uint32_t j = 0; j < 4; ++j) {
    std::vector<Point2> sides = vertices_of(*in, {1, j});
    ASSERT_EQ(sides.size(), 2u) << j;
    std::sort(sides.begin(), sides.end());
    EXPECT_NEAR(sides[0][0], 0.0, 1e-12);
    EXPECT_NEAR(sides[1][0], TWO_PI * r, 1e-12);
    EXPECT_NEAR(sides[0][1], height * (j + 1) / 5, 1e-12);
  }
  expect_vertices_map_back(chart, f, *in, 1e-12 * 10);
  expect_no_crossing_segments(*in);
}

// Bands on the other kinds: a cone frustum, a torus strip about its outer equator (the
// conformal chart), a closed extrusion and a straight tube, each cut along one seam
// whose two sides share their keys.
TEST(UnrollBuild, BandsOnEveryKind) {
  const TubeFrames frames = xz_tube_frames({{0, 0, 0}, {1.5, 0, 0}, {3, 0, 0}});
  struct Case {
    std::string name;
    UnrollChart chart;
    double u0, v0, v1;  // loop A at v0 from u0, loop B at v1 the other way round
  };
  std::vector<Case> cases{
      {"cone frustum", chart_of(cone({1, 2, 3}, 0.7, tilted_frame())), 0.3, 1.0, 2.5},
      {"torus strip", chart_of(torus({1, 2, 3}, 4.0, 1.0, tilted_frame())), -1.0, -0.6, 0.6},
      {"closed extrusion", chart_of(extrusion({1, 2, 3}, circle_profile(0.8))), 0.0, 0.0, 2.0},
      {"straight tube", *unroll::create(tube(frames, 0.4), frames), 0.0, 0.5, 2.5},
  };
  for (Case& k : cases) {
    const Surface& s = *k.chart.surface;
    Face f;
    const int n = 24;
    if (k.name == "straight tube") {
      // Circles about the x axis: the frames' angle a at (x, r sin a, −r cos a).
      for (const auto& [x, step] : {std::pair{k.v0, 1}, std::pair{k.v1, -1}}) {
        std::vector<std::uint32_t> loop;
        for (int j = 0; j < n; ++j) {
          const double a = step * TWO_PI * j / n;
          loop.push_back(f.add({x, 0.4 * std::sin(a), -0.4 * std::cos(a)}));
        }
        f.loops.push_back(loop);
      }
    } else {
      const double turn = k.name == "closed extrusion" ? 1.0 : TWO_PI;  // the profile's domain is [0, 1]
      f.loops.push_back(f.run(s, n, k.u0, turn / n, k.v0));
      f.loops.push_back(f.run(s, n, k.u0 + turn, -turn / n, k.v1));
    }
    const std::optional<FaceInput> in = build_face(k.chart, f, 0.3);
    ASSERT_TRUE(in.has_value()) << k.name;
    EXPECT_TRUE(k.chart.full_turn) << k.name;
    ASSERT_EQ(in->loops.size(), 1u) << k.name;
    ASSERT_FALSE(in->points3.empty()) << k.name;
    for (std::uint32_t j = 0; j < in->points3.size(); ++j) EXPECT_EQ(vertices_of(*in, {1, j}).size(), 2u) << k.name;
    expect_vertices_map_back(k.chart, f, *in, 1e-11);
    expect_no_crossing_segments(*in);
  }
}

// A cone face bounded by one circle is a cap: its apex at the chart origin (appended,
// taken from the isolated points, or on the boundary, where the seam is the boundary
// edge to it), and two ring points at a third and two thirds of the turn whose chart
// radius is the apex ring.
TEST(UnrollBuild, ConeCaps) {
  const double alpha = 0.5, c = std::cos(alpha), rim = 2.0, h = 0.5;
  const Vec3 apex{1, 2, 3};
  struct Case {
    std::string name;
    bool isolated_apex, apex_on_boundary;
    std::size_t own_points;  // appended apex + seam samples + ring points
    double apex_ring;
  };
  // Seam samples: ceil(slant 2/cos α / 0.5) = 5 steps, 4 samples, the last at v = 0.4.
  const Case cases[] = {
      {"appended apex", false, false, 1 + 4 + 2, 0.4 / c},
      {"apex among the isolated points", true, false, 4 + 2, 0.4 / c},
      {"boundary through the apex", false, true, 2, 1.0 / c},
  };
  for (const Case& k : cases) {
    UnrollChart chart = chart_of(cone(apex, alpha, tilted_frame()));
    const Surface& s = *chart.surface;
    Face f;
    const int n = 24;
    std::vector<std::uint32_t> loop = f.run(s, n, -2.0, TWO_PI / n, rim);
    std::optional<std::uint32_t> apex_id;
    if (k.isolated_apex || k.apex_on_boundary) apex_id = f.add(apex);
    if (k.isolated_apex) f.isolated.push_back(*apex_id);
    if (k.apex_on_boundary) {
      // Down the seam edge, round the rim, back up: the rim's first sample twice.
      loop.insert(loop.begin(), *apex_id);
      loop.push_back(loop[1]);
    }
    f.loops.push_back(loop);
    const std::optional<FaceInput> in = build_face(chart, f, h);
    ASSERT_TRUE(in.has_value()) << k.name;
    ASSERT_EQ(in->points3.size(), k.own_points) << k.name;
    EXPECT_NEAR(chart.apex_ring, k.apex_ring, 1e-12) << k.name;
    ASSERT_EQ(in->loops.size(), 1u) << k.name;

    const LocalKey apex_key = apex_id ? LocalKey{0, *apex_id} : LocalKey{1, 0};
    const std::vector<Point2> at_apex = vertices_of(*in, apex_key);
    ASSERT_EQ(at_apex.size(), 1u) << k.name;
    EXPECT_LT(std::hypot(at_apex[0][0], at_apex[0][1]), 1e-12) << k.name;
    if (!apex_id) {
      EXPECT_LT(vec3::norm(vec3::sub(in->points3[0], apex)), 1e-15) << k.name;
    }

    const std::size_t ring = in->points3.size() - 2;
    const double turn[] = {2.0943951023931953, 4.1887902047863905};
    for (std::size_t q = 0; q < 2; ++q) {
      const double u = unroll::project(chart, in->points3[ring + q])[0];
      EXPECT_NEAR(unroll::relative_angle(chart, u), turn[q], 1e-12) << k.name;
      const std::vector<Point2> v = vertices_of(*in, {1, static_cast<std::uint32_t>(ring + q)});
      ASSERT_EQ(v.size(), 1u);
      EXPECT_NEAR(std::hypot(v[0][0], v[0][1]), chart.apex_ring, 1e-12) << k.name;
    }
    expect_vertices_map_back(chart, f, *in, 1e-12 * 10);
    expect_no_crossing_segments(*in);
  }
}

// Every seam candidate crosses an open path that winds 1.2 times round the band: the
// seam starts at the loop A point farthest in angle from the hole's points.
TEST(UnrollBuild, SeamFallsBackAwayFromTheHolesWhenEveryCandidateCrosses) {
  UnrollChart chart = chart_of(cylinder({0, 0, 0}, 1.0));
  const Surface& s = *chart.surface;
  Face f;
  const int n = 24;
  f.loops.push_back(f.run(s, n, 0.0, TWO_PI / n, 0.0));
  f.loops.push_back(f.run(s, n, TWO_PI, -TWO_PI / n, 3.0));
  const std::vector<Point2> corners{{PI / 2 - 0.2, 0.3}, {PI / 2 + 0.2, 0.3}, {PI / 2 + 0.2, 0.7}, {PI / 2 - 0.2, 0.7}};
  std::vector<std::uint32_t> hole;
  for (const Point2& p : corners) hole.push_back(f.add(s.point_at(p[0], p[1])));
  f.loops.push_back(hole);
  f.paths.push_back(f.run(s, 40, PI / 24, 2.4 * PI / 39, 1.0, 1.0 / 39));
  const std::optional<FaceInput> in = build_face(chart, f, 0.5);
  ASSERT_TRUE(in.has_value());
  // Loop A's point 18 at 3π/2, diametrically opposite the hole.
  EXPECT_NEAR(unroll::wrap(chart.angle_offset + PI / 2), 0.0, 1e-12);
  ASSERT_EQ(in->loops.size(), 2u);
  expect_vertices_map_back(chart, f, *in, 1e-11);
}

// The torus decisions: a closed torus needs r ≤ R/4 and no open path; a torus face with
// a boundary gets the conformal chart centred on the boundary's mean minor angle when
// its spread stays under π/2, and nothing at π/2 or when R ≤ r.
TEST(UnrollBuild, TorusDecisions) {
  struct Case {
    std::string name;
    double major, minor;
    int boundary;  // 0 none, 1 a path only, 2 a patch of spread 1.5, 3 a patch of spread π/2
    bool unrolled;
  };
  const Case cases[] = {
      {"closed R 4 r 1", 4, 1, 0, true},  {"closed R 3 r 1", 3, 1, 0, false},
      {"closed with a path", 4, 1, 1, false}, {"spread under π/2", 4, 1, 2, true},
      {"spread π/2", 4, 1, 3, false},     {"R = r with a boundary", 1, 1, 2, false},
  };
  const double centre = 0.7;
  for (const Case& k : cases) {
    UnrollChart chart = chart_of(torus({0, 0, 0}, k.major, k.minor));
    const Surface& s = *chart.surface;
    Face f;
    if (k.boundary == 1) f.paths.push_back(f.run(s, 5, 0.0, 0.1, 0.0));
    if (k.boundary == 2) {
      // The patch [0, 1] × [c − 1.5, c + 1.5], sides sampled symmetrically about c.
      std::vector<std::uint32_t> loop = f.run(s, 4, 0.0, 0.25, centre - 1.5);
      for (std::uint32_t i : f.run(s, 4, 1.0, 0.0, centre - 1.5, 0.75)) loop.push_back(i);
      for (std::uint32_t i : f.run(s, 4, 1.0, -0.25, centre + 1.5)) loop.push_back(i);
      for (std::uint32_t i : f.run(s, 4, 0.0, 0.0, centre + 1.5, -0.75)) loop.push_back(i);
      f.loops.push_back(loop);
    }
    if (k.boundary == 3) {
      // Points whose minor angles are exactly ±π/2 about a mean of exactly 0.
      f.loops.push_back({f.add({4, 0, -1}), f.add({0, 4, -1}), f.add({0, 4, 1}), f.add({4, 0, 1})});
    }
    const UnrollChart before = chart;
    const std::optional<FaceInput> in = build_face(chart, f, 0.5);
    ASSERT_EQ(in.has_value(), k.unrolled) << k.name;
    if (!in) {
      EXPECT_EQ(chart.map.kind.index(), before.map.kind.index()) << k.name;
      EXPECT_EQ(chart.angle_offset, before.angle_offset) << k.name;
      continue;
    }
    if (k.boundary == 2) {
      const auto* m = std::get_if<ChartMap::TorusConformal>(&chart.map.kind);
      ASSERT_NE(m, nullptr) << k.name;
      EXPECT_NEAR(m->centre, centre, 1e-12);
      EXPECT_NEAR(m->scale, k.major + k.minor * std::cos(centre), 1e-12);
      EXPECT_NEAR(chart.angle_offset, 0.5, 1e-12);
      EXPECT_FALSE(chart.full_turn);
    }
    expect_vertices_map_back(chart, f, *in, 1e-12 * 10);
    expect_no_crossing_segments(*in);
  }
}

// A torus without boundary: the rectangle [0, 2πR] × [0, 2πr], its four corners one key
// and opposite sides sharing their own points.
TEST(UnrollBuild, ClosedTorusIsAGluedRectangle) {
  const double major = 4, minor = 1, h = 2.0;
  UnrollChart chart = chart_of(torus({1, 1, 1}, major, minor, tilted_frame()));
  Face f;
  f.isolated.push_back(f.add(chart.surface->point_at(2.0, 5.0)));
  const std::optional<FaceInput> in = build_face(chart, f, h);
  ASSERT_TRUE(in.has_value());
  // n_u = ceil(2π (R + r) / h) = 16, n_v = ceil(2π r / h) = 4.
  const std::size_t n_u = 16, n_v = 4;
  ASSERT_EQ(in->points3.size(), n_u + n_v - 1);
  ASSERT_EQ(in->loops.size(), 1u);
  double x_lo = INF, x_hi = -INF, y_lo = INF, y_hi = -INF;
  for (const Point2& p : in->loops[0]) {
    x_lo = std::min(x_lo, p[0]), x_hi = std::max(x_hi, p[0]);
    y_lo = std::min(y_lo, p[1]), y_hi = std::max(y_hi, p[1]);
  }
  EXPECT_EQ(x_lo, 0.0);
  EXPECT_NEAR(x_hi, 8 * PI, 1e-12);
  EXPECT_EQ(y_lo, 0.0);
  EXPECT_NEAR(y_hi, 2 * PI, 1e-12);
  std::vector<Point2> corners = vertices_of(*in, {1, 0});
  std::sort(corners.begin(), corners.end());
  ASSERT_EQ(corners.size(), 4u);
  EXPECT_EQ(corners[0], (Point2{0, 0}));
  EXPECT_NEAR(corners[3][0], 8 * PI, 1e-12);
  EXPECT_NEAR(corners[3][1], 2 * PI, 1e-12);
  for (std::uint32_t j = 1; j < n_u + n_v - 1; ++j) EXPECT_EQ(vertices_of(*in, {1, j}).size(), 2u) << j;
  const std::vector<Point2> inside = vertices_of(*in, {0, 0});
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_NEAR(inside[0][0], 2.0 * major, 1e-12);
  EXPECT_NEAR(inside[0][1], 5.0 * minor, 1e-12);
  expect_vertices_map_back(chart, f, *in, 1e-12 * 10);
  expect_no_crossing_segments(*in);
}

// A 100° patch of a cylinder across the ±π seam of its parameters is centred on its
// angular range: the chart spans ±(50° in radians)·r.
TEST(UnrollBuild, CylinderPatchIsCentredOnItsAngles) {
  const double r = 1.5, deg = PI / 180;
  UnrollChart chart = chart_of(cylinder({0, 0, 2}, r, tilted_frame()));
  const Surface& s = *chart.surface;
  Face f;
  std::vector<std::uint32_t> loop = f.run(s, 10, 170 * deg, 10 * deg, 0.0);
  for (std::uint32_t i : f.run(s, 10, 270 * deg, -10 * deg, 1.0)) loop.push_back(i);
  f.loops.push_back(loop);
  f.isolated.push_back(f.add(s.point_at(200 * deg, 0.5)));
  const std::optional<FaceInput> in = build_face(chart, f, 0.3);
  ASSERT_TRUE(in.has_value());
  EXPECT_FALSE(chart.full_turn);
  EXPECT_NEAR(unroll::wrap(chart.angle_offset - 220 * deg), 0.0, 1e-12);
  double lo = INF, hi = -INF;
  for (const Point2& p : in->loops.at(0)) lo = std::min(lo, p[0]), hi = std::max(hi, p[0]);
  EXPECT_NEAR(lo, -50 * deg * r, 1e-12);
  EXPECT_NEAR(hi, 50 * deg * r, 1e-12);
  expect_vertices_map_back(chart, f, *in, 1e-12 * 10);
  expect_no_crossing_segments(*in);
}

// Faces that are handed to another chart, the chart left as it was.
TEST(UnrollBuild, FacesThatCannotBeUnrolled) {
  struct Case {
    std::string name;
    std::shared_ptr<const Surface> surface;
    std::function<void(Face&, const Surface&)> boundary;
  };
  const Case cases[] = {
      {"a loop winding twice", cylinder({0, 0, 0}, 1.0),
       [](Face& f, const Surface& s) {
         f.loops.push_back(f.run(s, 48, 0.0, TWO_PI / 24, 0.0, 0.01));
         f.loops.push_back(f.run(s, 24, TWO_PI, -TWO_PI / 24, 3.0));
       }},
      {"one winding loop off a cone", cylinder({0, 0, 0}, 1.0),
       [](Face& f, const Surface& s) { f.loops.push_back(f.run(s, 24, 0.0, TWO_PI / 24, 0.0)); }},
      {"three winding loops", cylinder({0, 0, 0}, 1.0),
       [](Face& f, const Surface& s) {
         for (const double z : {0.0, 1.0, 2.0}) f.loops.push_back(f.run(s, 24, 0.0, TWO_PI / 24, z));
       }},
      {"a hole round the whole turn", cylinder({0, 0, 0}, 1.0),
       [](Face& f, const Surface& s) {
         f.loops.push_back(f.run(s, 24, 0.0, TWO_PI / 24, 0.0));
         f.loops.push_back(f.run(s, 24, TWO_PI, -TWO_PI / 24, 3.0));
         // Out a little more than a full turn between loop A's angles, and back: every
         // seam crosses it, and no seam leaves it room inside (0, 2π).
         std::vector<std::uint32_t> hole = f.run(s, 25, PI / 24, TWO_PI / 24, 1.4);
         for (std::uint32_t i : f.run(s, 25, PI / 24 + TWO_PI, -TWO_PI / 24, 1.6)) hole.push_back(i);
         f.loops.push_back(hole);
       }},
      {"no loop points", cylinder({0, 0, 0}, 1.0), [](Face& f, const Surface&) { f.loops.emplace_back(); }},
      {"nothing at all", cone({0, 0, 0}, 0.5), [](Face&, const Surface&) {}},
  };
  for (const Case& k : cases) {
    UnrollChart chart = chart_of(k.surface);
    Face f;
    k.boundary(f, *chart.surface);
    EXPECT_FALSE(build_face(chart, f, 0.5).has_value()) << k.name;
    EXPECT_EQ(chart.angle_offset, 0.0) << k.name;
    EXPECT_FALSE(chart.full_turn) << k.name;
  }
}

// A small cone far from the origin: its rim is not its apex. (Measured from the largest
// coordinate, 1e-6 × 1.7e4 would take the whole rim, 1e-3 above the apex, for the apex.)
TEST(UnrollBuild, SmallConeFarOutKeepsItsRim) {
  const double alpha = 0.5, height = 1e-3;
  const Vec3 apex{1e4, 1e4, 1e4};
  UnrollChart chart = chart_of(cone(apex, alpha, tilted_frame()));
  Face f;
  f.loops.push_back(f.run(*chart.surface, 16, 0.3, TWO_PI / 16, height));
  const std::optional<FaceInput> in = build_face(chart, f, 2e-4);
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(chart.full_turn);
  ASSERT_FALSE(in->points3.empty());
  EXPECT_LT(vec3::norm(vec3::sub(in->points3[0], apex)), 1e-12);
  EXPECT_GT(chart.apex_ring, 0.0);
  for (std::uint32_t i : f.loops[0])
    for (const Point2& p : vertices_of(*in, {0, i}))
      EXPECT_NEAR(std::hypot(p[0], p[1]), height / std::cos(alpha), 1e-6 * height) << i;
  expect_vertices_map_back(chart, f, *in, 1e-7 * height);
  expect_no_crossing_segments(*in);
}

// A sector of a cone whose loop runs out of the apex along one generator, round the rim
// and back along another: a patch with a corner at the apex, for any angle below a full
// turn (a step of more than half a turn across the apex is no winding). The face's
// corners come again as isolated points, the apex a rounding error off the cone's: each
// keeps its one vertex on the loop.
TEST(UnrollBuild, ConeSectorWithItsApexOnTheLoop) {
  const double alpha = 0.5, rim = 2.0;
  for (const double turn : {0.5, 0.9, 1.0, 1.1, 1.25, 1.5, 1.9, 1.99}) {
    SCOPED_TRACE(turn);
    const double angle = turn * PI, u0 = -2.0;
    UnrollChart chart = chart_of(cone({0, 0, 0}, alpha, tilted_frame()));
    const Surface& s = *chart.surface;
    Face f;
    const int n = 32;
    std::vector<std::uint32_t> loop{f.add({-4e-17, 0, 0})};
    for (std::uint32_t i : f.run(s, 4, u0, 0.0, rim / 4, rim / 4)) loop.push_back(i);
    for (std::uint32_t i : f.run(s, n, u0 + angle / n, angle / n, rim)) loop.push_back(i);
    for (std::uint32_t i : f.run(s, 3, u0 + angle, 0.0, 0.75 * rim, -rim / 4)) loop.push_back(i);
    f.loops.push_back(loop);
    f.isolated = {loop[0], loop[4], loop[4 + n]};
    const std::optional<FaceInput> in = build_face(chart, f, 0.5);
    ASSERT_TRUE(in.has_value());
    EXPECT_FALSE(chart.full_turn);
    EXPECT_GT(chart.apex_ring, 0.0);
    ASSERT_EQ(in->loops.size(), 1u);
    EXPECT_EQ(in->uv.size(), loop.size());
    for (std::uint32_t i : f.isolated) EXPECT_EQ(vertices_of(*in, {0, i}).size(), 1u) << i;
    // The developed sector: its angle is the turn times sin(alpha), its radius the slant.
    const double slant = rim / std::cos(alpha), arc = angle * std::sin(alpha);
    EXPECT_NEAR(std::abs(signed_area(in->loops[0])), 0.5 * slant * slant * arc, 0.01 * slant * slant * arc);
    expect_vertices_map_back(chart, f, *in, 1e-12 * 10);
    expect_no_crossing_segments(*in);
  }
}
