// The curves of recovered edges: each step of the recognition cascade on chains laid
// exactly on analytic curves (circles about the axes of cylinders, spheres, cones, tori
// and surfaces of revolution, plane sections of cylinders, extrusion sections), the
// bounds that reject a chain that leaves its curve, and the numbering of edge ends.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "brep_test_support.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/brep/build_brep.hpp"
#include "geometry-kernel/brep/chain_edges.hpp"
#include "geometry-kernel/brep/edge_curve.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/index.hpp"

namespace tessark {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTol = 1e-9;

// Faces on carriers, for chains handed to the cascade directly.
struct CurveScene {
  Plc plc;
  std::vector<BrepFace> faces;
  std::uint32_t face(Carrier carrier) {
    plc.carriers.push_back(std::move(carrier));
    return on_complex_face(static_cast<std::uint32_t>(plc.carriers.size() - 1));
  }
  std::uint32_t on_complex_face(std::uint32_t plc_face) {
    BrepFace f;
    f.plc_face = plc_face;
    faces.push_back(f);
    return static_cast<std::uint32_t>(faces.size() - 1);
  }
  BrepCurve curve(const std::vector<Vec3>& points, const std::vector<std::uint32_t>& around) const {
    const auto boxes = build::curve_boxes(plc.edge_curves);
    return build::edge_curve(points, around, {plc, faces, boxes, kTol});
  }
};

Vec3 unit(const Vec3& v) { return vec3::unit_or_same(v); }
Vec3 at_height(const Vec3& o, const Vec3& d, double h) { return vec3::add(o, vec3::scale(d, h)); }

// n + 1 points round the circle, the last equal to the first.
std::vector<Vec3> circle_points(const Vec3& centre, const Vec3& normal, double radius, int n = 48) {
  const Vec3 x = unit(vec3::cross(normal, std::fabs(normal[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0}));
  const Vec3 y = vec3::cross(unit(normal), x);
  std::vector<Vec3> points;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * kPi * i / n;
    points.push_back(vec3::add(centre, vec3::add(vec3::scale(x, radius * std::cos(t)), vec3::scale(y, radius * std::sin(t)))));
  }
  points.push_back(points.front());
  return points;
}

Carrier plane(const Vec3& origin, const Vec3& normal) { return Carrier{Carrier::Plane{origin, normal}}; }

TEST(BrepCurves, StraightChainsWithinTheLineBound) {
  // The bound is max(tol, 1e-7·L): tol for a chain of 3e-3, 3e-7 for one of 3.
  struct Case {
    const char* name;
    double spacing, offset;
    bool line;
  };
  const Case cases[] = {
      {"short, 0.5 tol off", 1e-3, 0.5 * kTol, true},
      {"short, 2 tol off", 1e-3, 2 * kTol, false},
      {"long, 2e-7 off", 1.0, 2e-7, true},
      {"long, 4e-7 off", 1.0, 4e-7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurveScene s;
    const auto a = s.face(Carrier{Carrier::Facets{}}), b = s.face(Carrier{Carrier::Facets{}});
    const Vec3 o{0.1, 0.2, 0.3};
    const Vec3 d = unit({1, 2, 2});
    const Vec3 side = unit(vec3::cross(d, {1, 0, 0}));
    const std::vector<Vec3> points = {o, at_height(o, d, c.spacing),
                                      vec3::add(at_height(o, d, 2 * c.spacing), vec3::scale(side, c.offset)),
                                      at_height(o, d, 3 * c.spacing)};
    const BrepCurve curve = s.curve(points, {a, b});
    if (!c.line) {
      EXPECT_EQ(curve.kind(), BrepCurveKind::Polyline);
      continue;
    }
    ASSERT_EQ(curve.kind(), BrepCurveKind::Line);
    const auto& line = std::get<BrepCurve::Line>(curve.value);
    EXPECT_EQ(line.origin, o);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(line.direction[k], d[k], 1e-12);
  }
  // A closed chain is no line.
  CurveScene s;
  const auto a = s.face(Carrier{Carrier::Facets{}});
  EXPECT_EQ(s.curve({{0, 0, 0}, {1, 0, 0}, {0, 0, 0}}, {a}).kind(), BrepCurveKind::Polyline);
}

NurbsCurve2 line_profile(const Point2& a, const Point2& b) {
  return NurbsCurve2::create({0, 0, 1, 1}, {a, b}, {1, 1}, 1);
}

TEST(BrepCurves, CirclesAboutASharedAxis) {
  const Vec3 o{0.2, -0.1, 0.4};
  const Vec3 d = unit({1, 2, 2});
  const auto profile = std::make_shared<const NurbsCurve2>(line_profile({1, 0}, {2, 2}));
  struct Case {
    const char* name;
    Carrier a, b;
    double height, radius;
  };
  const Case cases[] = {
      {"cylinder and plane", Carrier::cylinder(o, d, 0.7), plane(at_height(o, d, 0.3), d), 0.3, 0.7},
      {"plane and cylinder", plane(at_height(o, d, 0.3), vec3::scale(d, -2)), Carrier::cylinder(o, d, 0.7), 0.3, 0.7},
      {"sphere and plane", Carrier{Carrier::Sphere{o, {0, 0, 1}, {1, 0, 0}, 1.0}}, plane(at_height(o, d, 0.6), d), 0.6,
       0.8},
      {"cone and plane", Carrier{Carrier::Cone{o, d, {}, 0.5}}, plane(at_height(o, d, 2), d), 2, 1},
      {"cylinder and a cone pointing back", Carrier::cylinder(o, d, 1.0),
       Carrier{Carrier::Cone{at_height(o, d, 4), vec3::scale(d, -1), {}, 0.5}}, 2, 1},
      {"torus and plane, outer rim", Carrier{Carrier::Torus{o, d, {}, 2.0, 0.5}}, plane(o, d), 0, 2.5},
      {"torus and plane, inner rim", Carrier{Carrier::Torus{o, d, {}, 2.0, 0.5}}, plane(o, d), 0, 1.5},
      {"two spheres", Carrier{Carrier::Sphere{o, {0, 0, 1}, {1, 0, 0}, 1.0}},
       Carrier{Carrier::Sphere{at_height(o, d, 1.2), {0, 0, 1}, {1, 0, 0}, 0.8}}, 0.75, std::sqrt(0.4375)},
      {"revolution and plane", Carrier{Carrier::Revolution{o, d, {}, profile}}, plane(at_height(o, d, 1), d), 1, 1.5},
      {"cylinder and cone", Carrier::cylinder(o, d, 1.0), Carrier{Carrier::Cone{o, d, {}, 0.5}}, 2, 1},
      // Parallel meridians stop the rounds; the closed form finds where they touch.
      {"cylinder and a tangent sphere", Carrier::cylinder(o, d, 0.5),
       Carrier{Carrier::Sphere{at_height(o, d, 1), {0, 0, 1}, {1, 0, 0}, 0.5}}, 1, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurveScene s;
    const auto a = s.face(c.a), b = s.face(c.b);
    const Vec3 centre = at_height(o, d, c.height);
    const auto points = circle_points(centre, d, c.radius);
    const BrepCurve curve = s.curve(points, {a, b});
    ASSERT_EQ(curve.kind(), BrepCurveKind::Circle);
    const auto& circle = std::get<BrepCurve::Circle>(curve.value);
    EXPECT_NEAR(circle.radius, c.radius, 1e-12);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(circle.centre[k], centre[k], 1e-12);
    EXPECT_NEAR(std::fabs(vec3::dot(circle.normal, d)), 1.0, 1e-15);
    // The x axis is unit, in the circle's plane and points at the first point.
    EXPECT_NEAR(vec3::norm(circle.x_axis), 1.0, 1e-15);
    const Vec3 first = vec3::add(circle.centre, vec3::scale(circle.x_axis, circle.radius));
    EXPECT_LT(vec3::norm(vec3::sub(first, points.front())), 1e-12);
  }
}

// The ellipse where a plane at angle θ to a cylinder's axis cuts it: half-axes R/|cos θ|
// and R.
std::vector<Vec3> cut_points(const Vec3& o, const Vec3& a, double r, const Vec3& q, const Vec3& n, int count = 48) {
  const Vec3 x = unit(vec3::cross(a, {1, 0, 0})), y = vec3::cross(a, x);
  std::vector<Vec3> points;
  for (int i = 0; i <= count; ++i) {
    const double t = 2 * kPi * (i % count) / count;
    const Vec3 p = vec3::add(o, vec3::add(vec3::scale(x, r * std::cos(t)), vec3::scale(y, r * std::sin(t))));
    points.push_back(at_height(p, a, vec3::dot(vec3::sub(q, p), n) / vec3::dot(a, n)));
  }
  return points;
}

TEST(BrepCurves, PlaneCutCylinderIsAnEllipse) {
  const Vec3 o{0.3, 0.1, -0.2};
  const Vec3 a = unit({0, 1, 1}), across = unit(vec3::cross(a, {1, 0, 0}));
  const double r = 0.4;
  for (double degrees : {30.0, 60.0, 75.0}) {
    SCOPED_TRACE(degrees);
    const double theta = degrees * kPi / 180;
    const Vec3 n = vec3::add(vec3::scale(a, std::cos(theta)), vec3::scale(across, std::sin(theta)));
    const Vec3 q = at_height(o, a, 0.5);
    CurveScene s;
    const auto wall = s.face(Carrier::cylinder(o, a, r)), cap = s.face(plane(q, n));
    const auto points = cut_points(o, a, r, q, n);
    const BrepCurve curve = s.curve(points, {wall, cap});
    ASSERT_EQ(curve.kind(), BrepCurveKind::Ellipse);
    const auto& e = std::get<BrepCurve::Ellipse>(curve.value);
    EXPECT_NEAR(e.radius_a, r / std::cos(theta), 1e-12);
    EXPECT_NEAR(e.radius_b, r, 1e-12);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e.centre[k], q[k], 1e-12);
    EXPECT_NEAR(vec3::norm(e.axis_a), 1.0, 1e-15);
    EXPECT_NEAR(vec3::dot(e.axis_a, e.axis_b), 0.0, 1e-15);
    for (const Vec3& p : points) EXPECT_LT(build::ellipse_distance(e, p), 1e-12);
  }
}

// A chain that leaves its circle or ellipse by 10 tol at one point is neither: on a
// chain this short the bound is tol. The cylinder makes it a surface meeting instead.
TEST(BrepCurves, ChainOffItsCircleOrEllipseIsNeither) {
  const double r = 1e-4;
  const Vec3 o{0.5, 0.5, 0.5}, a{0, 0, 1};
  struct Case {
    const char* name;
    Vec3 normal;
    double off;
    BrepCurveKind kind;
  };
  const Vec3 oblique = unit({1, 0, 1});
  const Case cases[] = {
      {"on the circle", a, 0, BrepCurveKind::Circle},
      {"off the circle", a, 10 * kTol, BrepCurveKind::SurfaceIntersection},
      {"on the ellipse", oblique, 0, BrepCurveKind::Ellipse},
      {"off the ellipse", oblique, 10 * kTol, BrepCurveKind::SurfaceIntersection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurveScene s;
    const auto cap = s.face(plane(o, c.normal)), wall = s.face(Carrier::cylinder(o, a, r));
    auto points = cut_points(o, a, r, o, c.normal);
    // Pushed out along the cylinder's radius at one point.
    Vec3& p = points[7];
    const Vec3 w = vec3::sub(p, o);
    p = vec3::add(p, vec3::scale(unit(vec3::sub(w, vec3::scale(a, vec3::dot(w, a)))), c.off));
    const BrepCurve curve = s.curve(points, {cap, wall});
    EXPECT_EQ(curve.kind(), c.kind);
    if (c.kind == BrepCurveKind::SurfaceIntersection) {
      EXPECT_EQ(std::get<BrepCurve::SurfaceIntersection>(curve.value), (BrepCurve::SurfaceIntersection{wall, cap}));
    }
  }
}

TEST(BrepCurves, SurfaceMeetingsAndPolylines) {
  // An open quarter circle: no line; no carrier pair below shares an axis.
  std::vector<Vec3> arc;
  for (int i = 0; i <= 8; ++i) arc.push_back({std::cos(kPi / 16 * i), std::sin(kPi / 16 * i), 0});
  const Carrier discrete{Carrier::Discrete{}}, facets{Carrier::Facets{}};
  const Carrier sphere{Carrier::Sphere{{5, 5, 5}, {0, 0, 1}, {1, 0, 0}, 1.0}};
  const Carrier z0 = plane({0, 0, 0}, {0, 0, 1}), x0 = plane({0, 0, 0}, {1, 0, 0});
  struct Case {
    const char* name;
    // Complex faces in order; faces[i] stands on complex face on[i].
    std::vector<Carrier> carriers;
    std::vector<std::uint32_t> on;
    BrepCurve expected;
  };
  const Case cases[] = {
      {"discrete and plane", {z0, discrete}, {0, 1}, BrepCurve{BrepCurve::SurfaceIntersection{1, 0}}},
      {"faces numbered against their complex faces", {discrete, z0}, {1, 0},
       BrepCurve{BrepCurve::SurfaceIntersection{1, 0}}},
      {"sphere and discrete", {discrete, sphere}, {1, 0}, BrepCurve{BrepCurve::SurfaceIntersection{1, 0}}},
      {"two facets faces", {facets, facets}, {0, 1}, BrepCurve{BrepCurve::Polyline{}}},
      {"two planes", {z0, x0}, {0, 1}, BrepCurve{BrepCurve::Polyline{}}},
      {"two faces of one discrete complex face", {discrete}, {0, 0}, BrepCurve{BrepCurve::Polyline{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurveScene s;
    s.plc.carriers = c.carriers;
    for (std::uint32_t pf : c.on) s.on_complex_face(pf);
    EXPECT_EQ(s.curve(arc, {0, 1}), c.expected);
  }
}

// A degree-2 profile curve in (u, v), extruded along z.
TEST(BrepCurves, ExtrusionSectionAtOneHeight) {
  const auto profile =
      std::make_shared<const NurbsCurve2>(NurbsCurve2::create({0, 0, 0, 1, 1, 1}, {{0, 0}, {1, 2}, {2, 0}}, {1, 1, 1}, 2));
  const Vec3 o{1, 2, 3};
  for (double off : {0.0, 2e-7}) {
    SCOPED_TRACE(off);
    CurveScene s;
    const auto cap = s.face(plane({0, 0, 3.5}, {0, 0, 1}));
    const auto side = s.face(Carrier{Carrier::Extrusion{o, {1, 0, 0}, {0, 1, 0}, {0, 0, 2}, profile}});
    std::vector<Vec3> points;
    for (int i = 1; i <= 9; ++i) {
      const Point2 c = profile->eval(0.1 * i);
      points.push_back({o[0] + c[0], o[1] + c[1], o[2] + 0.5 + (i == 5 ? off : 0.0)});
    }
    const BrepCurve curve = s.curve(points, {cap, side});
    if (off > 0) {
      EXPECT_EQ(curve, (BrepCurve{BrepCurve::SurfaceIntersection{side, cap}}));
      continue;
    }
    ASSERT_EQ(curve.kind(), BrepCurveKind::ExtrusionSection);
    const auto& section = std::get<BrepCurve::ExtrusionSection>(curve.value);
    EXPECT_EQ(section.direction, (Vec3{0, 0, 1}));
    EXPECT_NEAR(section.height, 0.5, 1e-15);
    EXPECT_NEAR(section.t_start, 0.1, 1e-9);
    EXPECT_NEAR(section.t_end, 0.9, 1e-9);
    EXPECT_EQ(section.profile, profile);
  }
}

// A degree-1 NURBS square loop from (0, 0, 0) through (1, 0, 0), (1, 1, 0), (0, 1, 0),
// ending at `end`, parameters 0 to 4.
std::shared_ptr<const NurbsCurve> square_loop(const Vec3& end) {
  NurbsCurve c;
  c.degree = 1;
  c.control_points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, end};
  c.knots = {0, 0, 1, 2, 3, 4, 4};
  c.weights.assign(5, 1.0);
  return std::make_shared<const NurbsCurve>(std::move(c));
}

TEST(BrepCurves, FeatureCurvesAreTakenAsStored) {
  const EdgeCurve::Line stored_line{{0, 0, 0}, {0, 0, 2}};
  const EdgeCurve::Circle stored_circle{{0, 0, 0}, {0, 0, 3}, {2, 0, 0}, 1.0};
  // The loop ends 4e-10 past its start. A closed chain runs over the whole loop, from
  // its start when its second point lies further on than its first, else backwards
  // from its end: a chain closing at (0, −1e-10, 0), nearest parameter 0, runs
  // forwards; one closing at (0, 5e-10, 0), nearest parameter 4, backwards.
  const auto loop = square_loop({0, 4e-10, 0});
  const std::vector<Vec3> square = {{0, -1e-10, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, -1e-10, 0}};
  const std::vector<Vec3> backwards = {{0, 5e-10, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 5e-10, 0}};
  struct Case {
    const char* name;
    EdgeCurve feature;
    std::vector<Vec3> points;
    BrepCurve expected;
  };
  const Case cases[] = {
      {"line", {stored_line, {{0, 0, 0}, {0, 0, 1}}}, {{0, 0, 0}, {0, 0, 0.5}, {0, 0, 1}}, BrepCurve{stored_line}},
      {"line, a point 2 tol off its samples", {stored_line, {{0, 0, 0}, {0, 0, 1}}},
       {{0, 0, 0}, {2e-9, 0, 0.5}, {0, 0, 1}}, BrepCurve{BrepCurve::Line{{0, 0, 0}, {0, 0, 1}}}},
      {"circle", {stored_circle, {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}}}, {{1, 0, 0}, {0.5, 0.5, 0}, {-1, 0, 0}},
       BrepCurve{stored_circle}},
      {"NURBS loop forwards", {EdgeCurve::Nurbs{loop}, square}, square, BrepCurve{BrepCurve::Nurbs{0, 4, loop}}},
      {"NURBS loop backwards", {EdgeCurve::Nurbs{loop}, square}, backwards, BrepCurve{BrepCurve::Nurbs{4, 0, loop}}},
      {"NURBS open part, backwards", {EdgeCurve::Nurbs{loop}, square}, {{1, 1, 0}, {1, 0.5, 0}, {1, 0, 0}},
       BrepCurve{BrepCurve::Nurbs{2, 1, loop}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurveScene s;
    const auto a = s.face(Carrier{Carrier::Facets{}});
    s.plc.edge_curves = {c.feature};
    EXPECT_EQ(s.curve(c.points, {a}), c.expected);
  }
}

// Stage four on the unit square with a feature edge along its diagonal: three chains,
// vertices numbered by first use, the diagonal internal.
TEST(BrepCurves, EdgesAndVerticesOfTheChains) {
  testing::PlcBuilder b;
  const std::uint32_t f = b.add_face(plane({0, 0, 0}, {0, 0, 1}));
  const auto p0 = b.point({0, 0, 0}), p1 = b.point({1, 0, 0}), p2 = b.point({1, 1, 0}), p3 = b.point({0, 1, 0});
  b.triangle({p0, p1, p2}, f);
  b.triangle({p0, p2, p3}, f);
  b.plc.feature_edges = {{0, 2}};
  const BrepStages stages = recover_faces_and_chains(b.plc);
  ASSERT_EQ(stages.network.chains, (std::vector<std::vector<std::uint32_t>>{{0, 1, 2}, {0, 2}, {0, 3, 2}}));
  const build::ChainEdges edges = build::chain_edges(b.plc, stages.groups.faces, stages.network, stages.tol);
  ASSERT_EQ(edges.vertices.size(), 2u);
  EXPECT_EQ(edges.vertices[0].point, b.plc.vertices[0]);
  EXPECT_EQ(edges.vertices[1].point, b.plc.vertices[2]);
  EXPECT_EQ(edges.vertex_of, (std::vector<std::uint32_t>{0, NONE, 1, NONE}));
  ASSERT_EQ(edges.edges.size(), 3u);
  for (const BrepEdge& e : edges.edges) {
    EXPECT_EQ(e.start, 0u);
    EXPECT_EQ(e.end, 1u);
    EXPECT_TRUE(e.coedges.empty());
  }
  EXPECT_EQ(edges.edges[1].curve.kind(), BrepCurveKind::Line);
  EXPECT_EQ(edges.internal, (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(edges.edge_faces, (std::vector<std::vector<std::uint32_t>>(3, {0})));

  build::BoundaryNetwork broken = stages.network;
  broken.chains.push_back({3});
  EXPECT_THROW(build::chain_edges(b.plc, stages.groups.faces, broken, stages.tol), quellon::InternalError);
}

}  // namespace
}  // namespace tessark
