// Solids from triangle soups: degenerate drop, exact welding, crease chains, patches,
// plane or mesh carriers and the flatness tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/import/soup.hpp"
#include "geometry-kernel/tests/import_test_support.hpp"

using namespace tessark;
using tessark::import::faceted_from_triangles;
using tessark::testing::unit_cube;

namespace {

std::size_t count_kind(const FacetedSolid& s, CarrierKind kind) {
  std::size_t n = 0;
  for (const Carrier& c : s.carriers) n += c.kind() == kind;
  return n;
}

TEST(ImportSoup, CubeGivesSixPlanes) {
  for (double crease : {40.0, 90.0}) {  // cos 90° in f64 is just above 0: right angles stay creases
    const std::vector<Tri> cube = unit_cube();
    const FacetedSolid s = faceted_from_triangles(cube, crease);
    ASSERT_EQ(s.carriers.size(), 6u) << crease;
    EXPECT_EQ(count_kind(s, CarrierKind::Plane), 6u);
    EXPECT_TRUE(s.feature_segments.empty());
    EXPECT_TRUE(s.points.empty() && s.face_loops.empty() && s.edge_curves.empty());
    ASSERT_EQ(s.triangles.size(), 12u);
    for (std::uint32_t f = 0; f < 6; ++f) {
      // The cube's sides come two by two, so face f is triangles 2f and 2f + 1.
      EXPECT_EQ(s.triangle_faces[2 * f], f);
      EXPECT_EQ(s.triangles[2 * f].v, cube[2 * f].v);
      const auto& plane = std::get<Carrier::Plane>(s.carriers[f].value);
      EXPECT_EQ(plane.origin, cube[2 * f].v[0]);
      const Vec3 n = vec3::cross(vec3::sub(cube[2 * f].v[1], cube[2 * f].v[0]), vec3::sub(cube[2 * f].v[2], cube[2 * f].v[0]));
      EXPECT_EQ(plane.normal, n);  // axis-aligned unit normals are exact
    }
  }
}

TEST(ImportSoup, FacetedCylinderGivesCapsAndOneMeshSide) {
  const int m = 24;
  std::vector<Tri> tris;
  auto rim = [&](int i, double z) {
    const double t = 2 * std::numbers::pi * (i % m) / m;
    return Vec3{std::cos(t), std::sin(t), z};
  };
  for (int i = 0; i < m; ++i) {
    tris.push_back(Tri{{Vec3{0, 0, 0}, rim(i + 1, 0), rim(i, 0)}});
    tris.push_back(Tri{{Vec3{0, 0, 2}, rim(i, 2), rim(i + 1, 2)}});
    tris.push_back(Tri{{rim(i, 0), rim(i + 1, 0), rim(i + 1, 2)}});
    tris.push_back(Tri{{rim(i, 0), rim(i + 1, 2), rim(i, 2)}});
  }
  const FacetedSolid s = faceted_from_triangles(tris, 40.0);
  ASSERT_EQ(s.carriers.size(), 3u);
  EXPECT_EQ(s.carriers[0].kind(), CarrierKind::Plane);
  EXPECT_EQ(s.carriers[1].kind(), CarrierKind::Plane);
  ASSERT_EQ(s.carriers[2].kind(), CarrierKind::Discrete);
  const DiscreteSurface& side = *std::get<Carrier::Discrete>(s.carriers[2].value).surface;
  EXPECT_EQ(side.triangles.size(), 2u * m);
  EXPECT_EQ(side.vertices.size(), 2u * m);  // no cap centre
  EXPECT_TRUE(s.feature_segments.empty());  // the rims are face boundaries
}

// A strip folded along the x axis: k crease edges from (0, 0) to (k, 0), a flat side
// above (z = 0) and a side tilted by 56° below, each filled to one smooth patch.
std::vector<Tri> fold(int k) {
  std::vector<Tri> out;
  auto lo = [](double x) { return Vec3{x, -1, -1.5}; };
  for (int i = 0; i < k; ++i) {
    const Vec3 a{double(i), 0, 0}, b{double(i + 1), 0, 0};
    out.push_back(Tri{{a, b, {i + 0.5, 1, 0}}});
    out.push_back(Tri{{b, a, lo(i + 0.5)}});
    if (i + 1 < k) {
      out.push_back(Tri{{Vec3{i + 0.5, 1, 0}, b, {i + 1.5, 1, 0}}});
      out.push_back(Tri{{b, lo(i + 0.5), lo(i + 1.5)}});
    }
  }
  return out;
}

TEST(ImportSoup, ShortOpenCreaseChainsDissolve) {
  for (int k : {1, 7, 8, 12}) {
    const FacetedSolid s = faceted_from_triangles(fold(k), 40.0);
    EXPECT_EQ(s.carriers.size(), k < 8 ? 1u : 2u) << k;
    EXPECT_TRUE(s.feature_segments.empty()) << k;
    if (k < 8) { EXPECT_EQ(s.carriers[0].kind(), CarrierKind::Discrete); }
  }
}

TEST(ImportSoup, CreasesInsideAFaceOfASeparatingChainBecomeSegments) {
  // A fan round E = 0 on z = 2 sin(θ/2): smooth all round except across its edge to
  // P0 = (1, 0, 0), where the two sides meet at 90°. From P0 the fold of 8 creases runs
  // on along x. One open chain of 9 creases: the fold separates two patches and stays a
  // boundary; the fan's crease lies inside the fan's one patch and is the only segment.
  const int n = 24;
  const Vec3 e{0, 0, 0};
  auto rim = [&](int j) {
    if (j % n == 0) return Vec3{1, 0, 0};
    const double t = 2 * std::numbers::pi * j / n;
    return Vec3{std::cos(t), std::sin(t), 2 * std::sin(t / 2)};
  };
  std::vector<Tri> tris;
  for (int j = 0; j < n; ++j) tris.push_back(Tri{{e, rim(j), rim(j + 1)}});
  for (Tri t : fold(8)) {
    for (Vec3& p : t.v) p[0] += 1.0;
    tris.push_back(t);
  }
  const FacetedSolid s = faceted_from_triangles(tris, 40.0);
  ASSERT_EQ(s.carriers.size(), 3u);
  EXPECT_EQ(s.carriers[0].kind(), CarrierKind::Discrete);
  EXPECT_EQ(s.carriers[1].kind(), CarrierKind::Plane);
  EXPECT_EQ(s.carriers[2].kind(), CarrierKind::Plane);
  ASSERT_EQ(s.feature_segments.size(), 1u);
  EXPECT_EQ(s.feature_segments[0], (FeatureSegment{e, Vec3{1, 0, 0}}));
}

TEST(ImportSoup, FlatnessToleranceAndDegenerateDrop) {
  // Two nearly coplanar triangles in a box of diagonal below 1: the tolerance is 1e-9.
  // Their corners have all their digits, so no round-off explains a larger lift.
  const double h = 1.0 / 3.0;
  for (const auto& [lift, kind] : {std::pair{1e-9, CarrierKind::Plane}, std::pair{2e-9, CarrierKind::Discrete}}) {
    std::vector<Tri> tris{Tri{{Vec3{0, 0, 0}, {h, 0, 0}, {0, h, 0}}}, Tri{{Vec3{h, 0, 0}, {h, h, lift}, {0, h, 0}}},
                          Tri{{Vec3{0, 0, 0}, {h / 2, 0, 0}, {h, 0, 0}}},  // collinear
                          Tri{{Vec3{0, 0, 0}, {0, h, 0}, {0, 0, 0}}}};     // repeated corner
    const FacetedSolid s = faceted_from_triangles(tris, 40.0);
    ASSERT_EQ(s.carriers.size(), 1u) << lift;
    EXPECT_EQ(s.carriers[0].kind(), kind) << lift;
    EXPECT_EQ(s.triangles.size(), 2u);
  }
  EXPECT_TRUE(faceted_from_triangles({Tri{{Vec3{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}}, 40.0).triangles.empty());
  EXPECT_TRUE(faceted_from_triangles({}, 40.0).carriers.empty());
}

TEST(ImportSoup, WeldIsBitExact) {
  // The two halves of a square share their diagonal only through (0.5, 0.5, 0); a
  // negative zero on the other end keeps the edge from being found, so no smooth
  // edge joins them and each stays a patch of its own.
  const Vec3 a{0, 0, 0}, b{1, 0, 0}, c{1, 1, 0}, d{0, 1, 0}, neg{-0.0, 0, 0};
  EXPECT_EQ(faceted_from_triangles({Tri{{a, b, c}}, Tri{{a, c, d}}}, 40.0).carriers.size(), 1u);
  EXPECT_EQ(faceted_from_triangles({Tri{{a, b, c}}, Tri{{neg, c, d}}}, 40.0).carriers.size(), 2u);
}

}  // namespace
