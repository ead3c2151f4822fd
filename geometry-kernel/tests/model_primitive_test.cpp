// The primitive builder: size-derived counts, every kind's faces and carriers, the
// messages of bad specifications (never an internal error), the face roles, and every
// kind checked by trimesh and against the closed-form volumes of boxes, wedges and prisms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/model/airfoil.hpp"
#include "geometry-kernel/model/primitive.hpp"
#include "geometry-kernel/model/revolved_solid.hpp"
#include "geometry-kernel/tests/prim_test_support.hpp"
#include "geometry-kernel/tests/trimesh_check.hpp"

using namespace tessark;
using namespace tessark::testing;
using P = PrimitiveSpec;
using K = CarrierKind;

namespace {

constexpr double kPrimitivePi = std::numbers::pi;
constexpr double kPrimitiveNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A failed build is recorded as a non-fatal failure, since ASSERT macros cannot be used in a
// function that returns a value. The caller then gets an empty solid, so indexing into the result
// is only valid when the build succeeded.
FacetedSolid built(const PrimitiveSpec& spec, std::optional<double> maxh = {}) {
  PrimitiveResult out = build_primitive(spec, maxh);
  EXPECT_TRUE(out.ok()) << out.error();
  return out.ok() ? std::move(out).value() : FacetedSolid{};
}

// The message of a refused spec; a refusal must come back as a message, never as an
// internal error.
std::string refusal(const PrimitiveSpec& spec, std::optional<double> maxh = {}) {
  // Stays in place when the spec is accepted, so the comparison with the expected message fails
  // with a readable text.
  std::string message = "(built)";
  const std::string stop = internal_error_of([&] {
    PrimitiveResult out = build_primitive(spec, maxh);
    if (!out.ok()) message = out.error();
  });
  EXPECT_EQ(stop, "") << "internal error instead of a message";
  return message;
}

// A tolerance of 0.0 demands exact equality in each component, which several tests use on purpose.
void expect_near(const Vec3& a, const Vec3& b, double tol) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << k;
}

// The leading nullopt is the row count, left to be derived; it matters once with_rows is switched
// on.
P::Cylinder cylinder(double radius, double height, const Vec3& axis = {0, 0, 1}) {
  return {std::nullopt, radius, height, {0, 0, 0}, axis, 24, false};
}
P::Cone cone(double r1, double r2, const Vec3& axis = {0, 0, 1}) {
  return {std::nullopt, r1, r2, 1.0, {0, 0, 0}, axis, 24, false};
}
// n counts the rings around the axis and m the points on each ring, giving 2·n·m triangles.
P::Torus torus(double big, double small, std::uint64_t n = 32, std::uint64_t m = 16,
               const Vec3& axis = {0, 0, 1}) {
  return {big, small, {0, 0, 0}, axis, n, m};
}
// The length 2.0 is measured along the axis, so a slanted axis gives a smaller height in z. n sets
// the section points per side and k the segments of the faceted outline.
P::Airfoil airfoil(const Vec3& axis = {0, 0, 1}, std::uint64_t n = 8, std::uint64_t k = 16, double chord = 1.0) {
  return {chord, 2.0, {0, 0, 0}, axis, n, k};
}
// Radius 1, a rise of 0.5 per turn and a wire radius of 0.1, with 6 segments around the wire.
P::Helix helix(double turns, std::uint64_t per_turn) { return {1.0, 0.5, turns, 0.1, {0, 0, 0}, per_turn, 6}; }

std::vector<ProfileEdgeSpec> lines(std::size_t n) { return std::vector<ProfileEdgeSpec>(n, {ProfileEdgeSpec::Line{}}); }
P::Revolve revolve(double angle_deg, std::vector<Point2> points = {{1, 0}, {2, 0}, {2, 1}, {1, 1}}) {
  // The size is read before the move: list elements are evaluated left to right, so asking for it
  // after std::move(points) would see the emptied vector.
  const std::size_t n = points.size();
  return {std::move(points), lines(n), {0, 0, 0}, {0, 0, 1}, angle_deg, 0};
}

// Starts at (r, 0) and runs counter-clockwise without repeating the first point.
std::vector<Point2> regular_polygon(std::size_t m, double r) {
  std::vector<Point2> out;
  for (std::size_t i = 0; i < m; ++i) {
    const double a = 2.0 * kPrimitivePi * static_cast<double>(i) / static_cast<double>(m);
    out.push_back({r * std::cos(a), r * std::sin(a)});
  }
  return out;
}
// The regular m-gon of circumradius r swept by h.
double prism_volume(std::size_t m, double r, double h) {
  // Sums m triangles of area r²·sin(2π/m)/2. For m = 4 and r = 1 that is 2, the area of a square
  // with diagonal 2.
  return static_cast<double>(m) / 2.0 * r * r * std::sin(2.0 * kPrimitivePi / static_cast<double>(m)) * h;
}

std::vector<Vec3> square_ring(double z, bool clockwise = false) {
  std::vector<Vec3> ring{{0, 0, z}, {1, 0, z}, {1, 1, z}, {0, 1, z}};
  // Exchanging corners 1 and 3 reverses the direction while the ring still starts at the origin
  // corner.
  if (clockwise) std::swap(ring[1], ring[3]);
  return ring;
}

}  // namespace

TEST(PrimitiveCounts, SphereLevelBySegments) {
  // The pairs sit on either side of each step: 24, 48, 96 and 192 segments each raise the level by
  // one, and beyond 192 it stays at 6.
  const struct {
    std::uint64_t n, level;
  } cases[] = {{23, 2}, {24, 3}, {47, 3}, {48, 4}, {95, 4}, {96, 5}, {191, 5}, {192, 6}, {1'000'000'000, 6}};
  for (const auto& c : cases) EXPECT_EQ(sphere_level(c.n), c.level) << c.n;
  // ⌈3π·1/0.01⌉ = ⌈942.48⌉ = 943, which overrides the 24 segments given.
  EXPECT_EQ(sphere_segments(1.0, 0.01, 24), 943u);
  // A size that is zero, negative, infinite or NaN is ignored, and the given segment count stands.
  for (double maxh : {0.0, -1.0, kInf, kPrimitiveNaN}) EXPECT_EQ(sphere_segments(1.0, maxh, 24), 24u) << maxh;
  // Without a size, 0 segments are raised to 23, which is level 2 and explains the 20·16 triangles
  // of the second sphere below.
  EXPECT_EQ(sphere_segments(1.0, std::nullopt, 0), 23u);
  // A size so small that ⌈3πr/maxh⌉ overflows still gives the finest level.
  EXPECT_EQ(sphere_level(sphere_segments(1.0, 1e-310, 24)), 6u);
  // Level L has 20·4^L triangles.
  EXPECT_EQ(built(P{P::Sphere{1.0, {0, 0, 0}, 24}}, 0.01).triangles.size(), 20u * 4096u);
  EXPECT_EQ(built(P{P::Sphere{1.0, {0, 0, 0}, 0}}).triangles.size(), 20u * 16u);
  EXPECT_EQ(built(P{P::Sphere{1.0, {0, 0, 0}, 24}}).triangles.size(), 20u * 64u);
  // An explicit level bypasses the segment rule, so the plain 20-triangle icosahedron is reachable
  // here although segments never give less than level 2 in these cases.
  EXPECT_EQ(built(P{P::SphereLevel{1.0, {0, 0, 0}, 0}}).triangles.size(), 20u);
}

TEST(PrimitiveCounts, CylinderRowsFollowTheSegmentWidth) {
  // The row height aims at the segment width 2π·1/24 ≈ 0.2618, and 10 / 0.2618 ≈ 38.2 rounds to
  // 38.
  EXPECT_EQ(side_rows(1.0, 10.0, 24), 38u);
  EXPECT_EQ(side_rows(0.0, 10.0, 24), 1u);    // no width: one row
  EXPECT_EQ(side_rows(1.0, -10.0, 24), 1u);   // a negative quotient counts as 0
  EXPECT_EQ(side_rows(1.0, kPrimitiveNaN, 24), 1u);
  // 2.5 rows round to 2, 3.5 to 4 (ties to even).
  EXPECT_EQ(side_rows(1.0, 2.5 * 2.0 * kPrimitivePi / 8.0, 8), 2u);
  EXPECT_EQ(side_rows(1.0, 3.5 * 2.0 * kPrimitivePi / 8.0, 8), 4u);
  P::Cylinder rows = cylinder(1.0, 10.0);
  // With the flag set and no count given, the builder derives the rows as side_rows does.
  rows.with_rows = true;
  // 38 rows of 24 quads, two fans of 24.
  EXPECT_EQ(built(P{rows}).triangles.size(), 2u * 24u * 38u + 48u);
  // An explicit count replaces the derived 38.
  rows.rows = 5;
  EXPECT_EQ(built(P{rows}).triangles.size(), 2u * 24u * 5u + 48u);
  // Without rows: one row whatever the height.
  EXPECT_EQ(built(P{cylinder(1.0, 100.0)}).triangles.size(), 96u);
}

TEST(PrimitiveAxis, ZeroAndUnderflowingAxesAreRefused) {
  // 1e-200 is nonzero, but its square underflows to 0, so it has no usable length and must be
  // refused like the zero vector.
  for (const Vec3& axis : {Vec3{0, 0, 0}, Vec3{0, 0, 1e-200}}) {
    EXPECT_EQ(refusal(P{cylinder(1, 1, axis)}), "axis must be nonzero");
    EXPECT_EQ(refusal(P{cone(1, 0.5, axis)}), "axis must be nonzero");
    EXPECT_EQ(refusal(P{torus(2, 1, 8, 8, axis)}), "axis must be nonzero");
    EXPECT_EQ(refusal(P{airfoil(axis)}), "axis must be nonzero");
  }
  // A NaN component gets its own message and is not reported as a zero axis.
  EXPECT_EQ(refusal(P{cylinder(1, 1, {kPrimitiveNaN, 0, 1})}), "axis must be finite");
  // A tiny axis is normalised: the top lies at height 3 along +z.
  const FacetedSolid tiny = built(P{cylinder(1, 3, {0, 0, 1e-150})});
  // Carrier 1 is the top, following the side, top, bottom order of the face roles.
  const auto top = Carrier{tiny.carriers[1]}.as_plane();
  ASSERT_TRUE(top);
  expect_near(top->origin, {0, 0, 3}, 0.0);
  // So is a huge one, whose squared length overflows.
  const FacetedSolid huge = built(P{cylinder(1, 3, {0, 1e200, 0})});
  // The direction must survive a squared length of 1e400, which is beyond the range of double; the
  // top still lands exactly at height 3 along +y.
  expect_near(Carrier{huge.carriers[1]}.as_plane()->origin, {0, 3, 0}, 0.0);
}

TEST(PrimitiveHelix, PathPointsAndEnd) {
  const auto path = helix_path(helix(2.5, 24));
  ASSERT_TRUE(path.ok());
  // 2.5 turns of 24 points make 60 steps, and both ends are included.
  ASSERT_EQ(path->size(), 61u);
  expect_near(path->front(), {1, 0, 0}, 0.0);
  // The end angle is 2.5·2π = 5π, so the path stops opposite its start, near (-1, 0, 1.25).
  expect_near(path->back(), {std::cos(5 * kPrimitivePi), std::sin(5 * kPrimitivePi), 2.5 * 0.5}, 1e-15);
  EXPECT_EQ(path->back()[2], 1.25);
  // Quarter turns counter-clockwise seen from +z.
  expect_near((*path)[6], {0, 1, 0.125}, 1e-15);
  // 0.01 turns at 8 points per turn is less than one step, yet the path keeps at least two steps
  // and so three points.
  EXPECT_EQ(helix_path(helix(0.01, 8))->size(), 3u);
  // The solid is the wire along that path.
  const FacetedSolid wire = built(P{helix(2.5, 24)});
  // The carrier holds the path points themselves, compared exactly, so no precision is lost
  // between the path and the wire.
  const auto& tube = std::get<Carrier::Tube>(wire.carriers[0].value);
  EXPECT_EQ(tube.path->points, *path);
  EXPECT_EQ(tube.radius, 0.1);
}

TEST(PrimitiveBox, FacesInRoleOrder) {
  const FacetedSolid box = built(P{P::Box{{1, 1, 1}, {0, 0, 0}}});
  ASSERT_EQ(box.triangles.size(), 12u);
  ASSERT_EQ(box.face_loops.size(), 6u);
  // Seen from above these corners run clockwise, which makes the bottom face look down. The loop
  // below keeps the same direction.
  EXPECT_EQ(box.triangles[0].v, (std::array<Vec3, 3>{Vec3{0, 0, 0}, Vec3{0, 1, 0}, Vec3{1, 1, 0}}));
  EXPECT_EQ(box.face_loops[0].outer, (std::vector<Vec3>{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}));
  // The order -z, +z, -y, +y, -x, +x is a contract: face role names are assigned by this index, so
  // reordering the faces would misname them.
  const Vec3 normals[6] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
  // Face f owns the consecutive triangles 2f and 2f + 1.
  for (std::uint32_t f = 0; f < 6; ++f) {
    EXPECT_EQ(box.carriers[f].as_plane()->normal, normals[f]) << f;
    EXPECT_EQ(box.triangle_faces[2 * f], f);
    EXPECT_EQ(box.triangle_faces[2 * f + 1], f);
    // Both triangles face along the face's normal.
    for (int t = 0; t < 2; ++t) EXPECT_GT(vec3::dot(triangle_normal(box.triangles[2 * f + t]), normals[f]), 0.0);
  }
}

TEST(PrimitiveWedge, ProfileAndVolume) {
  // The trapezoid in x and z has area (1 + 0.5)/2·1 = 0.75, and the depth in y is 1.
  EXPECT_DOUBLE_EQ(prim::signed_volume(built(P{P::Wedge{{1, 1, 1}, {0, 0, 0}, 0.5}}).triangles), 0.75);
  // top_x 0: a triangular prism of 3 + 2 faces; top_x = dx: a rectangle prism of 4 + 2.
  const FacetedSolid pointed = built(P{P::Wedge{{2, 1, 1}, {0, 0, 0}, 0.0}});
  // With top_x 0 the top edge shrinks to a point, and its face must vanish instead of remaining
  // with no area.
  EXPECT_EQ(pointed.carriers.size(), 5u);
  EXPECT_DOUBLE_EQ(prim::signed_volume(pointed.triangles), 1.0);
  const FacetedSolid block = built(P{P::Wedge{{2, 1, 1}, {0, 0, 0}, 2.0}});
  EXPECT_EQ(block.carriers.size(), 6u);
  EXPECT_DOUBLE_EQ(prim::signed_volume(block.triangles), 2.0);
  // The vertical face x = c.x and the slope from (c.x + dx, c.z) to (c.x + top_x, c.z + dz).
  for (const Vec3& p : distinct_corners(built(P{P::Wedge{{2, 3, 4}, {1, 1, 1}, 0.5}}))) {
    EXPECT_GE(p[0], 1.0);
    // The upper limit falls by 2 - 0.5 = 1.5 over the height 4: x may reach 3 at z = 1 and 1.5 at
    // z = 5. The 1e-15 allows for rounding in this formula.
    EXPECT_LE(p[0], 1.0 + 2.0 - 1.5 * (p[2] - 1.0) / 4.0 + 1e-15);
    EXPECT_TRUE(p[1] == 1.0 || p[1] == 4.0);
  }
}

TEST(PrimitiveTorus, GridAndCarrier) {
  // The smallest grid allowed. Its 18 triangles use just 9 distinct corners, so both seams close
  // on exactly equal points.
  const FacetedSolid small = built(P{torus(2, 1, 3, 3)});
  EXPECT_EQ(small.triangles.size(), 18u);
  EXPECT_EQ(distinct_corners(small).size(), 9u);
  EXPECT_EQ(carrier_kinds(small), std::vector<K>{K::Torus});
  EXPECT_EQ(triangles_of_face(small, 0), 18u);

  // The axis has length 5, and the stored carrier axis below must be the unit vector.
  const FacetedSolid t = built(P{torus(2, 1, 5, 4, {0, 0, 5})});
  // Expected points are expressed in the library's own frame, so the test does not fix by hand
  // where angle zero lies.
  const auto [u, v] = prim::frame_from_axis({0, 0, 1});
  // The first corner is on the outer equator, at distance 2 + 1 = 3 from the axis.
  expect_near(t.triangles[0].v[0], vec3::scale(u, 3.0), 0.0);
  // Ring i = 1, point j = 1 (second triangle of the cell (1, 0) starts at (1, 0); its
  // last corner is (1, 1)): 2·W(θ₁) + ẑ.
  const double theta = 2.0 * kPrimitivePi / 5.0;
  const Vec3 w = vec3::add(vec3::scale(u, std::cos(theta)), vec3::scale(v, std::sin(theta)));
  // Each ring has 4 cells of two triangles, so cell (1, 0) starts at triangle 8 and its second
  // triangle is 9. Point 1 of 4 is a quarter turn around the tube: distance 2 from the axis and
  // height 1.
  expect_near(t.triangles[2 * 4 + 1].v[2], vec3::add(vec3::scale(w, 2.0), {0, 0, 1}), 1e-15);
  const auto& carrier = std::get<Carrier::Torus>(t.carriers[0].value);
  EXPECT_EQ(carrier.axis, (Vec3{0, 0, 1}));
  EXPECT_EQ(carrier.reference, (Vec3{0, 1, 0}));  // ẑ × x̂
  EXPECT_EQ(std::get<Carrier::Torus>(built(P{torus(2, 1, 3, 3, {1, 0, 0})}).carriers[0].value).reference,
            (Vec3{0, 0, 1}));  // x̂ × ŷ
  EXPECT_EQ(built(P{torus(2, 1)}).triangles.size(), 1024u);
}

TEST(PrimitiveAirfoil, Naca0012Section) {
  // Published NACA 0012: 12 % thick at 30 % chord, 0.126 % half-thickness at the
  // trailing edge.
  double peak = 0.0, at = 0.0;
  // A dense scan finds the maximum without relying on a formula for it. The chord of 2 also checks
  // that thickness scales with the chord while t stays a fraction of it.
  for (int i = 0; i <= 100000; ++i) {
    const double t = i / 100000.0;
    const double y = naca0012_half_thickness(2.0, t);
    if (y > peak) peak = y, at = t;
  }
  EXPECT_NEAR(peak, 0.06 * 2.0, 2e-4);
  EXPECT_NEAR(at, 0.3, 0.01);
  EXPECT_NEAR(naca0012_half_thickness(2.0, 1.0), 0.00126 * 2.0, 1e-15);

  // 4 points per side give 2·4 + 1 = 9 points. They run from the trailing edge along the upper
  // side to the leading edge at index 4, then back along the lower side.
  const std::vector<Point2> s = naca0012_section(1.0, 4);
  ASSERT_EQ(s.size(), 9u);
  // Cosine spacing, t = (1 + cos(πi/4))/2, packs points towards both ends: i = 1 gives (1 +
  // 0.7071)/2 ≈ 0.8536.
  const double ts[9] = {1.0, 0.8535533905932737, 0.5, 0.14644660940672627, 0.0, 0.14644660940672627, 0.5,
                        0.8535533905932737, 1.0};
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(s[i][0], ts[i], 1e-15) << i;
    // The sign at index 4 does not matter because the thickness at the leading edge is 0.
    EXPECT_NEAR(s[i][1], (i < 4 ? 1 : -1) * naca0012_half_thickness(1.0, ts[i]), 1e-15) << i;
  }
  EXPECT_EQ(s[4][1], 0.0);
}

TEST(PrimitiveAirfoil, FacesAndTrailingEdge) {
  // With 2 segments the outline has three corners: one triangle per cap and three quads around it
  // make 2 + 6 = 8 triangles.
  const FacetedSolid two = built(P{airfoil({0, 0, 1}, 4, 2)});
  EXPECT_EQ(two.triangles.size(), 8u);
  EXPECT_EQ(carrier_kinds(two), (std::vector<K>{K::Plane, K::Plane, K::Extrusion, K::Plane}));

  // The axis leans in x, but the caps stay parallel to the section plane: the solid is sheared,
  // not rotated, so both cap normals remain exactly along z.
  const FacetedSolid wing = built(P{airfoil({0.3, 0, 1})});
  EXPECT_EQ(wing.carriers[0].as_plane()->normal, (Vec3{0, 0, -1}));
  EXPECT_EQ(wing.carriers[1].as_plane()->normal, (Vec3{0, 0, 1}));
  // The side's profile is the spline through the section points.
  const auto& side = std::get<Carrier::Extrusion>(wing.carriers[2].value);
  // A spline's parameter range begins at knots[degree], so this evaluates its first point, the
  // upper trailing edge at (1, 0.00126).
  const Point2 start = side.profile->eval(side.profile->knots[side.profile->degree]);
  EXPECT_NEAR(start[0], 1.0, 1e-12);
  EXPECT_NEAR(start[1], 0.00126, 1e-12);
  // Every skin corner lies on the extruded spline: tip corners are root corners + h.
  const Vec3 h = vec3::scale(vec3::direction({0.3, 0, 1}), 2.0);
  for (std::size_t i = 0; i < wing.triangles.size(); ++i)
    if (wing.triangle_faces[i] == 1) { for (const Vec3& p : wing.triangles[i].v) EXPECT_NEAR(p[2], h[2], 1e-12); }
  // Volume: the sampled section's area times the height of the span.
  double area = 0.0;
  // The length of triangle_normal is twice the triangle's area. On face 1 it points along +z, so
  // half its z component is the area.
  for (std::size_t i = 0; i < wing.triangles.size(); ++i)
    if (wing.triangle_faces[i] == 1) area += triangle_normal(wing.triangles[i])[2] / 2.0;
  // Shearing keeps the volume, so the perpendicular height h[2] counts here and not the slanted
  // length 2.
  EXPECT_NEAR(prim::signed_volume(wing.triangles), area * h[2], 1e-14);
  // The loose tolerance leaves room for the difference between a 16-segment outline and the smooth
  // section.
  EXPECT_NEAR(area, 0.0822, 0.003);  // NACA 0012 section area ≈ 0.0822 c² (0.685·t·c)

  // Below a chord of about 4e-10 the trailing-edge gap is under 1e-12: no face 3.
  EXPECT_EQ(built(P{airfoil({0, 0, 1}, 8, 16, 1e-10)}).carriers.size(), 3u);
  // The gap is 2·0.00126·chord: about 2.5e-13 for a chord of 1e-10 and 2.5e-12 for 1e-9, one on
  // each side of the limit.
  EXPECT_EQ(built(P{airfoil({0, 0, 1}, 8, 16, 1e-9)}).carriers.size(), 4u);
}

TEST(PrimitiveLoft, SquaresAndOrientation) {
  const FacetedSolid up = built(P{P::Loft{square_ring(0), square_ring(1)}});
  // Each cap is a fan of 4 triangles around the ring's centre and the sides are 4 quads: 8 + 8 =
  // 16.
  EXPECT_EQ(up.triangles.size(), 16u);
  EXPECT_DOUBLE_EQ(prim::signed_volume(up.triangles), 1.0);
  // The fan starts at the ring's centre (0.5, 0.5, 0) and runs against the ring's direction, so
  // the bottom cap faces down.
  EXPECT_EQ(up.triangles[0].v, (std::array<Vec3, 3>{Vec3{0.5, 0.5, 0}, Vec3{1, 0, 0}, Vec3{0, 0, 0}}));
  EXPECT_EQ(carrier_kinds(up), (std::vector<K>{K::Plane, K::Plane, K::Facets}));
  EXPECT_LT(up.carriers[0].as_plane()->normal[2], 0.0);
  EXPECT_GT(up.carriers[1].as_plane()->normal[2], 0.0);
  // The first ring clockwise: every triangle turned, the cap carriers as fitted.
  const FacetedSolid turned = built(P{P::Loft{square_ring(0, true), square_ring(1, true)}});
  EXPECT_DOUBLE_EQ(prim::signed_volume(turned.triangles), 1.0);
  EXPECT_GT(turned.carriers[0].as_plane()->normal[2], 0.0);
  // A non-planar ring is carried by its facets.
  std::vector<Vec3> bent = square_ring(0);
  // Lifting one corner by 0.3 takes the four points out of a common plane.
  bent[2][2] = 0.3;
  EXPECT_EQ(built(P{P::Loft{bent, square_ring(1)}}).carriers[0].kind(), K::Facets);
}

TEST(PrimitiveRevolve, AnglesAndSteps) {
  EXPECT_EQ(refusal(P{revolve(720)}), "revolve: revolve angle 12.566370614359172 is not in (0, 2 pi]");
  // The upper limit has no slack: an excess of 1e-7 degrees is already refused.
  EXPECT_EQ(refusal(P{revolve(360.0000001)}), "revolve: revolve angle 6.283185308924916 is not in (0, 2 pi]");
  EXPECT_EQ(refusal(P{revolve(0)}), "revolve: revolve angle 0 is not in (0, 2 pi]");
  EXPECT_EQ(refusal(P{revolve(kPrimitiveNaN)}), "revolve: revolve angle NaN is not in (0, 2 pi]");
  // Decides whether the solid closes on itself or gets two caps, so 359.9999 degrees still counts
  // as a part turn.
  EXPECT_TRUE(revolve_full_turn(360));
  EXPECT_FALSE(revolve_full_turn(359.9999));

  // A part turn lists both ends, so 7 angles are 6 steps. A full turn leaves out the closing
  // angle, which would repeat the first, so its 23 angles are 23 steps.
  const auto quarter = revolve_angles(revolve_angle(90), 1.0, std::nullopt, 0);
  ASSERT_EQ(quarter->size(), 7u);
  // The last angle must equal the requested one exactly, not a sum of rounded steps.
  EXPECT_EQ(quarter->back(), kPrimitivePi / 2);
  // However small the angle, one step remains, bounded by two angles.
  EXPECT_EQ(revolve_angles(revolve_angle(0.001), 1.0, std::nullopt, 0)->size(), 2u);
  // The size rule matches the sphere's: ⌈3π·2/0.1⌉ = ⌈188.5⌉ = 189.
  EXPECT_EQ(revolve_angles(2 * kPrimitivePi, 2.0, 0.1, 0)->size(), 189u);
  EXPECT_EQ(revolve_angles(2 * kPrimitivePi, 1.0, std::nullopt, 0)->size(), 23u);
  // At so small a radius the size rule asks for a single step, and the minimum of 23 takes over.
  // The requested count of 2 below is raised in the same way, while 40 is kept.
  EXPECT_EQ(revolve_angles(2 * kPrimitivePi, 1e-9, 0.1, 0)->size(), 23u);
  EXPECT_EQ(revolve_angles(2 * kPrimitivePi, 1.0, std::nullopt, 2)->size(), 23u);
  EXPECT_EQ(revolve_angles(2 * kPrimitivePi, 1.0, std::nullopt, 40)->size(), 40u);

  // A full turn of the unit ring profile: 23 columns of 4 edges, two triangles a quad.
  const FacetedSolid ring = built(P{revolve(360)});
  // One face per profile edge and no caps, as the turn is full.
  EXPECT_EQ(ring.carriers.size(), 4u);
  EXPECT_EQ(ring.triangles.size(), 23u * 4u * 2u);
  // A quarter turn adds the two caps.
  EXPECT_EQ(built(P{revolve(90)}).carriers.size(), 6u);
}

TEST(PrimitiveRevolve, ProfileChecksInOrder) {
  // Some cases break two rules at once to pin the order: the 720 degree profile also has a
  // negative radius, and the radius message must win. In the last case segments count per full
  // turn, so a quarter of 100,000,000 is 25,000,000 steps, which is over the limit.
  const struct {
    P::Revolve spec;
    std::string message;
  } cases[] = {
      {revolve(90, {{1, 0}}), "a revolve profile needs at least 2 vertices, one edge each"},
      {revolve(720, {{-1, 0}, {2, 0}, {2, 1}}), "a revolve profile must stay in r >= 0"},  // r first
      {revolve(90, {{kPrimitiveNaN, 0}, {2, 0}, {2, 1}}), "a revolve profile must stay in r >= 0"},
      {revolve(90, {{0, kInf}, {2, 0}, {2, 1}}), "a revolve profile must stay in r >= 0"},
      {revolve(90, {{1, 0}, {kInf, 0}, {2, 1}}), "a revolve profile radius inf is not finite"},
      {[] {
         P::Revolve r = revolve(90);
         r.axis = {0, 0, 0};
         return r;
       }(),
       "revolve axis must be nonzero"},
      {revolve(90, {{1, 0}, {1, 0}, {2, 1}}), "profile edge 0 has no length"},
      {[] {
         P::Revolve r = revolve(90);
         r.segments = 100'000'000;
         return r;
       }(),
       "too many revolve steps: 25000000 (at most 1000000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(P{c.spec}), "revolve: " + c.message);
  P::Revolve short_edges = revolve(90);
  // Four vertices with three edges: the count mismatch shares its message with the profile that is
  // too short.
  short_edges.edges.pop_back();
  EXPECT_EQ(refusal(P{short_edges}), "revolve: a revolve profile needs at least 2 vertices, one edge each");
}

// Values a user passes from Python unchecked come back as the builders' texts.
TEST(PrimitiveRefusals, MessagesNotInternalErrors) {
  // The path climbs to z = 1 and then returns along the same line to 0.5, so the second segment is
  // exactly opposite to the first.
  const std::vector<Vec3> doubled_back{{0, 0, 0}, {0, 0, 1}, {0, 0, 0.5}};
  // Several inputs look harmless. The box at 1e20 loses its extent because 1e20 + 1 rounds back to
  // 1e20. An infinite number of turns saturates to the largest 64-bit count, 2^64 - 1. The
  // cylinder of radius 1e-6 would need 1/(2π·1e-6/24) ≈ 3819719 rows. The four-point polygon
  // crosses itself at (1.8, 1.2) yet has a signed area of 1.5, so an area test alone would accept
  // it.
  const struct {
    PrimitiveSpec spec;
    std::string message;
  } cases[] = {
      {P{P::Box{{1, -1, 1}, {0, 0, 0}}}, "box must have positive extent"},
      {P{P::Box{{1, 0, 1}, {0, 0, 0}}}, "box must have positive extent"},
      {P{P::Box{{1, kPrimitiveNaN, 1}, {0, 0, 0}}}, "box must have positive extent"},
      {P{P::Box{{1, 1, 1}, {1e20, 0, 0}}}, "box must have positive extent"},
      {P{P::Box{{1, kInf, 1}, {0, 0, 0}}}, "box must be finite"},
      {P{P::Wedge{{1, 0, 1}, {0, 0, 0}, 0.5}}, "wedge must have positive extent"},
      {P{P::Wedge{{1, 1, 1}, {0, 0, 0}, -1e-300}}, "top_x must lie in [0, dx]"},
      {P{P::Wedge{{1, 1, 1}, {0, 0, 0}, 1.5}}, "top_x must lie in [0, dx]"},
      {P{P::Wedge{{1, 1, 1}, {0, 0, 0}, kPrimitiveNaN}}, "top_x must lie in [0, dx]"},
      {P{torus(1, 2)}, "torus needs 0 < minor_radius < major_radius"},
      {P{torus(1, 1)}, "torus needs 0 < minor_radius < major_radius"},
      {P{torus(2, 0)}, "torus needs 0 < minor_radius < major_radius"},
      {P{torus(2, -1)}, "torus needs 0 < minor_radius < major_radius"},
      {P{torus(2, kPrimitiveNaN)}, "torus needs 0 < minor_radius < major_radius"},
      {P{torus(2, 1, 2, 16)}, "torus needs >= 3 segments per ring"},
      {P{torus(2, 1, 3000, 3000)}, "a torus of 18000000 triangles is over the limit of 10000000 triangles"},
      {P{helix(0, 24)}, "assertion failed: turns > 0.0 && points_per_turn >= 8"},
      {P{helix(-1, 24)}, "assertion failed: turns > 0.0 && points_per_turn >= 8"},
      {P{helix(2, 7)}, "assertion failed: turns > 0.0 && points_per_turn >= 8"},
      {P{helix(1e7, 24)}, "too many helix path points: 240000000 (at most 1000000)"},
      {P{helix(kInf, 24)}, "too many helix path points: 18446744073709551615 (at most 1000000)"},
      {P{P::Pipe{doubled_back, 0.1, 8}}, "pipe path doubles back on itself"},
      {P{P::Pipe{{{0, 0, 0}, {0, 0, 0}}, 0.1, 8}}, "pipe path points must be distinct"},
      {P{P::Pipe{{{0, 0, 0}, {0, 0, 1}}, 0.0, 8}}, "assertion failed: radius > 0.0 && segments >= 3"},
      {P{P::Pipe{{{0, 0, 0}, {0, 0, 1}}, 0.1, 2}}, "assertion failed: radius > 0.0 && segments >= 3"},
      {P{P::Pipe{{{0, 0, 0}}, 0.1, 8}}, "pipe path needs at least 2 points"},
      {P{P::SphereLevel{1, {0, 0, 0}, 9}}, "sphere level 9 is above 8"},
      {P{P::Sphere{-1, {0, 0, 0}, 24}}, "assertion failed: radius > 0.0"},
      {P{P::Sphere{kInf, {0, 0, 0}, 24}}, "sphere radius and centre must be finite"},
      {P{cylinder(-1, 1)}, "assertion failed: radius > 0.0"},
      {P{cylinder(1, 0)}, "height 0 must be nonzero and finite"},
      {P{cone(0, 1)}, "radii must be positive (top may be 0)"},
      {P{cone(1, -1)}, "radii must be positive (top may be 0)"},
      {P{P::Cone{std::nullopt, 0, 0, 1, {0, 0, 0}, {0, 0, 1}, 24, true}}, "radii must be positive (top may be 0)"},
      {P{P::Cylinder{std::nullopt, 1e-6, 1, {0, 0, 0}, {0, 0, 1}, 24, true}},
       "too many rows: 3819719 (at most 1000000)"},
      {P{P::Cylinder{0, 1, 1, {0, 0, 0}, {0, 0, 1}, 24, true}}, "need >= 3 segments and >= 1 row"},
      {P{P::Cylinder{std::nullopt, 1, 1, {0, 0, 0}, {0, 0, 1}, 2, false}}, "need at least 3 segments"},
      {P{airfoil({0, 0, -1})}, "extrusion frame must be right-handed"},
      {P{airfoil({1, 0, 0})}, "extrusion frame must be right-handed"},
      {P{airfoil({0, 1, 0})}, "extrusion frame must be right-handed"},
      {P{airfoil({0, 0, 1}, 3)}, "assertion failed: n_per_side >= 4"},
      {P{airfoil({0, 0, 1}, 8, 1)}, "need at least 2 segments"},
      {P{P::Loft{square_ring(0), square_ring(0)}}, "degenerate loft"},
      {P{P::Loft{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, square_ring(1)}},
       "loft profiles need the same vertex count (>= 3)"},
      {P{P::Loft{{{0, 0, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 1}}}}, "loft profiles need the same vertex count (>= 3)"},
      {P{P::PolygonExtrusion{regular_polygon(5, 1), {}, -1, {0, 0, 0}}},
       "extrusion frame must be right-handed: (u x v) . h > 0"},
      {P{P::PolygonExtrusion{{{0, 0}, {1, 0}, {2, 0}}, {}, 1, {0, 0, 0}}}, "degenerate polygon ring"},
      {P{P::PolygonExtrusion{{{0, 0}, {3, 2}, {3, 0}, {0, 3}}, {}, 1, {0, 0, 0}}},
       "the polygon's edges cross each other"},
      {P{P::PolygonExtrusion{regular_polygon(4, 1), {{{0, 0}, {3, 0}, {3, 0.1}}}, 1, {0, 0, 0}}},
       "the polygon's edges cross each other"},
      {P{P::MeshSolid{}}, "mesh_solid needs at least one triangle"},
      {P{P::Import{"/nonexistent/part.stl", 40, true}},
       "/nonexistent/part.stl: io error: No such file or directory (os error 2)"},
  };
  // refusal also checks that no internal error was raised, and the kind is printed to tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.spec), c.message) << c.spec.kind();
}

TEST(PrimitiveRoles, OneNamePerFace) {
  const std::vector<std::string> cyl{"side", "top", "bottom"};
  // Roles follow the faces that exist: a cone with top radius 0 has no top, and a full revolve has
  // neither start nor end.
  const struct {
    PrimitiveSpec spec;
    std::vector<std::string> roles;
  } cases[] = {
      {P{P::Box{{1, 2, 3}, {0, 0, 0}}}, {"-z", "+z", "-y", "+y", "-x", "+x"}},
      {P{cylinder(1, 2)}, cyl},
      {P{cone(1, 0.5)}, cyl},
      {P{cone(1, 0)}, {"side", "bottom"}},
      {P{P::PolygonExtrusion{regular_polygon(3, 1), {}, 1, {0, 0, 0}}}, {"bottom", "top"}},
      {P{revolve(90)}, {"edge0", "edge1", "edge2", "edge3", "start", "end"}},
      {P{revolve(360)}, {"edge0", "edge1", "edge2", "edge3"}},
  };
  for (const auto& c : cases) {
    // Roles are derived from the spec alone, without building the solid, so the face count below
    // is what ties the two together.
    EXPECT_EQ(primitive_face_roles(c.spec), c.roles) << c.spec.kind();
    // The names go to the faces by id; an extrusion names only its ends.
    if (c.spec.kind() != 6) { EXPECT_EQ(built(c.spec).carriers.size(), c.roles.size()) << c.spec.kind(); }
  }
  // A kind without named faces gives an empty list, not an error.
  EXPECT_TRUE(primitive_face_roles(P{torus(2, 1)}).empty());
}

// Every kind: closed and consistently wound for trimesh, of our volume, and equal to
// the closed forms where the faceted shape has one.
TEST(PrimitiveTrimesh, EveryKindClosedAndOfClosedFormVolume) {
  P::Cone rows_cone = cone(1.5, 0.5, {1, 2, 3});
  rows_cone.with_rows = true;
  // Both points lie on the axis r = 0, so the profile touches the axis at its ends and its
  // straight edge runs along it.
  P::Revolve arc = revolve(120, {{0, -1}, {0, 1}});
  // Replaces the two default lines; there must still be one edge per vertex.
  arc.edges = {{ProfileEdgeSpec::Arc{1.0}}, {ProfileEdgeSpec::Line{}}};
  // The names double as keys for the volume lookup below, so renaming one here means renaming it
  // there too. Tilted axes and shifted origins keep the checks from passing only in the standard
  // position.
  std::vector<NamedSolid> all{
      {"box", built(P{P::Box{{1, 2, 3}, {-1, 0.5, 2}}})},
      {"wedge", built(P{P::Wedge{{2, 1, 3}, {1, 1, 1}, 0.5}})},
      {"wedge pointed", built(P{P::Wedge{{2, 1, 3}, {1, 1, 1}, 0.0}})},
      {"prism", built(P{P::PolygonExtrusion{regular_polygon(7, 1.5), {}, 2.0, {1, 2, 3}}})},
      {"cylinder", built(P{cylinder(1.5, 2.0, {0, 1, 1})})},
      {"cone rows", built(P{rows_cone})},
      {"pointed cone", built(P{cone(1, 0)})},
      {"sphere", built(P{P::Sphere{1.5, {1, 2, 3}, 24}}, 0.5)},
      {"torus", built(P{torus(2, 0.5, 12, 8, {1, 1, 0})})},
      {"airfoil", built(P{airfoil({0.2, -0.3, 1})})},
      {"pipe", built(P{P::Pipe{{{0, 0, 0}, {0, 0, 1}, {1, 0, 1}}, 0.2, 8}})},
      {"helix", built(P{helix(2.5, 24)})},
      {"loft", built(P{P::Loft{square_ring(0, true), square_ring(2, true)}})},
      {"revolve part", built(P{revolve(90)}, 0.2)},
      {"revolve half disc", built(P{arc})},
  };
  expect_trimesh_agrees(all);
  const auto volume = [&](const char* name) {
    for (const auto& c : all)
      if (c.name == name) return prim::signed_volume(c.solid.triangles);
    // NaN fails every EXPECT_NEAR, so a misspelled name cannot pass unnoticed.
    return kPrimitiveNaN;
  };
  EXPECT_NEAR(volume("box"), 6.0, 1e-12);
  // The trapezoid's mean width 1.25 times height 3 and depth 1 gives 3.75.
  EXPECT_NEAR(volume("wedge"), (2.0 + 0.5) / 2.0 * 3.0 * 1.0, 1e-12);
  EXPECT_NEAR(volume("wedge pointed"), 2.0 * 3.0 / 2.0 * 1.0, 1e-12);
  EXPECT_NEAR(volume("prism"), prism_volume(7, 1.5, 2.0), 1e-12);
  // The reference is the 24-sided prism, about 13.98, not the round cylinder's 14.14: the facets
  // lie inside the circle, and the tolerance of 1e-12 would expose the difference.
  EXPECT_NEAR(volume("cylinder"), prism_volume(24, 1.5, 2.0), 1e-12);
  // Both rings run clockwise, so a positive 1·1·2 also confirms that the loft was turned outward.
  EXPECT_NEAR(volume("loft"), 2.0, 1e-12);
}
