// Affine maps of faceted solids: every field moved as its kind says (points, cofactor-
// mapped plane normals, frames, rebuilt meshes, paths and NURBS nets, edge curves), the
// placement composed and undone by Transform::apply_inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

using namespace tessark;
using namespace tessark::vec3;

namespace {

using Matrix = std::array<double, 9>;

// The distribution is built anew on each call, so the only state between draws is in rng: the same
// seed and the same order of calls give the same values.
double uniform(std::mt19937_64& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

// Braces evaluate their elements left to right, so x, y and z take consecutive draws in that
// order.
Vec3 random_vec(std::mt19937_64& rng) { return {uniform(rng, -2, 2), uniform(rng, -2, 2), uniform(rng, -2, 2)}; }

// No draw is rejected: the determinant may be negative, so mirroring maps can occur, or small,
// which makes the inverse less accurate. The fixed seeds in the tests keep the matrices the same
// from run to run.
Matrix random_matrix(std::mt19937_64& rng) {
  Matrix m;
  for (double& x : m) x = uniform(rng, -2, 2);
  return m;
}

// The translation is zero and apply_direction is used, so this is the linear part alone. Many
// checks compare its result with EXPECT_EQ, so even a different order of summation here could fail
// them in the last bit.
Vec3 times(const Matrix& m, const Vec3& p) { return Transform{m, {}}.apply_direction(p); }

// Bounds the length of the difference, not each component. A NaN in either vector fails the check,
// because NaN compares false with tol.
void expect_vec3_near(const Vec3& a, const Vec3& b, double tol, const char* what = "") {
  EXPECT_LE(norm(sub(a, b)), tol) << what;
}

// A solid with one face of every carrier kind (no facets needed), a feature segment and
// one edge curve of every kind.
FacetedSolid every_kind() {
  // The box supplies the triangles, the face loops and the plane carriers 0 to 5. The carriers
  // pushed below therefore get ids 6 (Facets) to 15 (Nurbs), and the tests fetch them by these
  // numbers: append new kinds at the end.
  FacetedSolid s = tessark::testing::box_solid({0, 0, 0}, {1, 2, 3});
  // One profile block is held by both the extrusion and the revolution. The local pointer dies on
  // return, leaving two references per solid, which the use_count check in MirrorAndScaleEdgeCases
  // relies on.
  auto profile = std::make_shared<const NurbsCurve2>(
      NurbsCurve2::create({0, 0, 1, 1}, {{1, 0}, {2, 1}}, {1, 1}, 1));
  auto mesh = std::make_shared<const DiscreteSurface>(
      std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      std::vector<std::array<std::uint32_t, 3>>{{0, 2, 1}, {0, 1, 3}});
  // The four weights differ, so a map that reordered or reset them would be noticed.
  auto nurbs = NurbsSurface::create({1, 1}, {std::vector<double>{0, 0, 1, 1}, std::vector<double>{0, 0, 1, 1}},
                                    {2, 2}, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1}}, {1, 2, 3, 4});
  s.carriers.push_back({Carrier::Facets{}});
  s.carriers.push_back({Carrier::Discrete{mesh}});
  // The axis has length 2 on purpose for the checks: a map that normalised it would give a
  // different vector from times(m, {0, 0, 2}).
  s.carriers.push_back(Carrier::cylinder({1, 1, 1}, {0, 0, 2}, 0.5));
  s.carriers.push_back({Carrier::Sphere{{1, 2, 3}, {0, 1, 0}, {1, 0, 0}, 2}});
  s.carriers.push_back({Carrier::Cone{{0, 0, 1}, {1, 1, 0}, {0, 0, 1}, 0.3}});
  s.carriers.push_back({Carrier::Torus{{0, 0, 0}, {0, 0, 3}, {1, 0, 0}, 2, 0.5}});
  s.carriers.push_back({Carrier::Extrusion{{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, profile}});
  s.carriers.push_back({Carrier::Tube{0.25, std::make_shared<const TubePath>(std::vector<Vec3>{{0, 0, 0}, {1, 1, 1}})}});
  s.carriers.push_back({Carrier::Revolution{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, profile}});
  s.carriers.push_back({Carrier::Nurbs{std::make_shared<const NurbsSurface>(std::move(nurbs).value())}});
  s.points.push_back({0.5, 0.5, 0.5});
  s.feature_segments.push_back({{0, 0, 0}, {1, 2, 3}});
  auto curve = std::make_shared<const NurbsCurve>(NurbsCurve{{0, 0, 1, 1}, {{0, 0, 0}, {1, 1, 1}}, {1, 1}, 1});
  s.edge_curves.push_back({EdgeCurve::Line{{1, 0, 0}, {0, 2, 0}}, {{1, 0, 0}, {1, 2, 0}}});
  // The sample lies on the circle: centre (0, 0, 1) plus 1.5 times the reference (1, 0, 0) is
  // (1.5, 0, 1).
  s.edge_curves.push_back({EdgeCurve::Circle{{0, 0, 1}, {0, 0, 1}, {1, 0, 0}, 1.5}, {{1.5, 0, 1}}});
  s.edge_curves.push_back({EdgeCurve::Ellipse{{0, 0, 2}, {1, 0, 0}, {0, 1, 0}, 2, 1}, {{2, 0, 2}}});
  s.edge_curves.push_back({EdgeCurve::Nurbs{curve}, {{0, 0, 0}, {1, 1, 1}}});
  return s;
}

}  // namespace

TEST(MapAffine, IdentityKeepsEverythingAndTwoMapsCompose) {
  const FacetedSolid s = every_kind();
  const FacetedSolid same = s.map_affine({1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0});
  EXPECT_EQ(same.placement, s.placement);
  EXPECT_EQ(same.points, s.points);
  EXPECT_EQ(same.triangle_faces, s.triangle_faces);
  EXPECT_EQ(same.face_loops, s.face_loops);
  EXPECT_EQ(same.feature_segments, s.feature_segments);
  ASSERT_EQ(same.triangles.size(), s.triangles.size());
  for (std::size_t i = 0; i < s.triangles.size(); ++i) EXPECT_EQ(same.triangles[i].v, s.triangles[i].v);
  for (std::size_t f = 0; f < s.carriers.size(); ++f) {
    ASSERT_EQ(same.carriers[f].kind(), s.carriers[f].kind());
    const CarrierKind k = s.carriers[f].kind();
    // Kinds that hold coordinates in a shared part get a new, equal block.
    if (k == CarrierKind::Discrete || k == CarrierKind::Tube || k == CarrierKind::Nurbs) continue;
    // Exact equality is possible for the extrusion and revolution because their profile is shared,
    // and for the sphere because its axis already has length 1.
    EXPECT_EQ(same.carriers[f], s.carriers[f]) << f;
  }

  std::mt19937_64 rng(11);
  const Matrix m1 = random_matrix(rng), m2 = random_matrix(rng);
  const Vec3 t1 = random_vec(rng), t2 = random_vec(rng);
  const FacetedSolid twice = s.map_affine(m1, t1).map_affine(m2, t2);
  for (int k = 0; k < 20; ++k) {
    const Vec3 p = random_vec(rng);
    // The first map is applied first: m2 (m1 p + t1) + t2. Comparing this with the placement
    // applied to p itself requires that the solid started with an identity placement.
    const Vec3 moved = add(times(m2, add(times(m1, p), t1)), t2);
    expect_vec3_near(twice.placement.apply_point(p), moved, 1e-13, "placement");
    // The tolerance is looser than for the forward map, since inverting magnifies rounding errors
    // when the matrix is close to singular.
    expect_vec3_near(twice.placement.apply_inverse(moved), p, 1e-11, "inverse");
  }
}

TEST(MapAffine, EveryKindFollowsAGeneralMap) {
  std::mt19937_64 rng(12);
  const FacetedSolid s = every_kind();
  for (int round = 0; round < 8; ++round) {
    const Matrix m = random_matrix(rng);
    const Vec3 t = random_vec(rng);
    const Transform map{m, t};
    const FacetedSolid out = s.map_affine(m, t);
    for (std::size_t i = 0; i < s.triangles.size(); ++i)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out.triangles[i].v[c], map.apply_point(s.triangles[i].v[c]));
    EXPECT_EQ(out.points[0], map.apply_point(s.points[0]));
    EXPECT_EQ(out.face_loops[2].outer[1], map.apply_point(s.face_loops[2].outer[1]));
    EXPECT_EQ(out.feature_segments[0].b, map.apply_point(s.feature_segments[0].b));
    // Plane normals keep their relation to the facets: C (a × b) = (M a) × (M b).
    for (std::size_t i = 0; i < s.triangles.size(); ++i) {
      const auto& tri = out.triangles[i].v;
      const Vec3 facet_normal = cross(sub(tri[1], tri[0]), sub(tri[2], tri[0]));
      const Vec3 plane_normal = std::get<Carrier::Plane>(out.carriers[out.triangle_faces[i]].value).normal;
      // A zero cross product of unit vectors shows only that they are parallel, and opposite
      // normals would pass too; the dot product below settles the sign.
      expect_vec3_near(cross(unit_or_same(facet_normal), unit_or_same(plane_normal)), {0, 0, 0}, 1e-12, "normal");
      EXPECT_GT(dot(facet_normal, plane_normal), 0);
    }
    const auto& mesh = *std::get<Carrier::Discrete>(out.carriers[7].value).surface;
    EXPECT_EQ(mesh.vertices[3], map.apply_point({0, 0, 1}));
    EXPECT_EQ(mesh.triangles, std::get<Carrier::Discrete>(s.carriers[7].value).surface->triangles);
    const auto& cyl = std::get<Carrier::Cylinder>(out.carriers[8].value);
    EXPECT_EQ(cyl.origin, map.apply_point({1, 1, 1}));
    // The axis keeps its mapped length, while the reference below is brought back to length 1.
    EXPECT_EQ(cyl.axis, times(m, {0, 0, 2}));
    EXPECT_NEAR(norm(cyl.reference), 1, 1e-15);
    // A general map turns the round section into an ellipse, which no single radius describes. The
    // number stays as it was, and the map itself is recorded in out.placement, checked at the end
    // of the round.
    EXPECT_EQ(cyl.radius, 0.5);
    const auto& sphere = std::get<Carrier::Sphere>(out.carriers[9].value);
    EXPECT_NEAR(norm(sphere.axis), 1, 1e-15);
    expect_vec3_near(sphere.axis, unit_or_same(times(m, {0, 1, 0})), 1e-15);
    const auto& ext = std::get<Carrier::Extrusion>(out.carriers[12].value);
    // The 2D profile is not mapped, so the stretch has to stay in the frame: u is not normalised.
    EXPECT_EQ(ext.u, times(m, {1, 0, 0}));
    EXPECT_EQ(ext.profile, std::get<Carrier::Extrusion>(s.carriers[12].value).profile);
    EXPECT_EQ(std::get<Carrier::Tube>(out.carriers[13].value).path->points[1], map.apply_point({1, 1, 1}));
    const auto& rev = std::get<Carrier::Revolution>(out.carriers[14].value);
    EXPECT_EQ(rev.reference, times(m, {1, 0, 0}));
    const auto& net = *std::get<Carrier::Nurbs>(out.carriers[15].value).surface;
    EXPECT_EQ(net.control_points[3], map.apply_point({1, 1, 1}));
    // Mapping the control points and keeping the weights maps a NURBS surface exactly, because its
    // basis functions sum to 1 at each parameter.
    EXPECT_EQ(net.weights, (std::vector<double>{1, 2, 3, 4}));
    const auto& circle = std::get<EdgeCurve::Circle>(out.edge_curves[1].curve);
    // A circle's normal is moved by the matrix like a direction, not by the cofactors as a plane's
    // normal is.
    EXPECT_EQ(circle.normal, times(m, {0, 0, 1}));
    EXPECT_EQ(circle.radius, 1.5);
    EXPECT_EQ(out.edge_curves[1].samples[0], map.apply_point({1.5, 0, 1}));
    EXPECT_EQ(std::get<EdgeCurve::Line>(out.edge_curves[0].curve).direction, times(m, {0, 2, 0}));
    EXPECT_EQ(std::get<EdgeCurve::Nurbs>(out.edge_curves[3].curve).curve->control_points[1],
              map.apply_point({1, 1, 1}));
    EXPECT_EQ(out.placement, map);
  }
}

TEST(MapAffine, MirrorAndScaleEdgeCases) {
  const FacetedSolid box = every_kind();
  // The mirror in x = 0 moves the +x face (id 5) to x = −1 with its normal still (1, 0, 0):
  // it and the facets, whose corner order is kept, now point into the solid.
  const FacetedSolid mirrored = box.map_affine({-1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0});
  const auto& plus_x = std::get<Carrier::Plane>(mirrored.carriers[5].value);
  // The matrix itself would give (−1, 0, 0). The cofactor for x is the minor of the y and z rows,
  // 1 · 1 = 1, so the normal stays.
  EXPECT_EQ(plus_x.normal, (Vec3{1, 0, 0}));
  EXPECT_EQ(plus_x.origin[0], -1);
  // The signed volume is multiplied by the determinant, −1 here, so the 1 × 2 × 3 box goes from 6
  // to −6.
  EXPECT_LT(tessark::testing::volume(mirrored), 0);
  // A uniform scale by 2: plane normals × 4, an axis × 2, the radius kept.
  const FacetedSolid big = box.map_affine({2, 0, 0, 0, 2, 0, 0, 0, 2}, {0, 0, 0});
  EXPECT_EQ(std::get<Carrier::Plane>(big.carriers[5].value).normal, (Vec3{4, 0, 0}));
  EXPECT_EQ(std::get<Carrier::Cylinder>(big.carriers[8].value).axis, (Vec3{0, 0, 4}));
  EXPECT_EQ(std::get<Carrier::Cylinder>(big.carriers[8].value).radius, 0.5);
  // Meshes and paths are new blocks: the input's keep their own reference counts.
  const auto& old_mesh = std::get<Carrier::Discrete>(box.carriers[7].value).surface;
  // Both pointers are bound by reference; a copy would itself raise use_count to 2 and fail the
  // checks below.
  const auto& old_path = std::get<Carrier::Tube>(box.carriers[13].value).path;
  EXPECT_NE(std::get<Carrier::Discrete>(big.carriers[7].value).surface, old_mesh);
  EXPECT_NE(std::get<Carrier::Tube>(big.carriers[13].value).path, old_path);
  EXPECT_EQ(old_mesh.use_count(), 1);
  EXPECT_EQ(old_path.use_count(), 1);
  // Profiles are shared, not copied: two carriers in each of the three solids.
  EXPECT_EQ(std::get<Carrier::Revolution>(big.carriers[14].value).profile.use_count(), 6);
}

TEST(TransformRecord, ApplyInverse) {
  // A rotation's inverse is its transpose; a singular map leaves the point alone.
  const double c = std::cos(0.7), s = std::sin(0.7);
  const Transform turn{{c, -s, 0, s, c, 0, 0, 0, 1}, {1, 2, 3}};
  const Vec3 p{0.3, -4, 2.5};
  // The translation is applied last going forward, so it is removed first: q = (−0.7, −6, −0.5),
  // which the transposed rotation then turns back.
  const Vec3 q = sub(p, turn.translation);
  expect_vec3_near(turn.apply_inverse(p), {c * q[0] + s * q[1], -s * q[0] + c * q[1], q[2]}, 1e-15);
  const Transform flat{{1, 0, 0, 0, 1, 0, 0, 0, 0}, {1, 1, 1}};
  // The point comes back wholly untouched: not even the translation is subtracted, which would
  // have given (−0.7, −5, 1.5).
  EXPECT_EQ(flat.apply_inverse(p), p);
  // A NaN entry makes the determinant NaN, which a plain comparison with zero does not catch, so
  // this case is checked apart from the singular one.
  const Transform undefined{{std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1}, {1, 1, 1}};
  EXPECT_EQ(undefined.apply_inverse(p), p);
  // Composition: this map, then the next.
  const Transform shift{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {5, 0, 0}};
  // The order matters: shift first takes p to (5.3, −4, 2.5) and the rotation then turns the added
  // 5 as well, whereas turning first would add it along x afterwards.
  expect_vec3_near(shift.followed_by(turn).apply_point(p), turn.apply_point(shift.apply_point(p)), 1e-15);
}
