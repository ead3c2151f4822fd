// Revolve: the carrier each profile edge sweeps (plane, cylinder, cone, torus, sphere,
// revolution, none on the axis), clockwise profiles, partial turns with their caps, the
// skipped halves on the axis and the messages of bad profiles and angle lists.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/prim/revolve.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/prim_test_support.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

constexpr double kPi = std::numbers::pi;
using Spec = ProfileEdgeSpec;
const Vec3 kO{0, 0, 0}, kA{0, 0, 1}, kB{1, 0, 0};

std::vector<double> turn_angles(std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(2 * kPi * static_cast<double>(i) / static_cast<double>(n));
  return out;
}

std::vector<Spec> lines(std::size_t n) { return std::vector<Spec>(n, Spec{Spec::Line{}}); }

quellon::Result<FacetedSolid, std::string> revolve(const std::vector<Point2>& v, const std::vector<Spec>& e,
                                                   const std::vector<double>& angles, bool full,
                                                   std::optional<double> maxh = {}) {
  return prim::revolve(v, e, kO, kA, kB, maxh, angles, full);
}

FacetedSolid built(const std::vector<Point2>& v, const std::vector<Spec>& e, const std::vector<double>& angles,
                   bool full) {
  auto out = revolve(v, e, angles, full);
  EXPECT_TRUE(out.ok()) << out.error();
  return std::move(out).value();
}

const Vec3& plane_normal(const FacetedSolid& s, std::size_t face) {
  return std::get<Carrier::Plane>(s.carriers[face].value).normal;
}

}  // namespace

TEST(Revolve, UnitSquareFullTurn) {
  const FacetedSolid s = built({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, lines(4), turn_angles(8), true);
  EXPECT_EQ(carrier_kinds(s), (std::vector<CarrierKind>{CarrierKind::Plane, CarrierKind::Cylinder,
                                                         CarrierKind::Plane, CarrierKind::Facets}));
  EXPECT_EQ(s.triangles.size(), 32u);
  // The discs keep only the outer halves of their quads; the axis edge has none.
  EXPECT_EQ(triangles_of_face(s, 0), 8u);
  EXPECT_EQ(triangles_of_face(s, 1), 16u);
  EXPECT_EQ(triangles_of_face(s, 2), 8u);
  EXPECT_EQ(triangles_of_face(s, 3), 0u);
  EXPECT_EQ(plane_normal(s, 0), (Vec3{0, 0, -1}));
  EXPECT_EQ(plane_normal(s, 2), (Vec3{0, 0, 1}));
  EXPECT_EQ(s.carriers[1], (Carrier{Carrier::Cylinder{kO, kA, {0, 1, 0}, 1.0}}));
  EXPECT_TRUE(s.face_loops.empty());
  EXPECT_TRUE(edges_pair_up(s));
  EXPECT_NEAR(prim::signed_volume(s.triangles), 4 * std::sin(kPi / 4), 1e-12);
}

TEST(Revolve, ClockwiseProfileFacesOutWithInwardPlaneCarriers) {
  const FacetedSolid s = built({{0, 0}, {0, 1}, {1, 1}, {1, 0}}, lines(4), turn_angles(8), true);
  EXPECT_EQ(carrier_kinds(s), (std::vector<CarrierKind>{CarrierKind::Facets, CarrierKind::Plane,
                                                         CarrierKind::Cylinder, CarrierKind::Plane}));
  EXPECT_EQ(s.triangles.size(), 32u);
  EXPECT_EQ(plane_normal(s, 1), (Vec3{0, 0, -1}));  // the top, z = 1
  EXPECT_EQ(plane_normal(s, 3), (Vec3{0, 0, 1}));   // the bottom, z = 0
  EXPECT_TRUE(edges_pair_up(s));
  EXPECT_NEAR(prim::signed_volume(s.triangles), 4 * std::sin(kPi / 4), 1e-12);
  // The top triangles face up all the same.
  for (std::size_t i = 0; i < s.triangles.size(); ++i)
    if (s.triangle_faces[i] == 1) { EXPECT_GT(triangle_normal(s.triangles[i])[2], 0.0); }
}

TEST(Revolve, HalfDiscIsASphere) {
  const FacetedSolid s = built({{0, -1}, {0, 1}}, {Spec{Spec::Arc{1.0}}, Spec{Spec::Line{}}}, turn_angles(24), true);
  EXPECT_EQ(s.carriers[0], (Carrier{Carrier::Sphere{kO, {0, 0, 1}, {0, 1, 0}, 1.0}}));
  EXPECT_EQ(s.carriers[1].kind(), CarrierKind::Facets);
  EXPECT_TRUE(edges_pair_up(s));
  for (const Vec3& p : distinct_corners(s)) EXPECT_NEAR(vec3::norm(p), 1.0, 1e-15);
}

TEST(Revolve, ConeTorusAndRevolutionCarriers) {
  // A triangle: edge 1 runs from (1, 0) to (0, 1), a cone with its apex at z = 1.
  const FacetedSolid cone = built({{0, 0}, {1, 0}, {0, 1}}, lines(3), turn_angles(16), true);
  const auto& c = std::get<Carrier::Cone>(cone.carriers[1].value);
  EXPECT_EQ(c.apex, (Vec3{0, 0, 1}));
  EXPECT_EQ(c.axis, (Vec3{0, 0, -1}));
  EXPECT_EQ(c.slope, 1.0);
  EXPECT_EQ(c.reference, axis_reference({0, 0, -1}));
  // A circle off the axis: two half arcs about (1.5, 0) sweep one torus each.
  const FacetedSolid torus =
      built({{1, 0}, {2, 0}}, {Spec{Spec::Arc{1.0}}, Spec{Spec::Arc{1.0}}}, turn_angles(12), true);
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& t = std::get<Carrier::Torus>(torus.carriers[k].value);
    EXPECT_NEAR(vec3::norm(t.centre), 0.0, 1e-16);
    EXPECT_NEAR(t.major_radius, 1.5, 1e-15);
    EXPECT_NEAR(t.minor_radius, 0.5, 1e-15);
  }
  EXPECT_TRUE(edges_pair_up(torus));
  // A spline edge sweeps a Revolution over its own curve; clockwise, over the reversed
  // curve (the same points in the other parameter direction).
  const std::vector<Spec> edges{Spec{Spec::Line{}}, Spec{Spec::Spline{{{1.5, 0.3}, {1.2, 0.7}}}}, Spec{Spec::Line{}}};
  const FacetedSolid ccw = built({{0, 0}, {1, 0}, {1, 1}}, edges, turn_angles(12), true);
  const auto& rev = std::get<Carrier::Revolution>(ccw.carriers[1].value);
  EXPECT_EQ(rev.origin, kO);
  EXPECT_EQ(rev.axis, kA);
  EXPECT_EQ(rev.reference, kB);
  EXPECT_TRUE(edges_pair_up(ccw));
  // The same profile listed clockwise, the spline's points reversed: the carrier's
  // reversed curve runs as the counter-clockwise one does (chord-length interpolation
  // is symmetric under reversal).
  const std::vector<Spec> cw_edges{Spec{Spec::Spline{{{1.2, 0.7}, {1.5, 0.3}}}}, Spec{Spec::Line{}}, Spec{Spec::Line{}}};
  const FacetedSolid cw = built({{1, 1}, {1, 0}, {0, 0}}, cw_edges, turn_angles(12), true);
  const auto& reversed = *std::get<Carrier::Revolution>(cw.carriers[0].value).profile;
  const auto& own = *rev.profile;
  EXPECT_EQ(reversed.degree, 3u);
  ASSERT_EQ(reversed.knots.size(), own.knots.size());
  for (double u : {0.0, 0.1, 0.25, 0.5, 0.8, 1.0}) {
    const Point2 p = reversed.eval(u), q = own.eval(u);
    EXPECT_NEAR(p[0], q[0], 1e-12) << u;
    EXPECT_NEAR(p[1], q[1], 1e-12) << u;
  }
  EXPECT_TRUE(edges_pair_up(cw));
  EXPECT_NEAR(prim::signed_volume(cw.triangles), prim::signed_volume(ccw.triangles), 1e-12);
}

TEST(Revolve, QuarterTurnHasOutwardCaps) {
  const FacetedSolid s = built({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, lines(4), {0.0, kPi / 2}, false);
  ASSERT_EQ(s.carriers.size(), 6u);  // K + 2
  // Start cap at θ = 0 faces −T = −y, end cap at π/2 faces A × e1 = −x.
  const Vec3 start = plane_normal(s, 4), end = plane_normal(s, 5);
  EXPECT_EQ(start, (Vec3{0, -1, 0}));
  EXPECT_NEAR(end[0], -1.0, 1e-15);
  EXPECT_NEAR(end[1], 0.0, 1e-15);
  EXPECT_EQ(s.face_loops.size(), 2u);
  for (std::size_t i = 0; i < s.triangles.size(); ++i) {
    const std::uint32_t f = s.triangle_faces[i];
    if (f >= 4) {
      EXPECT_GT(vec3::dot(triangle_normal(s.triangles[i]), f == 4 ? start : end), 0.0);
    }
  }
  EXPECT_TRUE(edges_pair_up(s));
  // One angular step: a wedge over the triangle O, B, T.
  EXPECT_NEAR(prim::signed_volume(s.triangles), 0.5, 1e-15);
}

TEST(Revolve, Messages) {
  const std::vector<Point2> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  // An arc bulging past the axis from (0.1, 0) to (0.1, 1).
  const std::vector<Spec> bulging{Spec{Spec::Arc{-1.0}}, Spec{Spec::Line{}}, Spec{Spec::Line{}}, Spec{Spec::Line{}}};
  const struct {
    std::vector<Point2> vertices;
    std::vector<Spec> edges;
    std::vector<double> angles;
    bool full;
    const char* message;
  } cases[] = {
      {{{1, 0}}, lines(1), turn_angles(8), true, "a revolve profile needs at least 2 vertices, one edge each"},
      {square, lines(3), turn_angles(8), true, "a revolve profile needs at least 2 vertices, one edge each"},
      {square, lines(4), {0, 1, 1}, true, "revolve angles must ascend, at least 3 for a full turn"},
      {square, lines(4), {0, 1}, true, "revolve angles must ascend, at least 3 for a full turn"},
      {square, lines(4), {0}, false, "revolve angles must ascend, at least 3 for a full turn"},
      {square, lines(4), {1, 0.5}, false, "revolve angles must ascend, at least 3 for a full turn"},
      {square, lines(4), {0, std::nan("")}, false, "revolve angles must ascend, at least 3 for a full turn"},
      {{{0, 0}, {0, 0}, {1, 1}}, lines(3), turn_angles(8), true, "profile edge 0 has no length"},
      {{{0.1, 0}, {0.1, 1}, {1, 1}, {1, 0}}, bulging, turn_angles(8), true, "a revolve profile must stay in r >= 0"},
      {{{-1, 0}, {1, 0}, {1, 1}}, lines(3), turn_angles(8), true, "a revolve profile must stay in r >= 0"},
      {{{0, 0}, {0, 1}}, lines(2), turn_angles(8), true, "a revolve profile must leave the axis"},
      {{{0, 0}, {1, 0}}, lines(2), turn_angles(8), true, "the revolve profile encloses no area"},
      {{{0, 0}, {1, 1}, {2, 2}}, lines(3), turn_angles(8), true, "the revolve profile encloses no area"},
  };
  for (const auto& c : cases) {
    auto out = revolve(c.vertices, c.edges, c.angles, c.full);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.message);
  }
  // Angles over more than a turn wind the columns backwards: no volume.
  auto backwards = revolve(square, lines(4), {0, 4, 8}, true);
  ASSERT_FALSE(backwards.ok());
  EXPECT_TRUE(backwards.error().starts_with("the revolved solid has no volume (-")) << backwards.error();
}
