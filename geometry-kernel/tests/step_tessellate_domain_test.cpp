// The parameter-plane domain of a STEP face, on faces built by hand: bands of
// cylinders and tori, caps and hemispheres of spheres through their poles, pole sides
// turned the face's way, a sphere's seam run up and down again, the failure
// texts, closed and collapsed B-spline surfaces, the seam's pcurve that continues the
// loop, the outer loop's choice and orientation, revolved splines across their seam,
// and whole spheres and tori as grids. The domain's area in the plane is checked
// against the face's parameter area worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/step/geometry.hpp"
#include "geometry-kernel/step/tessellate/bands.hpp"
#include "geometry-kernel/step/tessellate/closed_grid.hpp"
#include "geometry-kernel/step/tessellate/face_domain.hpp"
#include "geometry-kernel/tests/step_tessellate_support.hpp"

using namespace tessark;
using namespace tessark::step_test;

namespace {

constexpr double kPi = std::numbers::pi;

// Unit-size tolerances: chord 1e-3, point 1e-4, every edge sampled at factor 1.
TessContext unit_context(const StepBrep& brep) { return sampled(context_of(brep, 1e-3, 1e-4)); }

double shoelace(const std::vector<Point2>& p) {
  double sum = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) sum += p[i][0] * p[(i + 1) % p.size()][1] - p[(i + 1) % p.size()][0] * p[i][1];
  return sum / 2;
}

// The face's domain, or its failure text ("" for a grid).
struct Outcome {
  std::optional<FaceDomain> domain;
  std::string failure;
};

Outcome domain_of(const TessContext& context, std::size_t face) {
  auto result = tessellate::face_domain(context, context.model->faces[face]);
  if (auto* d = std::get_if<FaceDomain>(&result)) return {std::move(*d), ""};
  const FaceResult& r = std::get<FaceResult>(result);
  if (const auto* f = std::get_if<FaceResult::Failed>(&r.value)) {
    EXPECT_EQ(f->face, context.model->faces[face].id);
    return {std::nullopt, f->message};
  }
  return {std::nullopt, ""};
}

// The checks every domain passes: loops of at least 3 points, the outer one first and
// counter-clockwise, the holes clockwise, each point's surface point its model point.
// Returns the enclosed area: the outer loop's less the holes'.
double checked_area(const FaceDomain& d, double tolerance = 1e-9) {
  double area = 0.0;
  for (std::size_t l = 0; l < d.loops.size(); ++l) {
    const FaceLoop& loop = d.loops[l];
    EXPECT_GE(loop.size(), 3u);
    EXPECT_EQ(polygon::orientation2d(loop.params), l == 0 ? Sign::Positive : Sign::Negative) << "loop " << l;
    for (std::size_t k = 0; k < loop.size(); ++k)
      EXPECT_LE(vec3::norm(vec3::sub(d.surface.point_at(loop.params[k]), loop.points[k])), tolerance)
          << "loop " << l << " point " << k;
    area += shoelace(loop.params);
  }
  return area;
}

std::size_t count_at(const FaceLoop& loop, const Vec3& p) {
  return static_cast<std::size_t>(std::count(loop.points.begin(), loop.points.end(), p));
}

// A cylinder of radius 1 and height 2 on the standard frame with circles at heights
// 0, 1 and 2 (one vertex each at angle 0) and its faces.
struct Cylinder {
  ModelBuilder m;
  std::size_t surface, rims[3];
  Cylinder() {
    surface = m.surface({StepSurface::Cylinder{1.0, standard_frame()}});
    for (int k = 0; k < 3; ++k) {
      const std::size_t v = m.point({1, 0, static_cast<double>(k)});
      rims[k] = m.edge(v, v, m.curve(circle(1.0, standard_frame({0, 0, static_cast<double>(k)}))));
    }
  }
};

TEST(StepFaceDomain, CylinderBandsAsTable) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<std::size_t, bool>>> loops;
    bool sense;
    std::string failure;
    double area;
  };
  Cylinder c;
  const std::vector<Case> cases = {
      {"two rims, opposite ways: one band", {{{0, true}}, {{2, false}}}, true, "", 4 * kPi},
      {"the same, the face reversed", {{{0, true}}, {{2, false}}}, false, "", 4 * kPi},
      {"rims given the other way round", {{{2, true}}, {{0, false}}}, true, "", 4 * kPi},
      {"a band of half the height", {{{0, false}}, {{1, true}}}, true, "", 2 * kPi},
      {"rims running the same way", {{{0, true}}, {{2, true}}}, true, "the rims of a band run the same way round", 0},
      {"three winding rims", {{{0, true}}, {{1, false}}, {{2, true}}}, true, "more than two bounds wind round the surface", 0},
      {"one rim: a cylinder has no pole", {{{0, true}}}, true, "a bound winds round the surface alone", 0},
      {"a rim run twice round", {{{0, true}, {0, true}}}, true, "a bound winds round the surface more than once", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ModelBuilder m = c.m;
    for (auto loop : k.loops) {
      for (auto& [e, forward] : loop) e = c.rims[e];
      m.face(c.surface, {loop}, k.sense);
    }
    // One face of all the loops.
    m.brep.faces.clear();
    std::vector<std::vector<std::pair<std::size_t, bool>>> loops = k.loops;
    for (auto& loop : loops)
      for (auto& [e, forward] : loop) e = c.rims[e];
    m.face(c.surface, loops, k.sense);
    const TessContext context = unit_context(m.brep);
    const Outcome out = domain_of(context, 0);
    EXPECT_EQ(out.failure, k.failure);
    if (!k.failure.empty()) continue;
    ASSERT_TRUE(out.domain);
    ASSERT_EQ(out.domain->loops.size(), 1u);
    EXPECT_NEAR(checked_area(*out.domain), k.area, 1e-12);
    // Rim, seam, rim, seam back: each rim's vertex twice, at parameters a turn apart.
    const FaceLoop& band = out.domain->loops[0];
    for (const Vec3& vertex : {Vec3{1, 0, 0}, Vec3{1, 0, 2}})
      if (count_at(band, vertex) > 0) { EXPECT_EQ(count_at(band, vertex), 2u); }
  }
}

// A sphere of radius 1 cut at latitude 0.5: the cap reaches the pole on the face's side
// (by the loop's direction and the face's sense), whose side is spaced by the angle step.
TEST(StepFaceDomain, SphereCapsAsTable) {
  const double phi = 0.5;
  ModelBuilder m;
  const std::size_t sphere = m.surface({StepSurface::Sphere{1.0, standard_frame()}});
  const std::size_t v = m.point({std::cos(phi), 0, std::sin(phi)});
  const std::size_t rim = m.edge(v, v, m.curve(circle(std::cos(phi), standard_frame({0, 0, std::sin(phi)}))));
  struct Case {
    bool forward, sense;
    double area;
    Vec3 pole;
  };
  const std::vector<Case> cases = {
      {true, true, 2 * kPi * (kPi / 2 - phi), {0, 0, 1}},
      {true, false, 2 * kPi * (kPi / 2 + phi), {0, 0, -1}},
      {false, true, 2 * kPi * (kPi / 2 + phi), {0, 0, -1}},
      {false, false, 2 * kPi * (kPi / 2 - phi), {0, 0, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.forward ? "forward" : "backward") + (k.sense ? ", sense" : ", reversed"));
    ModelBuilder model = m;
    model.face(sphere, {{{rim, k.forward}}}, k.sense);
    const TessContext context = unit_context(model.brep);
    const Outcome out = domain_of(context, 0);
    ASSERT_TRUE(out.domain) << out.failure;
    ASSERT_EQ(out.domain->loops.size(), 1u);
    EXPECT_NEAR(checked_area(*out.domain), k.area, 1e-12);
    // The pole's side: its two corners and the 11 points of a turn in steps of 2π/12.
    const Vec3 pole = context.model->surfaces[sphere].point_at(0, k.pole[2] * kPi / 2);
    EXPECT_EQ(count_at(out.domain->loops[0], pole), 13u);
  }
}

// The half x ≥ 0 of a unit sphere, bounded by the meridian circle through both poles:
// each pole enters with both neighbours' u, and its side is spaced by the angle step.
TEST(StepFaceDomain, HemisphereThroughItsPoles) {
  ModelBuilder m;
  const std::size_t sphere = m.surface({StepSurface::Sphere{1.0, standard_frame()}});
  const std::size_t south = m.point({0, 0, -1}), north = m.point({0, 0, 1});
  const std::size_t meridian = m.curve(circle(1.0, frame({0, 0, 0}, {0, 1, 0}, {1, 0, 0})));
  const std::size_t east = m.edge(south, north, meridian);  // through (0, 1, 0)
  const std::size_t west = m.edge(north, south, meridian);  // through (0, −1, 0)
  m.face(sphere, {{{east, true}, {west, true}}});
  const TessContext context = unit_context(m.brep);
  const Outcome out = domain_of(context, 0);
  ASSERT_TRUE(out.domain) << out.failure;
  ASSERT_EQ(out.domain->loops.size(), 1u);
  EXPECT_NEAR(checked_area(*out.domain), kPi * kPi, 1e-12);
  // π of u at each pole in steps of π/6: 7 points.
  EXPECT_EQ(count_at(out.domain->loops[0], {0, 0, 1}), 7u);
  EXPECT_EQ(count_at(out.domain->loops[0], {0, 0, -1}), 7u);
}

// A unit sphere less the wedge 0 < u < π/2, bounded by two meridians through both
// poles: at each pole the loop turns along the pole's side the way that keeps the face
// on its left (its right with the sense reversed), by three quarters of a turn here,
// not by the shorter quarter the other way.
TEST(StepFaceDomain, PoleSidesTurnTheFacesWayAsTable) {
  ModelBuilder m;
  const std::size_t sphere = m.surface({StepSurface::Sphere{1.0, standard_frame()}});
  const std::size_t south = m.point({0, 0, -1}), north = m.point({0, 0, 1});
  const std::size_t up_at_0 = m.edge(south, north, m.curve(circle(1.0, frame({0, 0, 0}, {1, 0, 0}, {0, -1, 0}))));
  const std::size_t down_at_quarter =
      m.edge(north, south, m.curve(circle(1.0, frame({0, 0, 0}, {0, 1, 0}, {1, 0, 0}))), false);
  struct Case {
    bool forward, sense;
    double area;
  };
  const std::vector<Case> cases = {
      {true, true, 1.5 * kPi * kPi},
      {true, false, 0.5 * kPi * kPi},
      {false, true, 0.5 * kPi * kPi},
      {false, false, 1.5 * kPi * kPi},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.forward ? "forward" : "backward") + (k.sense ? ", sense" : ", reversed"));
    ModelBuilder model = m;
    if (k.forward) model.face(sphere, {{{up_at_0, true}, {down_at_quarter, true}}}, k.sense);
    else model.face(sphere, {{{down_at_quarter, false}, {up_at_0, false}}}, k.sense);
    const Outcome out = domain_of(unit_context(model.brep), 0);
    ASSERT_TRUE(out.domain) << out.failure;
    ASSERT_EQ(out.domain->loops.size(), 1u);
    EXPECT_NEAR(checked_area(*out.domain), k.area, 1e-12);
  }
}

// A whole sphere cut open along its seam, as OpenCASCADE writes one: the seam edge run
// up and down again, its circle's parameter running from 3π/2 at the south pole, and
// its two pcurves v = t − 2π on that parameter. The samples' own parameters start at
// −π/2, where the pcurves give latitudes a whole turn below the sphere's (at the same
// points): they are taken a turn on. Between the two runs the loop turns round the
// north pole by a whole turn.
TEST(StepFaceDomain, SphereSeamRunUpAndDown) {
  ModelBuilder m;
  const std::size_t sphere = m.surface({StepSurface::Sphere{1.0, standard_frame()}});
  const std::size_t south = m.point({0, 0, -1}), north = m.point({0, 0, 1});
  const auto pcurve = [&](Point2 point) {
    return StepPcurve{sphere, StepCurve2{StepCurve2::Line{point, {0, 1}}}};
  };
  const std::size_t seam = m.edge(south, north, m.curve(circle(1.0, frame({0, 0, 0}, {1, 0, 0}, {0, -1, 0}))), true,
                                  {pcurve({2 * kPi, -2 * kPi}), pcurve({0, -2 * kPi})});
  for (const bool sense : {true, false}) {
    SCOPED_TRACE(sense ? "sense" : "reversed");
    ModelBuilder model = m;
    model.face(sphere, {{{seam, true}, {seam, false}}}, sense);
    const TessContext context = unit_context(model.brep);
    const DomainSurface surface = tessellate::domain_surface(model.brep.surfaces[sphere]);
    const std::vector<FaceLoop> loops = tessellate::bound_loops(context, model.brep.faces[0], surface);
    ASSERT_EQ(loops.size(), 1u);
    for (const Point2& p : loops[0].params) {
      EXPECT_TRUE(p[0] == 0 || p[0] == 2 * kPi) << p[0];
      EXPECT_LE(std::abs(p[1]), kPi / 2 + 1e-12) << p[1];
    }
    const Outcome out = domain_of(context, 0);
    ASSERT_TRUE(out.domain) << out.failure;
    EXPECT_NEAR(checked_area(*out.domain), 2 * kPi * kPi, 1e-12);
  }
}

TEST(StepFaceDomain, FailuresAsTable) {
  ModelBuilder m;
  const std::size_t sphere = m.surface({StepSurface::Sphere{1.0, standard_frame()}});
  const std::size_t plane = m.surface({StepSurface::Plane{standard_frame()}});
  const std::size_t torus = m.surface({StepSurface::Torus{3.0, 1.0, standard_frame()}});
  // A circle of radius 1e-9 about the north pole: every point within 0.01 t of it.
  const std::size_t at_pole = m.point({1e-9, 0, 1});
  const std::size_t tiny = m.edge(at_pole, at_pole, m.curve(circle(1e-9, standard_frame({0, 0, 1}))));
  // The circle round the tube at u = 0 (its parameter is the torus's v).
  const std::size_t tube_v = m.point({4, 0, 0});
  const std::size_t tube = m.edge(tube_v, tube_v, m.curve(circle(1.0, frame({3, 0, 0}, {1, 0, 0}, {0, -1, 0}))));
  // A line edge closed on itself gives fewer than 3 points.
  const std::size_t corner = m.point({0, 0, 0});
  const std::size_t stub = m.edge(corner, corner, m.curve(line({0, 0, 0}, {1, 0, 0})));
  m.face(sphere, {{{tiny, true}}});
  m.face(torus, {{{tube, true}}});
  m.face(plane, {}, true, {corner});
  m.face(plane, {{{stub, true}}});
  m.face(torus, {{{tube, true}, {tube, true}}});
  const TessContext context = unit_context(m.brep);
  const std::vector<std::string> expected = {"a bound lies in a pole", "a bound winds round the surface alone",
                                             "no bounds", "no bounds",
                                             "a bound winds round the surface more than once"};
  for (std::size_t f = 0; f < expected.size(); ++f) EXPECT_EQ(domain_of(context, f).failure, expected[f]) << "face " << f;
}

// A torus (R 3, r 1) between the circles round its tube at u = 0 and u = 1: the face
// lies on one side of the first rim by the windings and the sense, so the second rim is
// moved a period in u where needed. The winding direction is v, the other one u.
TEST(StepFaceDomain, TorusBandsAsTable) {
  ModelBuilder m;
  const std::size_t torus = m.surface({StepSurface::Torus{3.0, 1.0, standard_frame()}});
  std::size_t rims[2];
  for (int k = 0; k < 2; ++k) {
    const Vec3 radial{std::cos(k), std::sin(k), 0};
    const std::size_t v = m.point(vec3::scale(radial, 4));
    rims[k] = m.edge(v, v, m.curve(circle(1.0, frame(vec3::scale(radial, 3), radial, {std::sin(k), -std::cos(k), 0}))));
  }
  struct Case {
    bool sense, first_forward;
    double area;
  };
  const std::vector<Case> cases = {
      {true, true, 2 * kPi * (2 * kPi - 1)},
      {false, true, 2 * kPi * 1},
      {true, false, 2 * kPi * 1},
      {false, false, 2 * kPi * (2 * kPi - 1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.sense ? "sense" : "reversed") + (k.first_forward ? ", first rim up v" : ", first rim down v"));
    ModelBuilder model = m;
    model.face(torus, {{{rims[0], k.first_forward}}, {{rims[1], !k.first_forward}}}, k.sense);
    const TessContext context = unit_context(model.brep);
    const Outcome out = domain_of(context, 0);
    ASSERT_TRUE(out.domain) << out.failure;
    ASSERT_EQ(out.domain->loops.size(), 1u);
    EXPECT_NEAR(std::abs(checked_area(*out.domain)), k.area, 1e-9);
  }
}

// A B-spline cylinder (a rational full circle extruded): closed in u with the knot
// range as period, so two circles bound a band; and a B-spline cone (a line from the
// axis revolved) whose collapsed side is a pole.
TEST(StepFaceDomain, ClosedAndCollapsedSplineSurfaces) {
  const NurbsCurve ring = unit_ring();
  const auto swept = step::extrusion_surface({StepCurve::BSpline{ring}}, {0, 0, 2});
  ASSERT_TRUE(swept);
  ModelBuilder m;
  const std::size_t cylinder = m.surface(swept->surface);
  std::size_t rims[2];
  for (int k = 0; k < 2; ++k) {
    const std::size_t v = m.point({0, 1, 2.0 * k});  // the vertex away from the seam
    rims[k] = m.edge(v, v, m.curve(circle(1.0, standard_frame({0, 0, 2.0 * k}))));
  }
  m.face(cylinder, {{{rims[0], true}}, {{rims[1], false}}});
  const TessContext context = unit_context(m.brep);
  const DomainSurface surface = tessellate::domain_surface(m.brep.surfaces[cylinder]);
  EXPECT_TRUE(surface.periodicity[0].periodic);
  EXPECT_EQ(surface.periodicity[0].period, 1.0);
  EXPECT_FALSE(surface.periodicity[1].periodic);
  EXPECT_TRUE(surface.poles.empty());
  const Outcome out = domain_of(context, 0);
  ASSERT_TRUE(out.domain) << out.failure;
  ASSERT_EQ(out.domain->loops.size(), 1u);
  EXPECT_NEAR(std::abs(checked_area(*out.domain)), 1.0, 1e-9);

  NurbsCurve spoke;
  spoke.degree = 1;
  spoke.control_points = {{0, 0, 1}, {2, 0, 0}};
  spoke.weights = {1, 1};
  spoke.knots = {0, 0, 1, 1};
  const auto cone = step::revolution_surface({StepCurve::BSpline{spoke}}, {0, 0, 0}, {0, 0, 1});
  ASSERT_TRUE(cone);
  const DomainSurface revolved = tessellate::domain_surface(cone->surface);
  EXPECT_TRUE(revolved.periodicity[0].periodic);
  EXPECT_NEAR(revolved.periodicity[0].period, 2 * kPi, 1e-15);
  ASSERT_EQ(revolved.poles.size(), 1u);
  EXPECT_EQ(revolved.poles[0].direction, 1);
  EXPECT_EQ(revolved.poles[0].value, 0.0);
  EXPECT_LT(vec3::norm(vec3::sub(revolved.poles[0].point, {0, 0, 1})), 1e-15);
}

// A full cylinder face in the form files give it: bottom rim, the seam up, top rim
// backwards, the seam down, with pcurves for every edge and two on the seam (u = 0 and
// u = 2π). The seam's pcurve is the one that continues the loop.
TEST(StepFaceDomain, SeamTakesThePcurveThatContinuesTheLoop) {
  ModelBuilder m;
  const std::size_t cylinder = m.surface({StepSurface::Cylinder{1.0, standard_frame()}});
  const std::size_t v0 = m.point({1, 0, 0}), v1 = m.point({1, 0, 2});
  const auto pcurve = [&](Point2 point, Point2 vector) {
    return StepPcurve{cylinder, StepCurve2{StepCurve2::Line{point, vector}}};
  };
  const std::size_t bottom = m.edge(v0, v0, m.curve(circle(1.0, standard_frame())), true, {pcurve({0, 0}, {1, 0})});
  const std::size_t top = m.edge(v1, v1, m.curve(circle(1.0, standard_frame({0, 0, 2}))), true, {pcurve({0, 2}, {1, 0})});
  const std::size_t seam = m.edge(v0, v1, m.curve(line({1, 0, 0}, {0, 0, 1})), true,
                                  {pcurve({0, 0}, {0, 1}), pcurve({2 * kPi, 0}, {0, 1})});
  m.face(cylinder, {{{bottom, true}, {seam, true}, {top, false}, {seam, false}}});
  const TessContext context = unit_context(m.brep);
  const DomainSurface surface = tessellate::domain_surface(m.brep.surfaces[cylinder]);
  const std::vector<FaceLoop> loops = tessellate::bound_loops(context, m.brep.faces[0], surface);
  ASSERT_EQ(loops.size(), 1u);
  // Bottom rim from u = 0 up to 2π, the seam up at u = 2π, the top rim back to 0, the seam
  // down at u = 0: the rectangle [0, 2π] × [0, 2] without any unwrapping.
  const FaceLoop& loop = loops[0];
  const std::size_t n = context.samples[bottom].points.size() - 1;
  EXPECT_EQ(loop.params[n], (Point2{2 * kPi, 0}));
  EXPECT_EQ(loop.params[n + 1], (Point2{2 * kPi, 2}));
  EXPECT_EQ(loop.params[2 * n + 1], (Point2{0, 2}));
  EXPECT_NEAR(shoelace(loop.params), 4 * kPi, 1e-12);
  const Outcome out = domain_of(context, 0);
  ASSERT_TRUE(out.domain) << out.failure;
  EXPECT_NEAR(checked_area(*out.domain), 4 * kPi, 1e-12);
}

// A plane face whose hole comes first and whose outer square runs clockwise: the
// domain puts the square first, counter-clockwise, and the hole clockwise.
TEST(StepFaceDomain, OuterLoopFirstAndCounterClockwise) {
  ModelBuilder m;
  const std::size_t plane = m.surface({StepSurface::Plane{standard_frame()}});
  const auto polygon = [&](std::vector<Vec3> corners) {
    std::vector<std::size_t> v;
    for (const Vec3& c : corners) v.push_back(m.point(c));
    std::vector<std::pair<std::size_t, bool>> loop;
    for (std::size_t k = 0; k < v.size(); ++k) {
      const Vec3 &a = corners[k], &b = corners[(k + 1) % v.size()];
      loop.push_back({m.edge(v[k], v[(k + 1) % v.size()], m.curve(line(a, vec3::sub(b, a)))), true});
    }
    return loop;
  };
  const auto hole = polygon({{0.5, 0.5, 0}, {1, 0.5, 0}, {1, 1, 0}});  // counter-clockwise
  const auto square = polygon({{0, 0, 0}, {0, 2, 0}, {2, 2, 0}, {2, 0, 0}});  // clockwise
  m.face(plane, {hole, square});
  const Outcome out = domain_of(unit_context(m.brep), 0);
  ASSERT_TRUE(out.domain) << out.failure;
  ASSERT_EQ(out.domain->loops.size(), 2u);
  EXPECT_EQ(out.domain->loops[0].size(), 4u);
  EXPECT_NEAR(checked_area(*out.domain), 4 - 0.125, 1e-15);
}

// A spline profile revolved about z (a B-spline surface whose u starts at the profile's
// angle 0 and closes after 2π): faces across that seam unwrap past the domain's end, and
// their points and seams must still be evaluated where they lie.
struct RevolvedSpline {
  ModelBuilder m;
  NurbsCurve profile;
  std::size_t surface = 0;
  RevolvedSpline() {
    profile.degree = 3;
    profile.control_points = {{1, 0, 0}, {1.6, 0, 0.5}, {0.9, 0, 1.0}, {1.2, 0, 1.5}};
    profile.weights = {1, 1, 1, 1};
    profile.knots = {0, 0, 0, 0, 1, 1, 1, 1};
    auto swept = step::revolution_surface({StepCurve::BSpline{profile}}, {0, 0, 0}, {0, 0, 1});
    surface = m.surface(std::move(swept->surface));
  }
  // The profile turned by angle a about z.
  StepCurve turned(double a) const {
    NurbsCurve c = profile;
    for (Vec3& p : c.control_points) p = {p[0] * std::cos(a), p[0] * std::sin(a), p[2]};
    return {StepCurve::BSpline{c}};
  }
  Vec3 at(double a, double z_end) const {
    const double x = z_end == 0 ? 1.0 : 1.2;
    return {x * std::cos(a), x * std::sin(a), z_end};
  }
};

TEST(StepFaceDomain, RevolvedSplineAcrossItsSeam) {
  // The face between the profile turned by −π/4 and by +π/4.
  RevolvedSpline r;
  ModelBuilder& m = r.m;
  const double a = kPi / 4;
  const std::size_t b0 = m.point(r.at(-a, 0)), b1 = m.point(r.at(a, 0));
  const std::size_t t0 = m.point(r.at(-a, 1.5)), t1 = m.point(r.at(a, 1.5));
  const std::size_t bottom = m.edge(b0, b1, m.curve(circle(1.0, standard_frame())));
  const std::size_t top = m.edge(t0, t1, m.curve(circle(1.2, standard_frame({0, 0, 1.5}))));
  const std::size_t left = m.edge(b1, t1, m.curve(r.turned(a)));
  const std::size_t right = m.edge(b0, t0, m.curve(r.turned(-a)));
  m.face(r.surface, {{{bottom, true}, {left, true}, {top, false}, {right, false}}});
  const TessContext context = unit_context(m.brep);
  const Outcome out = domain_of(context, 0);
  ASSERT_TRUE(out.domain) << out.failure;
  ASSERT_EQ(out.domain->loops.size(), 1u);
  checked_area(*out.domain, 1e-9);
  // The loop does cross the seam: some u lies outside [0, 2π].
  const auto& params = out.domain->loops[0].params;
  EXPECT_TRUE(std::any_of(params.begin(), params.end(), [](const Point2& p) { return p[0] < 0 || p[0] > 2 * kPi; }));
}

// Derivative sizes across the seam: at the seam (u = 0 and its turn u = 2π) the same
// as at the quarter knot u = π/2, where the rational turns look alike, and a stencil
// past the domain's end evaluates there rather than at the clamped edge.
// Points off a B-spline cylinder (the unit ring swept up by 2), looked for near
// parameters a little beside their own, past the seam too: the distance the descent
// finds is the one the search of the whole surface finds.
TEST(StepFaceDomain, DistanceNearMatchesTheWholeSurfacesSearch) {
  const auto swept = step::extrusion_surface({StepCurve::BSpline{unit_ring()}}, {0, 0, 2});
  ASSERT_TRUE(swept);
  const DomainSurface surface = tessellate::domain_surface(swept->surface);
  ASSERT_TRUE(surface.periodicity[0].periodic);
  for (double u : {0.1, 0.5, 0.97, 1.3, -0.2})
    for (double v : {0.0, 0.4, 1.0})
      for (double lift : {0.0, 0.05, -0.3}) {
        const Vec3 on = surface.point_at(u, v);
        const Vec3 q{on[0] * (1 + lift), on[1] * (1 + lift), on[2]};
        const auto [gu, gv] = surface.params_of(q);
        const double whole = vec3::norm(vec3::sub(surface.point_at(gu, gv), q));
        EXPECT_NEAR(surface.distance_near(q, {u + 0.01, v - 0.01}), whole, 1e-9) << u << " " << v << " " << lift;
      }
}

TEST(StepFaceDomain, RevolvedSplineDerivativesAcrossItsSeam) {
  RevolvedSpline r;
  const DomainSurface surface = tessellate::domain_surface(r.m.brep.surfaces[r.surface]);
  for (double v : {0.2, 0.7}) {
    const auto quarter = surface.derivative_sizes(kPi / 2, v, 1e-4, 1e-4);
    for (double u : {0.0, 2 * kPi, -2 * kPi, 4 * kPi}) {
      const auto at_seam = surface.derivative_sizes(u, v, 1e-4, 1e-4);
      for (int k = 0; k < 5; ++k) EXPECT_NEAR(at_seam[k], quarter[k], 1e-6 * (1 + quarter[k])) << "u " << u << " size " << k;
    }
  }
}

TEST(StepFaceDomain, RevolvedSplineBandSeamStaysOnTheSurface) {
  // The whole revolution between its rims, their vertices at angle 2: the seam runs
  // along the profile turned by 2, past the domain's end after the rim's turn.
  RevolvedSpline r;
  ModelBuilder& m = r.m;
  const std::size_t b = m.point(r.at(2, 0)), t = m.point(r.at(2, 1.5));
  const std::size_t bottom = m.edge(b, b, m.curve(circle(1.0, standard_frame())));
  const std::size_t top = m.edge(t, t, m.curve(circle(1.2, standard_frame({0, 0, 1.5}))));
  m.face(r.surface, {{{bottom, true}}, {{top, false}}});
  const TessContext context = unit_context(m.brep);
  const Outcome out = domain_of(context, 0);
  ASSERT_TRUE(out.domain) << out.failure;
  ASSERT_EQ(out.domain->loops.size(), 1u);
  checked_area(*out.domain, 1e-9);
  const FaceLoop& band = out.domain->loops[0];
  // Seam points lie on the profile turned by 2, and no step of the loop jumps across
  // the surface.
  std::size_t seam_points = 0;
  for (std::size_t k = 0; k < band.size(); ++k) {
    const Vec3& p = band.points[k];
    if (p[2] > 1e-12 && p[2] < 1.5 - 1e-12) {
      ++seam_points;
      EXPECT_NEAR(std::atan2(p[1], p[0]), 2.0, 1e-9) << "seam point " << k;
    }
    EXPECT_LT(vec3::norm(vec3::sub(band.points[(k + 1) % band.size()], p)), 0.5) << "step " << k;
  }
  EXPECT_GT(seam_points, 0u);
}

// The closest pair against the plain scan (a-major, replaced only on a strictly
// smaller distance), on random rims and on rims full of equal distances.
TEST(StepFaceDomain, ClosestPairKeepsThePlainScansPair) {
  const auto scan = [](const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
    std::pair<std::size_t, std::size_t> best{0, 0};
    double d = vec3::norm(vec3::sub(a[0], b[0]));
    for (std::size_t i = 0; i < a.size(); ++i)
      for (std::size_t j = 0; j < b.size(); ++j)
        if (const double e = vec3::norm(vec3::sub(a[i], b[j])); e < d) d = e, best = {i, j};
    return best;
  };
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int round = 0; round < 40; ++round) {
    std::vector<Vec3> a, b;
    const std::size_t na = 3 + random() % 60, nb = 3 + random() % 60;
    if (round % 2 == 0) {
      for (std::size_t k = 0; k < na; ++k) a.push_back({unit(random), unit(random), unit(random)});
      for (std::size_t k = 0; k < nb; ++k) b.push_back({unit(random), unit(random), 0.5 * unit(random)});
    } else {
      // Two coaxial rims at the same angles: every aligned pair is at the same distance.
      const std::size_t n = 4 + random() % 24;
      for (std::size_t k = 0; k < n; ++k) {
        const double t = 2 * kPi * static_cast<double>(k) / static_cast<double>(n);
        a.push_back({std::cos(t), std::sin(t), 0});
        b.push_back({std::cos(t), std::sin(t), 1});
      }
      std::rotate(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(random() % n), b.end());
    }
    EXPECT_EQ(tessellate::closest_pair(a, b), scan(a, b)) << "round " << round;
  }
}

TEST(StepClosedGrid, GridShapesAsTable) {
  struct Case {
    const char* what;
    double n, angle, least, lines;
  };
  const std::vector<Case> cases = {
      {"R 1, c 1e-3: N 71", tessellate::turn_count(1.0, 1e-3, 12), 0, 0, 71},
      {"N 71: 36 rows", 71, kPi, 2, 36},
      {"N 71: 71 columns", 71, 2 * kPi, 3, 71},
      {"R 10: N 223", tessellate::turn_count(10.0, 1e-3, 12), 0, 0, 223},
      {"N 223: 112 rows", 223, kPi, 2, 112},
      {"N 26: 14 rows", 26, kPi, 2, 14},
      {"N 26: 27 columns", 26, 2 * kPi, 3, 27},
      {"N 13: 14 columns", 13, 2 * kPi, 3, 14},
      {"a coarse sphere: the least 12", tessellate::turn_count(1.0, 0.5, 12), 0, 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.angle == 0 ? c.n : tessellate::grid_lines(c.n, c.angle, c.least), c.lines);
  }
}

// Whole spheres and tori: every grid point on the surface, the total area close to the
// surface's, every triangle facing out for a face along its surface's normal and in
// for one against it; a sphere's pole rows snapped to its vertex.
TEST(StepClosedGrid, WholeSpheresAndTori) {
  ModelBuilder m;
  const Vec3 centre{1, -2, 0.5};
  const std::size_t sphere = m.surface({StepSurface::Sphere{2.0, standard_frame(centre)}});
  const std::size_t torus = m.surface({StepSurface::Torus{3.0, 0.5, frame(centre, {0, 1, 0}, {1, 0, 0})}});
  const std::size_t pole = m.point(vec3::add(centre, {1e-6, 0, 2}));
  m.face(sphere, {}, true, {pole});
  m.face(sphere, {}, false);
  m.face(torus, {}, true);
  m.face(torus, {}, false);
  TessContext context = unit_context(m.brep);
  context.chord_tol = 1e-3;
  context.point_tol = 1e-5;
  struct Expect {
    double area;
    std::size_t triangles;
  };
  const double sphere_area = 4 * kPi * 4, torus_area = 4 * kPi * kPi * 3 * 0.5;
  // R 2, c 1e-3: N = ceil(2π / (2 acos(1 − 5e-4))) = 100, 50 rows and 100 columns; the
  // pole rows' cells lose one triangle each.
  ASSERT_EQ(tessellate::turn_count(2.0, 1e-3, 12), 100.0);
  const std::vector<Expect> expect = {{sphere_area, 100 * 50 * 2 - 2 * 100}, {sphere_area, 100 * 50 * 2 - 2 * 100},
                                      {torus_area, 0}, {torus_area, 0}};
  for (std::size_t f = 0; f < 4; ++f) {
    SCOPED_TRACE("face " + std::to_string(f));
    const auto result = tessellate::face_domain(context, m.brep.faces[f]);
    ASSERT_TRUE(std::holds_alternative<FaceResult>(result));
    const auto* grid = std::get_if<FaceResult::Faceted>(&std::get<FaceResult>(result).value);
    ASSERT_NE(grid, nullptr);
    if (expect[f].triangles) { EXPECT_EQ(grid->triangles.size(), expect[f].triangles); }
    const StepSurface& s = m.brep.surfaces[m.brep.faces[f].surface];
    double area = 0.0;
    for (const auto& t : grid->triangles) {
      const Vec3 normal = vec3::cross(vec3::sub(t[1], t[0]), vec3::sub(t[2], t[0]));
      area += vec3::norm(normal) / 2;
      const Vec3 g = vec3::scale(vec3::add(vec3::add(t[0], t[1]), t[2]), 1.0 / 3);
      const auto [u, v] = s.params_of(g);
      const double facing = vec3::dot(normal, s.normal_at(u, v));
      EXPECT_EQ(facing > 0, m.brep.faces[f].sense);
      for (const Vec3& p : t) {
        const auto [pu, pv] = s.params_of(p);
        EXPECT_LT(vec3::norm(vec3::sub(s.point_at(pu, pv), p)), f == 0 ? 2e-6 : 1e-12);
      }
    }
    EXPECT_NEAR(area / expect[f].area, 1.0, 2e-3);
  }
  // The snapped pole is the vertex itself.
  const auto snapped = std::get<FaceResult::Faceted>(std::get<FaceResult>(tessellate::face_domain(context, m.brep.faces[0])).value);
  std::size_t at_vertex = 0;
  for (const auto& t : snapped.triangles) at_vertex += static_cast<std::size_t>(std::count(t.begin(), t.end(), m.brep.points[pole]));
  EXPECT_EQ(at_vertex, 100u);
}

}  // namespace
