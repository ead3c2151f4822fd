// Edge curves: the lookups in length lists, the polyline's bend, and every kind checked
// against closed forms (circles, ellipses, rational quarter circles) and, for the
// intersection curve, against the two surfaces' own equations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "common/internal_error.hpp"
#include "geometry-kernel/tests/curve_support.hpp"
#include "geometry-kernel/tet/curve/kinds.hpp"

namespace {

using namespace tessark;
using namespace tessark::vec3;
using tessark::testing::arc_length_table;
using tessark::testing::polyline_through;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();
constexpr double PI = std::numbers::pi;

void expect_near(const Vec3& a, const Vec3& b, double tol) {
  EXPECT_LE(norm(sub(a, b)), tol) << "(" << a[0] << ", " << a[1] << ", " << a[2] << ") vs (" << b[0] << ", " << b[1]
                                  << ", " << b[2] << ")";
}

// The direction of increasing s, by a central difference of point_at.
Vec3 forward(const CurveKind& c, double s, double e = 1e-6) {
  return unit_or_same(sub(c.point_at(s + e), c.point_at(s - e)));
}

TEST(CurveLookup, SegmentIndexClampsAndSkipsRepeatedLengths) {
  const std::vector<double> lens{0, 1, 1, 3};
  struct Case {
    double s;
    std::size_t segment;
  };
  for (const Case& c : std::vector<Case>{{-1, 0}, {0, 0}, {0.5, 0}, {1, 0}, {1.5, 2}, {3, 2}, {7, 2}, {NAN_, 0}})
    EXPECT_EQ(curve::segment_index(lens, c.s), c.segment) << c.s;

  // The repeated sample divides by nothing: weight 0 on the empty segment.
  const CurvePolyline p({{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 2, 0}}, lens);
  struct PointCase {
    double s;
    Vec3 point;
  };
  for (const PointCase& c : std::vector<PointCase>{
           {-1, {0, 0, 0}}, {0.5, {0.5, 0, 0}}, {1, {1, 0, 0}}, {2, {1, 1, 0}}, {3, {1, 2, 0}}, {9, {1, 2, 0}}})
    EXPECT_EQ(curve::polyline_point_at(p, c.s), c.point) << c.s;

  const ArcLengthTable table{{5, 6, 6, 10}, lens};
  for (const auto& [s, t] : std::vector<std::pair<double, double>>{{-2, 5}, {0.5, 5.5}, {1, 6}, {2, 8}, {4, 10}})
    EXPECT_DOUBLE_EQ(table.param_at(s), t) << s;
}

TEST(CurveLookup, MalformedListsAreInternalErrors) {
  using quellon::InternalError;
  EXPECT_THROW(curve::segment_index(std::vector<double>{}, 0.5), InternalError);
  EXPECT_THROW(curve::segment_index(std::vector<double>{0}, 0.5), InternalError);
  EXPECT_THROW(curve::segment_index(std::vector<double>{0, -1}, 0.5), InternalError);
  EXPECT_THROW(curve::segment_index(std::vector<double>{0, NAN_}, 0.5), InternalError);
  EXPECT_THROW((ArcLengthTable{{0}, {0, 1}}.param_at(0.5)), InternalError);
  EXPECT_THROW(curve::polyline_point_at(CurvePolyline({{0, 0, 0}}, {0, 1}), 0.5), InternalError);
  EXPECT_THROW(EllipseCurve().frame_at(0), InternalError);
}

TEST(CurveLookup, PolylineBendsAtTheNearerVertex) {
  // Right angles at vertices 1 and 2 (circumradius half the hypotenuse); vertex 3 lies
  // between collinear neighbours; lens 0, 1, 2, 4, 6.
  const CurvePolyline p = polyline_through({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {-1, 1, 0}, {-3, 1, 0}});
  const double r1 = std::sqrt(2.0) / 2, r2 = std::sqrt(5.0) / 2;
  struct Case {
    double s, radius;
  };
  for (const Case& c : std::vector<Case>{
           {-3, INF}, {0.2, INF}, {0.6, r1}, {1.5, r1} /* a tie takes the lower vertex */, {1.6, r2}, {2.9, r2},
           {3.5, INF}, {5.9, INF}, {99, INF}}) {
    if (c.radius == INF)
      EXPECT_EQ(curve::polyline_bend_at(p, c.s), INF) << c.s;
    else
      EXPECT_NEAR(curve::polyline_bend_at(p, c.s), c.radius, 1e-14) << c.s;
    EXPECT_EQ(p.bend_at(c.s), curve::polyline_bend_at(p, c.s));
  }
  const CurveFrame f = p.frame_at(2.5);
  EXPECT_EQ(f.tangent, (Vec3{-1, 0, 0}));
  EXPECT_EQ(f.curvature, (Vec3{0, 0, 0}));
  expect_near(f.point, {0.5, 1, 0}, 1e-15);
}

TEST(CurveKinds, ArcFollowsItsSweepAndCurvesToTheCentre) {
  const Vec3 centre{1, -2, 0.5};
  // Orthonormal axes in a tilted plane.
  const Vec3 u = unit_or_same(Vec3{1, 1, 0}), v = unit_or_same(Vec3{-1, 1, 1});
  const Vec3 v_orth = unit_or_same(sub(v, scale(u, dot(u, v))));
  for (double sweep : {2.0, -2.0, 2 * PI, -1.5 * PI}) {
    const ArcCurve arc(centre, u, v_orth, 0.75, 0.3, sweep);
    const double length = arc.param_end();
    EXPECT_DOUBLE_EQ(length, 0.75 * std::abs(sweep));
    expect_near(arc.point_at(-1), arc.point_at(0), 0);
    expect_near(arc.point_at(length + 1), arc.point_at(length), 0);
    expect_near(arc.point_at(length), add(centre, scale(add(scale(u, std::cos(0.3 + sweep)), scale(v_orth, std::sin(0.3 + sweep))), 0.75)), 1e-15);
    for (double s : {0.1, length / 2, length - 0.1}) {
      EXPECT_EQ(arc.bend_at(s), 0.75);
      const CurveFrame f = arc.frame_at(s);
      expect_near(f.point, arc.point_at(s), 0);
      EXPECT_NEAR(norm(sub(f.point, centre)), 0.75, 1e-15);
      expect_near(f.tangent, forward(arc, s), 1e-9);
      // Length 1/r toward the centre.
      expect_near(f.curvature, scale(sub(centre, f.point), 1 / (0.75 * 0.75)), 1e-14);
    }
  }
  // A zero sweep has no length; away from s = 0 it still has a point, and its tangent
  // keeps the sweep's sign.
  for (double zero : {0.0, -0.0}) {
    const ArcCurve arc(centre, u, v_orth, 1, 0, zero);
    const CurveFrame f = arc.frame_at(1.0);
    expect_near(f.point, add(centre, u), 1e-15);
    expect_near(f.tangent, scale(v_orth, std::signbit(zero) ? -1 : 1), 1e-15);
  }
}

EllipseCurve ellipse(double a, double b, double t0, double t1) {
  EllipseCurve e;
  e.center = {0.5, 0, -1};
  e.u_axis = {0, 1, 0};
  e.v_axis = {0, 0, 1};
  e.a = a;
  e.b = b;
  e.table = arc_length_table(
      [&](double t) { return add(e.center, add(scale(e.u_axis, a * std::cos(t)), scale(e.v_axis, b * std::sin(t)))); }, t0, t1,
      513);
  return e;
}

TEST(CurveKinds, EllipseBendAndFrameMatchTheClosedForms) {
  // A circle as an ellipse bends with its radius everywhere.
  const EllipseCurve circle = ellipse(1.5, 1.5, 0, 2 * PI);
  for (double s : {0.0, 1.0, 4.0, circle.param_end()}) EXPECT_NEAR(circle.bend_at(s), 1.5, 1e-14) << s;

  // Vertex curvatures a/b² (at t = 0) and b/a² (at t = π/2), toward the centre; the
  // tangent follows s whichever way the table runs.
  for (const auto& [t0, t1] : std::vector<std::pair<double, double>>{{0, PI}, {PI, 0}}) {
    const EllipseCurve e = ellipse(2, 0.5, t0, t1);
    const double half = e.param_end() / 2;
    const double s_vertex = t0 == 0 ? 0.0 : e.param_end();  // where t = 0
    EXPECT_NEAR(e.bend_at(s_vertex), 0.25 / 2, 1e-12);
    EXPECT_NEAR(e.bend_at(half), 4 / 0.5, 1e-9);
    const CurveFrame mid = e.frame_at(half);
    expect_near(mid.point, add(e.center, {0, 0, 0.5}), 1e-9);
    expect_near(mid.curvature, {0, 0, -0.5 / 4}, 1e-9);
    for (double s : {0.3, half, e.param_end() - 0.3}) expect_near(e.frame_at(s).tangent, forward(e, s), 1e-5);
  }
}

TEST(CurveKinds, SplinesBendAndTurnAsTheirCurves) {
  const double r = 2.0;
  const auto quarter = std::make_shared<const NurbsCurve>(tessark::testing::quarter_circle(r));
  for (const auto& [t0, t1] : std::vector<std::pair<double, double>>{{0, 1}, {1, 0}}) {
    SplineCurve c;
    c.curve = quarter;
    c.table = arc_length_table([&](double t) { return quarter->eval(t); }, t0, t1, 257);
    EXPECT_NEAR(c.param_end(), PI * r / 2, 1e-9);
    for (double s : {0.0, 0.7, 2.0, c.param_end()}) {
      EXPECT_NEAR(c.bend_at(s), r, 1e-12) << s;
      const CurveFrame f = c.frame_at(s);
      expect_near(f.curvature, scale(f.point, -1 / (r * r)), 1e-12);
      if (s > 0 && s < c.param_end()) expect_near(f.tangent, forward(c, s), 1e-6);
    }
    expect_near(c.point_at(-5), t0 == 0 ? Vec3{r, 0, 0} : Vec3{0, r, 0}, 1e-15);
  }

  // A straight spline, and one that stops at its start (three equal control points).
  for (const std::vector<Vec3>& polygon :
       {std::vector<Vec3>{{0, 0, 0}, {1, 1, 0}, {3, 3, 0}, {4, 4, 0}}, std::vector<Vec3>{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {4, 1, 0}}}) {
    SplineCurve c;
    auto nurbs = std::make_shared<NurbsCurve>();
    nurbs->knots = {0, 0, 0, 0, 1, 1, 1, 1};
    nurbs->control_points = polygon;
    nurbs->weights = {1, 1, 1, 1};
    nurbs->degree = 3;
    c.curve = nurbs;
    c.table = arc_length_table([&](double t) { return nurbs->eval(t); }, 0, 1, 65);
    EXPECT_EQ(c.bend_at(0), INF);
    const CurveFrame f = c.frame_at(0);
    if (polygon[1] == polygon[0]) {
      EXPECT_EQ(f.tangent, (Vec3{0, 0, 0}));
      EXPECT_EQ(f.curvature, (Vec3{0, 0, 0}));
    } else {
      EXPECT_EQ(c.bend_at(c.param_end() / 3), INF);
    }
  }
}

TEST(CurveKinds, PlaneSplineTangentFollowsItsOwnParameter) {
  const double r = 1.5;
  const auto quarter = std::make_shared<const NurbsCurve2>(tessark::testing::quarter_circle2(r));
  for (const auto& [t0, t1] : std::vector<std::pair<double, double>>{{0, 1}, {1, 0}}) {
    PlaneSplineCurve c;
    c.curve = quarter;
    c.origin = {0, 0, 1};
    c.u_axis = {0, 1, 0};
    c.v_axis = {0, 0, 1};
    c.normal = {1, 0, 0};
    c.offset = 2;
    const Vec3 centre{2, 0, 1};
    auto place = [&](double t) {
      const Point2 q = quarter->eval(t);
      return add(centre, add(scale(c.u_axis, q[0]), scale(c.v_axis, q[1])));
    };
    c.table = arc_length_table(place, t0, t1, 257);
    for (double s : {0.3, 1.0, c.param_end() - 0.3}) {
      EXPECT_NEAR(c.bend_at(s), r, 1e-12);
      const CurveFrame f = c.frame_at(s);
      expect_near(f.point, c.point_at(s), 0);
      EXPECT_NEAR(norm(sub(f.point, centre)), r, 1e-12);
      expect_near(f.curvature, scale(sub(centre, f.point), 1 / (r * r)), 1e-12);
      // A downward table turns s around but not the tangent.
      expect_near(f.tangent, scale(forward(c, s), t0 == 0 ? 1 : -1), 1e-6);
    }
  }
}

Surface cylinder(const Vec3& origin, const Vec3& axis, const Vec3& reference, double radius) {
  return Surface{Surface::Cylinder{origin, axis, reference, radius}};
}

// An intersection curve on sample points of `exact` moved off it by up to `noise`.
IntersectionCurve intersection(const Surface& a, const Surface& b, const std::function<Vec3(double)>& exact, double t1,
                               std::size_t samples, double noise, double tol) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> jitter(-noise, noise);
  std::vector<Vec3> points = tessark::testing::sample(exact, 0, t1, samples);
  for (Vec3& p : points)
    for (double& x : p) x += jitter(rng);
  IntersectionCurve c;
  c.surface_a = a;
  c.surface_b = b;
  c.polyline = polyline_through(points);
  c.tol = tol;
  return c;
}

TEST(CurveKinds, IntersectionPointsLieOnBothSurfaces) {
  // Cylinders about z (radius 1) and about x (radius 1.2): x = cos φ, y = sin φ,
  // z = sqrt(1.44 - sin² φ). A sphere of radius 2 cut by the plane z = 1: a circle of
  // radius √3.
  const Surface about_z = cylinder({0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 1);
  const Surface about_x = cylinder({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 1.2);
  const Surface sphere{Surface::Sphere{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, 2}};
  const Surface plane{Surface::Plane{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  auto on_cylinder = [](const Vec3& p, int axis, double r) {
    const double a = p[(axis + 1) % 3], b = p[(axis + 2) % 3];
    return std::abs(std::hypot(a, b) - r);
  };
  const double tol = 1e-10;
  const IntersectionCurve cyl = intersection(
      about_z, about_x,
      [](double phi) { return Vec3{std::cos(phi), std::sin(phi), std::sqrt(1.44 - std::sin(phi) * std::sin(phi))}; }, 2 * PI,
      25, 1e-3, tol);
  const IntersectionCurve ring = intersection(
      sphere, plane, [](double phi) { return Vec3{std::sqrt(3.0) * std::cos(phi), std::sqrt(3.0) * std::sin(phi), 1}; }, PI, 13,
      1e-3, tol);
  for (int k = 1; k < 200; ++k) {
    const Vec3 p = cyl.point_at(cyl.param_end() * k / 200);
    EXPECT_LE(on_cylinder(p, 2, 1), tol);
    EXPECT_LE(on_cylinder(p, 0, 1.2), tol);
    const Vec3 q = ring.point_at(ring.param_end() * k / 200);
    EXPECT_LE(std::abs(norm(q) - 2), tol);
    EXPECT_LE(std::abs(q[2] - 1), tol);
    // The tangent runs along both surfaces, the polyline's way.
    const CurveFrame f = ring.frame_at(ring.param_end() * k / 200);
    EXPECT_NEAR(f.tangent[2], 0, 1e-9);
    EXPECT_NEAR(dot(f.tangent, q), 0, 1e-9);
    EXPECT_GT(dot(f.tangent, curve::polyline_frame_at(ring.polyline, ring.param_end() * k / 200).tangent), 0.9);
    EXPECT_EQ(f.curvature, (Vec3{0, 0, 0}));
  }
  // Outside (0, L): the sample ends as they are, off the surfaces.
  EXPECT_EQ(cyl.point_at(0), cyl.polyline.points.front());
  EXPECT_EQ(cyl.point_at(-1), cyl.polyline.points.front());
  expect_near(cyl.point_at(cyl.param_end() + 1), cyl.polyline.points.back(), 1e-15);
  EXPECT_EQ(cyl.bend_at(1.0), curve::polyline_bend_at(cyl.polyline, 1.0));
}

TEST(CurveKinds, IntersectionRefinementFallsBackAndKeepsItsSamples) {
  // Two planes meeting along the x-axis, sampled at a distance d from it over a length
  // of 1: a step beyond 5 % of the length keeps the sample.
  const Surface floor{Surface::Plane{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const Surface wall{Surface::Plane{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}}};
  for (const auto& [d, moves] : std::vector<std::pair<double, bool>>{{0.01, true}, {0.049, true}, {0.06, false}, {0.2, false}}) {
    IntersectionCurve c;
    c.surface_a = floor;
    c.surface_b = wall;
    c.polyline = polyline_through({{0, d, 0}, {1, d, 0}});
    c.tol = 1e-12;
    const Vec3 p = c.point_at(0.5);
    expect_near(p, moves ? Vec3{0.5, 0, 0} : Vec3{0.5, d, 0}, 1e-15);
  }

  // A plane and a cylinder lying on it (touching along the x-axis): their normals are
  // nearly parallel near the line, so a step projects onto the plane, then the
  // cylinder: the result lies on the cylinder, nearer the plane than the sample.
  const Surface lying = cylinder({0, 0, 1}, {1, 0, 0}, {0, 0, -1}, 1);
  IntersectionCurve c;
  c.surface_a = floor;
  c.surface_b = lying;
  c.polyline = polyline_through({{0, 1e-4, 1e-6}, {1, 1e-4, 1e-6}});
  c.tol = 1e-15;
  const Vec3 p = c.point_at(0.5);
  EXPECT_NEAR(std::hypot(p[1], p[2] - 1), 1, 1e-15);
  EXPECT_LT(p[2], 1e-8);
  EXPECT_NE(p, (Vec3{0.5, 1e-4, 1e-6}));
  // The tangent runs along the contact line, the polyline's way.
  const CurveFrame f = c.frame_at(0.5);
  EXPECT_EQ(f.tangent, (Vec3{1, 0, 0}));
}

TEST(CurveKinds, FixedBendWrapsItsCurve) {
  const CurvePolyline p = polyline_through(tessark::testing::sample([](double t) { return Vec3{std::cos(t), std::sin(t), 0}; }, 0, PI, 9));
  const FixedBendCurve c(p, 1.0);
  EXPECT_EQ(c.param_end(), p.param_end());
  for (double s : {-1.0, 0.0, 0.5, 2.0, 9.0}) {
    EXPECT_EQ(c.bend_at(s), 1.0);
    EXPECT_EQ(c.point_at(s), p.point_at(s));
    EXPECT_EQ(c.frame_at(s).tangent, p.frame_at(s).tangent);
  }
}

}  // namespace
