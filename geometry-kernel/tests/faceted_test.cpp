// Faceted solids and carriers: face loops against their triangles, plane fits, the plane
// and cylinder carriers, the coordinate-snapped copy and the sharing of carrier parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

using namespace tessark;

namespace {

using Loop = std::vector<Vec3>;

// The start point moves too: kSquare reversed begins at (0, 1, 0), and the vector comparisons
// below depend on that exact order.
Loop reversed(Loop l) {
  std::reverse(l.begin(), l.end());
  return l;
}

const Loop kSquare{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};                 // counter-clockwise from +z
const Loop kHole{{0.25, 0.25, 0}, {0.75, 0.25, 0}, {0.75, 0.75, 0}, {0.25, 0.75, 0}};  // the same way round
Tri tri(const Vec3& a, const Vec3& b, const Vec3& c) { return {{a, b, c}}; }
const std::vector<Tri> kUp{tri({0, 0, 0}, {1, 0, 0}, {1, 1, 0}), tri({0, 0, 0}, {1, 1, 0}, {0, 1, 0})};
const std::vector<Tri> kDown{tri({0, 0, 0}, {1, 1, 0}, {1, 0, 0}), tri({0, 0, 0}, {0, 1, 0}, {1, 1, 0})};

// Shared parts are opaque here: a block owned by `owner`, seen as a part of type T.
template <class T>
std::shared_ptr<const T> part_of(const std::shared_ptr<int>& owner) {
  // The aliasing constructor takes a share in owner's control block while storing another pointer,
  // so owner.use_count() counts this part too. The block holds an int, so the result must not be
  // dereferenced as a T.
  return std::shared_ptr<const T>(owner, reinterpret_cast<const T*>(owner.get()));
}

}  // namespace

TEST(FacetedSolid, PushFaceOrientsLoopsAgainstTheTriangles) {
  struct Case {
    const char* what;
    Loop outer;
    std::vector<Loop> holes;
    std::vector<Tri> tris;
    Loop stored_outer;
    std::vector<Loop> stored_holes;
  };
  // An outer loop must end up turning with the triangles and a hole against them. Without
  // triangles there is no direction to compare with, and both are then handled as if wound
  // against: the outer loop is turned round, the hole stays.
  const Case cases[] = {
      {"loop with the triangles", kSquare, {}, kUp, kSquare, {}},
      {"loop against the triangles", kSquare, {}, kDown, reversed(kSquare), {}},
      {"hole wound like the triangles", kSquare, {kHole}, kUp, kSquare, {reversed(kHole)}},
      {"hole wound against them", kSquare, {reversed(kHole)}, kUp, kSquare, {reversed(kHole)}},
      {"no triangles: outer reversed, holes kept", kSquare, {kHole}, {}, reversed(kSquare), {kHole}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FacetedSolid s;
    s.triangles.push_back(kUp[0]);  // one triangle of an earlier face
    s.triangle_faces.push_back(0);
    s.push_face(PlanarFacet{c.outer, c.holes}, c.tris, 7);
    ASSERT_EQ(s.face_loops.size(), 1u);
    const FaceLoops& f = s.face_loops[0];
    EXPECT_EQ(f.outer, c.stored_outer);
    EXPECT_EQ(f.holes, c.stored_holes);
    // The range is half-open and counts from the start of the solid's triangle list: after the one
    // earlier triangle, two new ones give [1, 3) and none give the empty [1, 1).
    EXPECT_EQ(f.first, 1u);
    EXPECT_EQ(f.end, 1 + c.tris.size());
    EXPECT_EQ(f.face, 7u);
    EXPECT_EQ(s.triangles.size(), 1 + c.tris.size());
    for (std::size_t i = 1; i < s.triangle_faces.size(); ++i) EXPECT_EQ(s.triangle_faces[i], 7u);
    EXPECT_TRUE(s.carriers.empty());  // the caller appends the carrier
  }
  FacetedSolid s;
  // The returned value is the new carrier's index; the snapping test passes it on as the face id,
  // so that ids and carriers line up.
  EXPECT_EQ(s.push_carrier({Carrier::Facets{}}), 0u);
  EXPECT_EQ(s.push_carrier({Carrier::Plane{}}), 1u);
}

TEST(FacetedSolid, FitPlaneAndPlaneOfPoints) {
  Carrier fitted = fit_plane(kSquare);
  ASSERT_EQ(fitted.kind(), CarrierKind::Plane);
  // The origin is the mean of the corners, and the normal keeps its length: 2 is twice the unit
  // square's area. These values are exact in binary, so plain equality works.
  EXPECT_EQ(std::get<Carrier::Plane>(fitted.value), (Carrier::Plane{{0.5, 0.5, 0}, {0, 0, 2}}));

  const Carrier none = fit_plane({});
  const auto& empty = std::get<Carrier::Plane>(none.value);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(empty.origin[k], 0.0);
    // Minus zero compares equal to zero, so the sign bit needs a check of its own.
    EXPECT_TRUE(std::signbit(empty.origin[k]));
    EXPECT_EQ(empty.normal[k], 0.0);
  }

  // Four points around the centroid, the largest offset 1, one lifted off the plane of
  // the others: within 1e-9 of that offset the fit holds.
  auto lifted = [](double dz) { return Loop{{-1, 0, 0}, {0, -1, 0}, {1, 0, 0}, {0, 1, dz}}; };
  struct Case {
    const char* what;
    Loop points;
    CarrierKind kind;
  };
  // Lifting one point by dz leaves all four about dz / 4 from the fitted plane: 2.5e-11 for 1e-10,
  // within the limit, and 2.5e-9 for 1e-8, beyond it. Collinear or coincident points span no
  // plane.
  const Case cases[] = {
      {"flat square", kSquare, CarrierKind::Plane},
      {"one point 1e-10 off", lifted(1e-10), CarrierKind::Plane},
      {"one point 1e-8 off", lifted(1e-8), CarrierKind::Facets},
      {"collinear", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, CarrierKind::Facets},
      {"coincident", {{3, 1, 2}, {3, 1, 2}, {3, 1, 2}}, CarrierKind::Facets},
      {"no points", {}, CarrierKind::Facets},
      {"a point not a number", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, std::nan(""), 0}}, CarrierKind::Facets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Carrier got = Carrier::plane_of_points(c.points);
    EXPECT_EQ(got.kind(), c.kind);
    if (c.kind == CarrierKind::Plane) {  // normal not normalised
      EXPECT_EQ(got, fit_plane(c.points));
    }
  }
}

TEST(FacetedSolid, CylinderReferenceAndAsPlane) {
  struct Cyl {
    Vec3 axis, reference;
  };
  // The reference is a unit vector even for the axis of length 2, which is itself stored unscaled.
  // A zero axis must give a zero reference; a NaN from dividing by its length would fail the
  // comparison.
  const Cyl cyls[] = {{{1, 0, 0}, {0, 0, 1}}, {{0, 0, 2}, {0, 1, 0}}, {{0, 0, 0}, {0, 0, 0}}};
  for (const Cyl& c : cyls) {
    const Carrier got = Carrier::cylinder({1, 2, 3}, c.axis, 0.5);
    EXPECT_EQ(got, (Carrier{Carrier::Cylinder{{1, 2, 3}, c.axis, c.reference, 0.5}}));
  }
  // A reference of a slanted axis is unit and perpendicular to it.
  const auto slanted = std::get<Carrier::Cylinder>(Carrier::cylinder({}, {1, 2, 3}, 1).value);
  EXPECT_NEAR(vec3::norm(slanted.reference), 1.0, 1e-15);
  EXPECT_NEAR(vec3::dot(slanted.reference, slanted.axis), 0.0, 1e-15);

  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Carrier carrier;
    std::optional<Carrier::Plane> plane;
  };
  // A plane needs a finite, non-zero normal, which comes back with unit length. For (3e300, 4e300,
  // 0) the squares overflow a double, so a plain root of their sum would be infinite; the expected
  // (0.6, 0.8, 0) calls for scaling first.
  const Case cases[] = {
      {{Carrier::Plane{{1, 2, 3}, {0, 0, 2}}}, Carrier::Plane{{1, 2, 3}, {0, 0, 1}}},
      {{Carrier::Plane{{1, 2, 3}, {0, 0, 0}}}, std::nullopt},
      {{Carrier::Plane{{1, 2, 3}, {inf, 0, 0}}}, std::nullopt},
      {{Carrier::Plane{{1, 2, 3}, {0, std::nan(""), 1}}}, std::nullopt},
      {{Carrier::Plane{{0, 0, 0}, {3e300, 4e300, 0}}}, Carrier::Plane{{0, 0, 0}, {0.6, 0.8, 0}}},
      {{Carrier::Facets{}}, std::nullopt},
      {Carrier::cylinder({}, {0, 0, 1}, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = c.carrier.as_plane();
    ASSERT_EQ(got.has_value(), c.plane.has_value());
    if (!got) continue;
    EXPECT_EQ(got->origin, c.plane->origin);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got->normal[k], c.plane->normal[k], 1e-15);
  }
}

TEST(FacetedSolid, SnappedDropsCollapsedTrianglesAndTheirLoops) {
  FacetedSolid s;
  // Face 0: a thin triangle below the long edge of a rectangle, and the rectangle.
  const Vec3 a{0, 0, 0}, dent{1, -1e-12, 0}, b{2, 0, 0}, c{2, 1, 0}, d{0, 1, 0};
  // Once dent snaps to (1, 0, 0) it lies on the edge from a to b. The first triangle then has
  // three distinct but collinear corners: it collapses by area, not by coinciding points.
  const std::vector<Tri> face0{tri(a, dent, b), tri(a, b, c), tri(a, c, d)};
  s.push_face(PlanarFacet{{a, dent, b, c, d}, {}}, face0, s.push_carrier({Carrier::Plane{a, {0, 0, 1}}}));
  // Face 1: a square whose loop ends near its first point, with a hole that collapses
  // to two points and one that stays.
  const Loop sq{{5, 0, 0}, {6, 0, 0}, {6, 1, 0}, {5, 1, 0}, {5, 1e-12, 0}};
  // With 0.5000001 snapped to 0.5 the first two points coincide, leaving two distinct points, too
  // few for a loop.
  const Loop collapsing{{5.3, 0.5, 0}, {5.3, 0.5000001, 0}, {5.6, 0.8, 0}};
  const Loop staying{{5.1, 0.1, 0}, {5.2, 0.1, 0}, {5.2, 0.2, 0}};
  const std::vector<Tri> face1{tri(sq[0], sq[1], sq[2]), tri(sq[0], sq[2], sq[3])};
  s.push_face(PlanarFacet{sq, {collapsing, staying}}, face1, s.push_carrier({Carrier::Facets{}}));
  // Face 2: pushed without triangles.
  s.push_face(PlanarFacet{kSquare, {}}, {}, s.push_carrier({Carrier::Facets{}}));
  s.points = {dent, c};
  s.feature_segments = {{dent, c}};
  s.edge_curves = {{EdgeCurve::Circle{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 1}, {dent, b}}};
  s.placement.translation = {1, 2, 3};

  CoordinateSnap snap;
  // The map is keyed by the bits of a y coordinate, so a value is moved by exact match and not by
  // tolerance. That is why -1e-12 and 1e-12 need separate entries.
  snap.axes[1][std::bit_cast<std::uint64_t>(-1e-12)] = 0.0;
  snap.axes[1][std::bit_cast<std::uint64_t>(1e-12)] = 0.0;
  snap.axes[1][std::bit_cast<std::uint64_t>(0.5000001)] = 0.5;
  const FacetedSolid out = s.snapped(snap);

  const Vec3 flat{1, 0, 0};
  ASSERT_EQ(out.triangles.size(), 4u);
  EXPECT_EQ(out.triangles[0].v, face0[1].v);
  EXPECT_EQ(out.triangles[1].v, face0[2].v);
  EXPECT_EQ(out.triangle_faces, (std::vector<std::uint32_t>{0, 0, 1, 1}));
  ASSERT_EQ(out.face_loops.size(), 1u);  // face 0 lost a triangle, face 2 has none
  const FaceLoops& kept = out.face_loops[0];
  EXPECT_EQ(kept.face, 1u);
  // Face 1 held triangles [3, 5); the one dropped before it shifts the range to [2, 4).
  EXPECT_EQ(kept.first, 2u);
  EXPECT_EQ(kept.end, 4u);
  // The last point of sq snaps onto the first, so duplicates are also removed across the loop's
  // closing edge.
  EXPECT_EQ(kept.outer, (Loop{sq[0], sq[1], sq[2], sq[3]}));
  ASSERT_EQ(kept.holes.size(), 1u);
  // push_face turned this hole against the triangles, so the comparison takes the stored loop and
  // not staying.
  EXPECT_EQ(kept.holes[0], s.face_loops[1].holes[1]);
  EXPECT_EQ(out.carriers, s.carriers);
  EXPECT_EQ(out.points, (Loop{flat, c}));
  EXPECT_EQ(out.feature_segments, (std::vector<FeatureSegment>{{flat, c}}));
  ASSERT_EQ(out.edge_curves.size(), 1u);
  EXPECT_EQ(out.edge_curves[0].curve, s.edge_curves[0].curve);
  EXPECT_EQ(out.edge_curves[0].samples, (Loop{flat, b}));
  EXPECT_EQ(out.placement, s.placement);

  // An empty snap changes no coordinate.
  const FacetedSolid same = s.snapped(CoordinateSnap{});
  EXPECT_EQ(same.triangles.size(), s.triangles.size());
  EXPECT_EQ(same.face_loops.size(), 2u);  // only the empty range goes
}

TEST(FacetedSolid, CopiesShareCarrierAndCurveParts) {
  auto owner = std::make_shared<int>(0);
  FacetedSolid s;
  s.carriers.push_back({Carrier::Tube{0.1, part_of<TubePath>(owner)}});
  s.carriers.push_back({Carrier::Nurbs{part_of<NurbsSurface>(owner)}});
  s.edge_curves.push_back({EdgeCurve::Nurbs{part_of<NurbsCurve>(owner)}, {}});
  // One count for owner and one for each of the three parts. Copying the solid adds three more,
  // giving 7; a deep copy of the parts would leave 4.
  EXPECT_EQ(owner.use_count(), 4);
  {
    const FacetedSolid copy = s;
    EXPECT_EQ(owner.use_count(), 7);
    EXPECT_EQ(copy.carriers, s.carriers);
    EXPECT_EQ(copy.carriers[0].kind(), CarrierKind::Tube);
    EXPECT_EQ(copy.edge_curves[0].kind(), EdgeCurveKind::Nurbs);
  }
  EXPECT_EQ(owner.use_count(), 4);
  // The frame's axes are used at their stored length: (1, 1, 1) + 2 (1, 0, 0) + 3 (0, 2, 0) = (3,
  // 7, 1).
  EXPECT_EQ(PlaneFrame({{1, 1, 1}, {1, 0, 0}, {0, 2, 0}}).point_at(2, 3), (Vec3{3, 7, 1}));
  EXPECT_EQ(Transform{}, (Transform{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}}));
}
