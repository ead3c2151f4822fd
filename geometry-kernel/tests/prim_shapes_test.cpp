// Cylinders, cones, icospheres, planar sheets, extrusions and pipes: their face
// structure, carriers, frames and internal errors, and prism and frustum volumes
// against their closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/extrude.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/geom/prim/pipe.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/prim_test_support.hpp"

using namespace tessark;
using namespace tessark::testing;
using K = CarrierKind;

namespace {

constexpr double kPi = std::numbers::pi;

// A tolerance of 0 demands equal components, with -0.0 still counting as 0.0. The index k in a
// failure message names the component that is off.
void expect_near(const Vec3& a, const Vec3& b, double tol) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << k;
}

// The argument must be nonzero: a zero vector would give 1/0 times 0, so NaN in each component.
Vec3 unit(const Vec3& a) { return vec3::scale(a, 1.0 / vec3::norm(a)); }

// The m-gon of circumradius r.
double polygon_area(std::size_t m, double r) {
  // Sum of m triangles from the centre, each r² sin(2π/m) / 2. For m = 12, r = 2 that is 6 · 4 ·
  // 0.5 = 12.
  return static_cast<double>(m) / 2.0 * r * r * std::sin(2.0 * kPi / static_cast<double>(m));
}

// Every corner of a Cone carrier's side lies at slope × (its distance along the axis).
void expect_on_cone(const FacetedSolid& s) {
  // Face 0 has to be the side and carry a Cone; with another carrier kind std::get throws and the
  // calling test fails.
  const auto& cone = std::get<Carrier::Cone>(s.carriers[0].value);
  // The carrier's axis is not of unit length (it is (0, 0, -2) in the pointed cone test), so it is
  // normalised before it measures distances.
  const Vec3 a = unit(cone.axis);
  for (std::size_t i = 0; i < s.triangles.size(); ++i) {
    // Cap triangles have corners inside the rim, off the cone surface, so the rule below would not
    // hold for them.
    if (s.triangle_faces[i] != 0) continue;
    for (const Vec3& p : s.triangles[i].v) {
      const Vec3 d = vec3::sub(p, cone.apex);
      const double along = vec3::dot(d, a);
      // What remains of d after its part along the axis is removed is perpendicular to it, and its
      // length is the radius at that height.
      const double off = vec3::norm(vec3::sub(d, vec3::scale(a, along)));
      // For the pointed cone with apex z = 5, a base corner at z = 3 has along = 2 and slope 0.5,
      // so off must be the base radius 1.
      EXPECT_NEAR(off, cone.slope * along, 1e-12);
    }
  }
}

}  // namespace

// The expected vectors satisfy u = axis × e and v = axis × u for a coordinate axis e. In the first
// row e = y: x × y = z, then x × z = -y. The pair must satisfy u × v = the axis direction, since
// rings and caps take their orientation from this frame.
TEST(FrameFromAxis, TiesAndHandedness) {
  const struct {
    Vec3 axis, u, v;
  } cases[] = {
      {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}},  // y wins the tie with z
      {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},  // x wins the three-way tie
      {{0, 0, -3}, {0, -1, 0}, {-1, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto [u, v] = prim::frame_from_axis(c.axis);
    // Zero tolerance: for these axes the result must be exact, also for (0, 0, -3), whose length
    // has to divide out without a trace.
    expect_near(u, c.u, 0);
    expect_near(v, c.v, 0);
  }
  // Oblique axes, one with three equal components, are held to rounding error only: unit length,
  // orthogonality and right-handedness.
  for (const Vec3& axis : {Vec3{1, 2, 3}, Vec3{-0.3, 1e-3, 0.2}, Vec3{5, 5, 5}}) {
    const auto [u, v] = prim::frame_from_axis(axis);
    EXPECT_NEAR(vec3::norm(u), 1, 1e-15);
    EXPECT_NEAR(vec3::norm(v), 1, 1e-15);
    EXPECT_NEAR(vec3::dot(u, v), 0, 1e-15);
    expect_near(vec3::cross(u, v), unit(axis), 1e-15);
  }
  EXPECT_EQ(internal_error_of([] { prim::frame_from_axis({0, 0, 0}); }), "axis must be nonzero");
  // A NaN component makes every ordered comparison false, so this case fails if the guard is
  // turned into a plain "length equals zero" test.
  EXPECT_EQ(internal_error_of([] { prim::frame_from_axis({std::nan(""), 0, 0}); }), "axis must be nonzero");
}

// Counts follow from m = 3 segments and k = 1 row: 2 · m · k = 6 side triangles, then m = 3 for
// each cap. The face order is side, top, bottom.
TEST(Cylinder, ThreeSegmentsOneRow) {
  const FacetedSolid s = prim::cylinder({0, 0, 0}, {0, 0, 2}, 3, 1, 1.0);
  EXPECT_EQ(s.triangles.size(), 12u);
  EXPECT_EQ(triangles_of_face(s, 0), 6u);
  EXPECT_EQ(triangles_of_face(s, 1), 3u);
  EXPECT_EQ(triangles_of_face(s, 2), 3u);
  EXPECT_EQ(carrier_kinds(s), (std::vector<K>{K::Cylinder, K::Plane, K::Plane}));
  EXPECT_EQ(s.face_loops.size(), 2u);
  EXPECT_EQ(s.carriers[0], Carrier::cylinder({0, 0, 0}, {0, 0, 2}, 1.0));
  // Cap normals are h and -h at their full length 2, not unit vectors, so comparisons against them
  // must keep that length.
  EXPECT_EQ(s.carriers[1], (Carrier{Carrier::Plane{{0, 0, 2}, {0, 0, 2}}}));
  EXPECT_EQ(s.carriers[2], (Carrier{Carrier::Plane{{0, 0, 0}, {0, 0, -2}}}));
  // The first ring point lies along U = y; the last ring's centre is o + h exactly.
  EXPECT_EQ(s.triangles[0].v[0], (Vec3{0, 1, 0}));
  // Triangles 0 to 5 are the side, so triangle 6 is the first of the top cap, and its first corner
  // is the cap's centre.
  EXPECT_EQ(s.triangles[6].v[0], (Vec3{0, 0, 2}));
  EXPECT_TRUE(edges_pair_up(s));
  EXPECT_TRUE(s.points.empty() && s.feature_segments.empty() && s.edge_curves.empty());
  EXPECT_EQ(s.placement, Transform{});
}

TEST(Cone, PointedConeHasNoTop) {
  const FacetedSolid s = prim::cone({1, 2, 3}, {0, 0, 2}, 8, 2, 1.0, 0.0);
  // With k = 2 rows of m = 8, the lower row has 2 · 8 triangles and the row at the apex only 8, as
  // its quads collapse: 16 + 8 = 24.
  EXPECT_EQ(triangles_of_face(s, 0), 24u);
  // Without a top the bottom cap moves up to face 1, so face numbers after the side depend on
  // whether the top radius is 0.
  EXPECT_EQ(triangles_of_face(s, 1), 8u);
  EXPECT_EQ(s.triangles.size(), 32u);
  EXPECT_EQ(carrier_kinds(s), (std::vector<K>{K::Cone, K::Plane}));
  ASSERT_EQ(s.face_loops.size(), 1u);
  EXPECT_EQ(s.face_loops[0].face, 1u);
  const auto& cone = std::get<Carrier::Cone>(s.carriers[0].value);
  EXPECT_EQ(cone.apex, (Vec3{1, 2, 5}));
  // The axis points from the apex towards the wide end, here against h, which keeps distances
  // along it positive on the solid. The slope is radius over height, 1 / 2.
  EXPECT_EQ(cone.axis, (Vec3{0, 0, -2}));
  EXPECT_DOUBLE_EQ(cone.slope, 0.5);
  // The last row ends in the apex.
  EXPECT_EQ(s.triangles[23].v[2], (Vec3{1, 2, 5}));
  expect_on_cone(s);
  EXPECT_TRUE(edges_pair_up(s));
}

TEST(Cone, WiderTopPutsTheApexBelow) {
  const FacetedSolid s = prim::cone({0, 0, 0}, {0, 0, 1}, 16, 3, 1.0, 2.0);
  const auto& cone = std::get<Carrier::Cone>(s.carriers[0].value);
  // The radius grows from 1 to 2 over height 1, so it reaches 0 one unit below the base. The axis
  // then runs along h, the opposite of the pointed cone.
  EXPECT_EQ(cone.apex, (Vec3{0, 0, -1}));
  EXPECT_EQ(cone.axis, (Vec3{0, 0, 1}));
  EXPECT_DOUBLE_EQ(cone.slope, 1.0);
  EXPECT_EQ(carrier_kinds(s), (std::vector<K>{K::Cone, K::Plane, K::Plane}));
  expect_on_cone(s);
  EXPECT_TRUE(edges_pair_up(s));
}

TEST(Cone, VolumesMatchClosedForms) {
  // Prism m/2 r² sin(2π/m) h; frustum (h/3)(A0 + A1 + √(A0 A1)).
  EXPECT_NEAR(prim::signed_volume(prim::cylinder({0, 0, 0}, {0, 0, 1}, 24, 1, 1.0).triangles), 3.105828541230249, 1e-12);
  // The rows cover equal radii, a tapering solid, a pointed one, a widening one and oblique axes.
  // The row count k must not affect the volume, because the rings lie on straight lines between
  // the two end polygons.
  const struct {
    Vec3 o, h;
    std::size_t m, k;
    double r0, r1;
  } cases[] = {
      {{0, 0, 0}, {0, 0, 1}, 24, 1, 1.0, 1.0},    {{1, -2, 3}, {0.3, -0.4, 1.2}, 7, 3, 0.5, 0.5},
      {{0, 0, 0}, {2, 0, 0}, 12, 1, 2.0, 1.0},    {{0, 1, 0}, {0, 1, 1}, 9, 4, 1.0, 0.0},
      {{-1, 0, 2}, {0, 0, -3}, 30, 2, 0.25, 1.5},
  };
  for (const auto& c : cases) {
    const double h = vec3::norm(c.h), a0 = polygon_area(c.m, c.r0), a1 = polygon_area(c.m, c.r1);
    // The formula covers all the rows: equal radii reduce it to area times h, and r1 = 0 to a
    // third of that. For m = 12, radii 2 and 1, h = 2 the areas are 12 and 3, so it gives 2/3 ·
    // (12 + 3 + 6) = 14.
    const double expected = h / 3.0 * (a0 + a1 + std::sqrt(a0 * a1));
    const FacetedSolid s = prim::cone(c.o, c.h, c.m, c.k, c.r0, c.r1);
    EXPECT_NEAR(prim::signed_volume(s.triangles), expected, 1e-12 * expected) << c.m;
    EXPECT_TRUE(edges_pair_up(s));
    const FacetedSolid body = prim::revolved_body(c.o, c.h, c.m, c.r0, c.r1);
    // revolved_body takes no row count and builds a single row: 2m triangles between two rings, or
    // m when the top is a point.
    EXPECT_EQ(triangles_of_face(body, 0), c.r1 > 0 ? 2 * c.m : c.m);
    EXPECT_NEAR(prim::signed_volume(body.triangles), expected, 1e-12 * expected);
  }
}

TEST(Cone, InternalErrors) {
  const Vec3 o{0, 0, 0}, h{0, 0, 1};
  const struct {
    // Each lambda has its own type, so std::function lets them share one table. They capture o and
    // h by reference and run only in the loop below.
    std::function<void()> build;
    const char* message;
  } cases[] = {
      {[&] { prim::cone(o, h, 2, 1, 1, 1); }, "need >= 3 segments and >= 1 row"},
      {[&] { prim::cone(o, h, 3, 0, 1, 1); }, "need >= 3 segments and >= 1 row"},
      {[&] { prim::cone(o, h, 3, 1, 0, 1); }, "radii must be positive (top may be 0)"},
      {[&] { prim::cone(o, h, 3, 1, 1, -1); }, "radii must be positive (top may be 0)"},
      {[&] { prim::cone(o, h, 3, 1, std::nan(""), 1); }, "radii must be positive (top may be 0)"},
      {[&] { prim::cylinder(o, h, 3, 0, 1); }, "need >= 3 segments and >= 1 row"},
      {[&] { prim::cylinder(o, h, 3, 1, 0); }, "assertion failed: radius > 0.0"},
      {[&] { prim::revolved_body(o, h, 2, 1, 1); }, "need at least 3 segments"},
      {[&] { prim::revolved_body(o, h, 3, 1, -0.5); }, "radii must be positive (top may be 0)"},
      {[&] { prim::cylinder(o, {0, 0, 0}, 3, 1, 1); }, "axis must be nonzero"},
      {[&] { prim::icosphere(o, 1, 0); }, "assertion failed: radius > 0.0"},
      {[&] { prim::icosphere(o, 1, std::nan("")); }, "assertion failed: radius > 0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal_error_of(c.build), c.message);
}

TEST(Icosphere, LevelsProjectLast) {
  // Each level splits a triangle into four, so there are 20 · 4^level. On a closed triangulated
  // sphere Euler's formula gives F/2 + 2 corners: 80/2 + 2 = 42.
  const std::size_t triangles[] = {20, 80, 320}, corners[] = {12, 42, 162};
  const double t = 1.618033988749895;
  for (std::size_t level = 0; level < 3; ++level) {
    const FacetedSolid s = prim::icosphere({0, 0, 0}, level, 1.0);
    EXPECT_EQ(s.triangles.size(), triangles[level]);
    const auto set = distinct_corners(s);
    EXPECT_EQ(set.size(), corners[level]);
    for (const Vec3& p : set) EXPECT_NEAR(vec3::norm(p), 1.0, 1e-15);
    EXPECT_EQ(carrier_kinds(s), std::vector<K>{K::Sphere});
    EXPECT_EQ(s.carriers[0], (Carrier{Carrier::Sphere{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, 1.0}}));
    EXPECT_TRUE(s.face_loops.empty());
    EXPECT_TRUE(edges_pair_up(s));
    EXPECT_GT(prim::signed_volume(s.triangles), 0.0);
    // The first triangle is the corner triangle at base vertex 0.
    expect_near(s.triangles[0].v[0], unit({-1, t, 0}), 1e-15);
  }
  // Level 2 subdivides the flat icosahedron twice: the quarter point of base edge
  // 0-11 is a corner, projected once.
  const Vec3 p0{-1, t, 0}, p11{-t, 0, 1};
  // Interpolating on the flat edge and normalising once puts this point about 14.5° from p0.
  // Projecting after each level would halve the arc twice instead, giving a quarter of 63.4°,
  // about 15.9°, and the search below would find no match.
  const Vec3 quarter = unit(vec3::add(vec3::scale(p0, 0.75), vec3::scale(p11, 0.25)));
  const auto level2 = distinct_corners(prim::icosphere({0, 0, 0}, 2, 1.0));
  EXPECT_TRUE(std::any_of(level2.begin(), level2.end(), [&](const Vec3& p) { return vec3::norm(vec3::sub(p, quarter)) < 1e-15; }));
  // Off the origin and at another radius.
  const Vec3 c{3, -2, 1};
  for (const Vec3& p : distinct_corners(prim::icosphere(c, 2, 2.5)))
    EXPECT_NEAR(vec3::norm(vec3::sub(p, c)), 2.5, 1e-14);
}

namespace {

polygon::Loop unit_square() { return {{0, 0}, {1, 0}, {1, 1}, {0, 1}}; }

// The loop is taken by value, so the caller's copy keeps its order.
polygon::Loop reversed(polygon::Loop loop) {
  std::reverse(loop.begin(), loop.end());
  return loop;
}

}  // namespace

// Faces come as bottom (0), top (1), then one per side from 2 on. Each of the six is a square of
// two triangles, hence 12.
TEST(Extrude, UnitSquare) {
  const Vec3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, h{0, 0, 1};
  const FacetedSolid s = prim::extrude(unit_square(), {}, o, x, y, h);
  EXPECT_EQ(s.carriers.size(), 6u);
  EXPECT_EQ(s.triangles.size(), 12u);
  EXPECT_EQ(s.face_loops.size(), 6u);
  for (std::uint32_t f = 0; f < 6; ++f) EXPECT_EQ(triangles_of_face(s, f), 2u);
  EXPECT_EQ(s.carriers[0], (Carrier{Carrier::Plane{o, {0, 0, -1}}}));
  EXPECT_EQ(s.carriers[1], (Carrier{Carrier::Plane{h, {0, 0, 1}}}));
  // Sides in edge order: the edge (0,0)-(1,0) faces -y, then +x, +y, -x.
  const Vec3 side_normals[4] = {{0, -1, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(std::get<Carrier::Plane>(s.carriers[2 + k].value).normal, side_normals[k]);
  // Every triangle faces as its carrier.
  for (std::size_t i = 0; i < s.triangles.size(); ++i) {
    const Vec3 n = std::get<Carrier::Plane>(s.carriers[s.triangle_faces[i]].value).normal;
    EXPECT_GT(vec3::dot(triangle_normal(s.triangles[i]), n), 0.0) << i;
  }
  EXPECT_TRUE(edges_pair_up(s));
  EXPECT_DOUBLE_EQ(prim::signed_volume(s.triangles), 1.0);
  EXPECT_TRUE(s.points.empty());

  // Listed clockwise: the same solid; its sides start at the reversed loop's first vertex.
  const FacetedSolid cw = prim::extrude(polygon::Loop{{1, 0}, {0, 0}, {0, 1}, {1, 1}}, {}, o, x, y, h);
  EXPECT_EQ(cw.carriers.size(), 6u);
  EXPECT_DOUBLE_EQ(prim::signed_volume(cw.triangles), 1.0);
  EXPECT_TRUE(edges_pair_up(cw));
  // The clockwise input reversed is (1,1), (0,1), (0,0), (1,0). Its first edge runs from (1,1) to
  // (0,1), so face 2 starts there and faces +y.
  EXPECT_EQ(std::get<Carrier::Plane>(cw.carriers[2].value).origin, (Vec3{1, 1, 0}));
  EXPECT_EQ(std::get<Carrier::Plane>(cw.carriers[2].value).normal, (Vec3{0, 1, 0}));
}

TEST(Extrude, HoleSidesFaceIntoTheHole) {
  const polygon::Loop outer{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  // Given counter-clockwise: the builder turns it.
  const std::vector<polygon::Loop> holes{{{1, 1}, {3, 1}, {3, 3}, {1, 3}}};
  const FacetedSolid s = prim::extrude(outer, holes, {0, 0, 5}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0.5});
  // Two caps, four outer sides (faces 2 to 5) and four hole sides (faces 6 to 9).
  EXPECT_EQ(s.carriers.size(), 10u);
  ASSERT_EQ(s.face_loops[0].holes.size(), 1u);
  for (std::size_t k = 6; k < 10; ++k) {
    const auto& plane = std::get<Carrier::Plane>(s.carriers[k].value);
    // Towards the hole's centre.
    EXPECT_GT(vec3::dot(plane.normal, vec3::sub({2, 2, 5}, plane.origin)), 0.0) << k;
  }
  EXPECT_TRUE(edges_pair_up(s));
  // The cap area is 16 - 4 = 12, and the height is 0.5. Hole sides facing the wrong way would
  // change this sum.
  EXPECT_NEAR(prim::signed_volume(s.triangles), 12 * 0.5, 1e-12);
}

TEST(Extrude, InternalErrors) {
  // Here (u × v) · h is -1. In the next case h lies in the plane and the product is 0, which is
  // refused as well, since the prism would be flat.
  EXPECT_EQ(internal_error_of([] { prim::extrude(unit_square(), {}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}); }),
            "extrusion frame must be right-handed: (u x v) . h > 0");
  EXPECT_EQ(internal_error_of([] { prim::extrude(unit_square(), {}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}); }),
            "extrusion frame must be right-handed: (u x v) . h > 0");
  EXPECT_EQ(internal_error_of([] {
              prim::extrude(polygon::Loop{{0, 0}, {1, 0}, {2, 0}}, {}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
            }),
            "degenerate polygon ring");
  const std::vector<polygon::Loop> flat_hole{{{1, 1}, {2, 2}, {3, 3}}};
  EXPECT_EQ(internal_error_of([&] {
              prim::extrude(polygon::Loop{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, flat_hole, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
            }),
            "degenerate polygon ring");
}

TEST(PlanarSheet, OneFaceAlongUCrossV) {
  const std::vector<polygon::Loop> holes{{{1, 1}, {1, 2}, {2, 2}, {2, 1}}};
  const Vec3 o{0, 0, 1}, u{0, 1, 0}, v{0, 0, 1};
  const FacetedSolid s = FacetedSolid::planar_sheet(polygon::Loop{{0, 0}, {3, 0}, {3, 3}, {0, 3}}, holes, o, u, v);
  // The normal is u × v = y × z = x, so swapping u and v would flip the sheet.
  EXPECT_EQ(s.carriers, (std::vector<Carrier>{{Carrier::Plane{o, {1, 0, 0}}}}));
  ASSERT_EQ(s.face_loops.size(), 1u);
  EXPECT_EQ(s.face_loops[0].holes.size(), 1u);
  double area = 0;
  for (const Tri& t : s.triangles) {
    const Vec3 n = triangle_normal(t);
    EXPECT_GT(n[0], 0.0);
    // The normal's length is twice the triangle's area. The total must be 9 - 1 = 8, the square
    // less its hole.
    area += vec3::norm(n) / 2;
  }
  EXPECT_NEAR(area, 8.0, 1e-14);
  // Four corners of the outline and four of the hole, outline first, so points[0] is the outline's
  // (0, 0), which maps to o.
  EXPECT_EQ(s.points.size(), 8u);
  EXPECT_EQ(s.points[0], o);
  EXPECT_EQ(internal_error_of([&] {
              const std::vector<polygon::Loop> short_hole{{{1, 1}, {2, 1}}};
              FacetedSolid::planar_sheet(polygon::Loop{{0, 0}, {3, 0}, {3, 3}, {0, 3}}, short_hole, o, u, v);
            }),
            "hole loop needs at least 3 vertices");
}

TEST(PlanarSheet, CornersWhereTheOutlineTurnsOverTwentyDegrees) {
  // Lowering the middle vertex by 2 tan(5°) over a run of 2 tilts one edge by -5° and the next by
  // +5°, a turn of 10°. With 15° the turn is 30°, so the two cases lie on either side of the
  // limit. The L shape shows that its inward corner counts too.
  const double d10 = 2 * std::tan(5 * kPi / 180), d30 = 2 * std::tan(15 * kPi / 180);
  const struct {
    polygon::Loop outer;
    std::size_t corners;
  } cases[] = {
      {{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 6},  // L-shaped hexagon
      {{{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}, 4},          // a straight vertex mid-side
      {{{0, 0}, {2, -d10}, {4, 0}, {4, 4}, {0, 4}}, 4},       // a 10-degree turn
      {{{0, 0}, {2, -d30}, {4, 0}, {4, 4}, {0, 4}}, 5},       // a 30-degree turn
  };
  for (const auto& c : cases) {
    const FacetedSolid s = FacetedSolid::planar_sheet(c.outer, {}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    EXPECT_EQ(s.points.size(), c.corners);
  }
  // Loops keep their given orientation; push_face turns the stored loop to the triangles.
  const FacetedSolid cw = FacetedSolid::planar_sheet(reversed(unit_square()), {}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  // The reversed square starts at (0, 1), so the first point shows that the given order is kept,
  // while the stored loop below runs counter-clockwise like the triangles.
  EXPECT_EQ(cw.points.front(), (Vec3{0, 1, 0}));
  EXPECT_GT(vec3::newell_normal(cw.face_loops[0].outer)[2], 0.0);
}

TEST(Pipe, StraightPathAlongZ) {
  const Vec3 path[2] = {{0, 0, 0}, {0, 0, 1}};
  const FacetedSolid s = prim::pipe(path, 1.0, 4);
  // One path segment of m = 4 gives 2 · 4 side triangles, and each cap has 4.
  EXPECT_EQ(triangles_of_face(s, 0), 8u);
  EXPECT_EQ(triangles_of_face(s, 1), 4u);
  EXPECT_EQ(triangles_of_face(s, 2), 4u);
  EXPECT_EQ(carrier_kinds(s), (std::vector<K>{K::Tube, K::Plane, K::Plane}));
  const auto& tube = std::get<Carrier::Tube>(s.carriers[0].value);
  EXPECT_EQ(tube.radius, 1.0);
  EXPECT_EQ(tube.path->points, (std::vector<Vec3>{path[0], path[1]}));
  EXPECT_EQ(s.triangles[0].v[0], (Vec3{0, 1, 0}));
  // Caps face out: back along the path at the start, along it at the end.
  const auto& start = std::get<Carrier::Plane>(s.carriers[1].value);
  const auto& end = std::get<Carrier::Plane>(s.carriers[2].value);
  // Only the direction is checked, as a cap normal's length is not part of what this test fixes.
  EXPECT_LT(start.normal[2], 0.0);
  EXPECT_GT(end.normal[2], 0.0);
  expect_near(end.origin, path[1], 1e-16);
  EXPECT_TRUE(edges_pair_up(s));
  // The cross-section is the square inscribed in a circle of radius 1, with area 2, over a length
  // of 1.
  EXPECT_NEAR(prim::signed_volume(s.triangles), 2.0, 1e-15);
}

TEST(Pipe, FramesRotateMinimallyRoundCorners) {
  // Ring point j = m/4 lies along V; the frame turns about y at the corner.
  const Vec3 path[4] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
  const std::size_t m = 8;
  const FacetedSolid s = prim::pipe(path, 0.25, m);
  // Ring i point j: the first corner of side triangle 2 m i + 2 j (the last ring's
  // points close the last pair's second triangles).
  auto ring = [&](std::size_t i, std::size_t j) {
    // The last ring starts no segment, so it is read from the segment before it. With m = 8, ring
    // 3 point 2 is corner 2 of triangle 16 · 2 + 4 + 1 = 37, still within the 48 side triangles.
    return i + 1 < 4 ? s.triangles[2 * m * i + 2 * j].v[0] : s.triangles[2 * m * (i - 1) + 2 * j + 1].v[2];
  };
  auto v_of = [&](std::size_t i) { return unit(vec3::sub(ring(i, m / 4), path[i])); };
  // Rounding can push the dot product of two unit vectors just past 1, where acos returns NaN,
  // hence the clamp.
  auto angle = [](const Vec3& a, const Vec3& b) { return std::acos(std::clamp(vec3::dot(a, b), -1.0, 1.0)); };
  const Vec3 v0 = v_of(0), v1 = v_of(1), v2 = v_of(2);
  // Ring 0 is perpendicular to z, ring 1 to the bisector and ring 2 to x, so the right-angled
  // corner is taken in two turns of 45°.
  EXPECT_NEAR(angle(v0, v1), kPi / 4, 1e-12);
  EXPECT_NEAR(angle(v1, v2), kPi / 4, 1e-12);
  // The middle ring is a circle perpendicular to the bisector (not a mitre).
  const Vec3 bisector = unit({1, 0, 1});
  for (std::size_t j = 0; j < m; ++j) {
    const Vec3 d = vec3::sub(ring(1, j), path[1]);
    EXPECT_NEAR(vec3::dot(d, bisector), 0.0, 1e-15);
    // A mitred ring would stretch to 0.25 / cos 45°, about 0.354, in the plane of the bend. Here
    // the radius stays the same all round.
    EXPECT_NEAR(vec3::norm(d), 0.25, 1e-15);
  }
  EXPECT_TRUE(edges_pair_up(s));
  // A straight run keeps the frame: ring 3 is ring 2 moved along x.
  for (std::size_t j = 0; j < m; ++j) expect_near(vec3::sub(ring(3, j), ring(2, j)), {1, 0, 0}, 1e-15);
}
TEST(Pipe, PathTexts) {
  // Repeated points are refused at the start and in mid-path, as a zero-length segment has no
  // direction. In the last row the two directions are opposite and cancel, leaving no bisector for
  // the middle ring.
  const struct {
    std::vector<Vec3> path;
    double r;
    std::size_t m;
    const char* message;
  } cases[] = {
      {{{0, 0, 0}}, 1, 4, "pipe path needs at least 2 points"},
      {{{0, 0, 0}, {0, 0, 1}}, 0, 4, "assertion failed: radius > 0.0 && segments >= 3"},
      {{{0, 0, 0}, {0, 0, 1}}, 1, 2, "assertion failed: radius > 0.0 && segments >= 3"},
      {{{0, 0, 1}, {0, 0, 1}}, 1, 4, "pipe path points must be distinct"},
      {{{0, 0, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 2}}, 1, 4, "pipe path points must be distinct"},
      {{{0, 0, 0}, {0, 0, 1}, {0, 0, 0}}, 1, 4, "pipe path doubles back on itself"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal_error_of([&] { prim::pipe(c.path, c.r, c.m); }), c.message);
}
