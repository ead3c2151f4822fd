// Feature lines of the size field: none on planar solids; a cylinder's end circles and
// a disc sheet's free outline with the circle's radius at every vertex; no radius where
// three lines meet or the face pair changes, the edges there taking their other end's;
// walks that stop at the walk length, at a closed line's start and at a change of
// faces; segment sizes from the edge default or the edge's triangles' rules.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/size_tree_support.hpp"
#include "geometry-kernel/tet/sizing/features.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

// A disc sheet of radius r in the plane z = 0: a fan of m triangles round the centre
// (vertex 0), rim vertices 1 .. m.
Plc disc_sheet(double r, int m) {
  Plc plc;
  plc.vertices.push_back({0, 0, 0});
  for (int i = 0; i < m; ++i) {
    const double angle = 2 * std::numbers::pi * i / m;
    plc.vertices.push_back({r * std::cos(angle), r * std::sin(angle), 0});
  }
  for (int i = 0; i < m; ++i) {
    plc.triangles.push_back({0, static_cast<std::uint32_t>(1 + i), static_cast<std::uint32_t>(1 + (i + 1) % m)});
    plc.triangle_sheets.push_back(1);
    plc.triangle_faces.push_back(0);
    plc.triangle_regions.push_back({0, 0});
  }
  plc.carriers.push_back({Carrier::Plane{{0, 0, 0}, {0, 0, 1}}});
  plc.face_solids.push_back(kSheetFace);
  plc.face_roles.push_back(0);
  return plc;
}

}  // namespace

TEST(SizingFeatures, PlanarSolidsHaveNone) {
  OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  scene.solid(box_solid({1, 0, 0}, {2, 1, 0.5}), 2);
  const Plc plc = assembled(scene);
  const tree::FeatureLines lines = tree::feature_lines(plc);
  EXPECT_TRUE(lines.edges.empty());
  EXPECT_TRUE(tree::feature_segments(plc, lines, MeshSizing{}, {}, 0.25).empty());
}

TEST(SizingFeatures, CylinderEndCirclesHaveTheRadius) {
  const double r = 0.6;
  const int m = 24;
  const Plc plc = fixture_of_solid(prim::cylinder({0, 0, 0}, {0, 0, 2}, m, 3, r)).plc;
  const tree::FeatureLines lines = tree::feature_lines(plc);
  // The two end circles, nothing along or across the side.
  ASSERT_EQ(lines.edges.size(), 2u * m);
  for (const tree::FeatureEdge& e : lines.edges) {
    const double za = plc.vertices[e[0]][2], zb = plc.vertices[e[1]][2];
    EXPECT_EQ(za, zb);
    EXPECT_TRUE(za == 0.0 || za == 2.0);
  }
  for (const double walk : {0.05, 0.3, 100.0}) {
    SCOPED_TRACE(walk);
    for (const tree::FeatureEdge& e : lines.edges)
      EXPECT_NEAR(tree::feature_radius(plc, lines, e[0], walk), r, 1e-9 * r);
  }
  // Sizes: the relative edge default at r, or the stricter of the two faces' rules.
  MeshSizing s;
  s.edge_curvature_default = 0.02;
  const auto relative = tree::feature_segments(plc, lines, s, {}, 0.25);
  ASSERT_EQ(relative.size(), 2u * m);
  for (const tree::FeatureSegment& seg : relative) EXPECT_NEAR(seg.size, r * std::sqrt(8 * 0.02), 1e-9);
  s.thickness_coefficient = 0.1;
  std::vector<CurvatureRule> rules(plc.triangles.size(), {CurvatureRule::ABSOLUTE, 1, 1e-3});
  for (std::size_t t = 0; t < plc.triangles.size(); ++t)
    if (plc.carriers[plc.triangle_faces[t]].kind() == CarrierKind::Plane) rules[t].tol = 4e-4;
  for (const tree::FeatureSegment& seg : tree::feature_segments(plc, lines, s, rules, 0.25))
    EXPECT_NEAR(seg.size, std::sqrt(12 * 4e-4 * r), 1e-9);
}

TEST(SizingFeatures, DiscSheetOutlineAndWalks) {
  const double r = 2.0;
  const int m = 12;  // rim points 30 degrees apart, chords 2 r sin(15 deg)
  const Plc plc = disc_sheet(r, m);
  const tree::FeatureLines lines = tree::feature_lines(plc);
  ASSERT_EQ(lines.edges.size(), static_cast<std::size_t>(m));
  for (std::uint32_t v = 1; v <= m; ++v) EXPECT_NEAR(tree::feature_radius(plc, lines, v, 1.5), r, 1e-12);
  EXPECT_EQ(tree::feature_radius(plc, lines, 0, 1.5), kInf);

  const double chord = 2 * r * std::sin(std::numbers::pi / m);
  const std::vector<std::uint32_t> faces{0};
  struct Case {
    const char* what;
    double length;
    std::uint32_t end;
  };
  const Case cases[] = {
      {"the first step already reaches the length", 0.5 * chord, 2},
      {"three chords reach the length", 2.5 * chord, 4},
      {"exactly two chords", 2 * chord, 3},
      {"the closed line stops before its start", 100.0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tree::walk_feature_line(plc, lines, 1, 2, faces, c.length), c.end);
  }
  // Another face list stops the walk at once.
  EXPECT_EQ(tree::walk_feature_line(plc, lines, 1, 2, std::vector<std::uint32_t>{3}, 100.0), 2u);
}

TEST(SizingFeatures, BranchesAndFaceChangesHaveNoRadius) {
  // Two coplanar sheet triangles of different faces meeting along a-c: the free outline
  // a-b-c (face 0) then c-d-a (face 1).
  Plc plc = loose_triangles({}, {}, {});
  plc.vertices = {{0, 0, 0}, {1, -0.2, 0}, {2, 0, 0}, {1, 1, 0}};
  plc.triangles = {{0, 1, 2}, {0, 2, 3}};
  plc.triangle_sheets = {1, 1};
  plc.triangle_faces = {0, 1};
  plc.triangle_regions = {{0, 0}, {0, 0}};
  const Carrier flat{Carrier::Plane{{0, 0, 0}, {0, 0, 1}}};
  plc.carriers = {flat, flat};
  plc.face_solids = {kSheetFace, kSheetFace};
  plc.face_roles = {0, 1};
  tree::FeatureLines lines = tree::feature_lines(plc);
  ASSERT_EQ(lines.edges.size(), 4u);  // a-c joins two planar faces: no feature
  EXPECT_EQ(tree::feature_radius(plc, lines, 2, 10.0), kInf);  // faces change at c
  EXPECT_EQ(tree::feature_radius(plc, lines, 0, 10.0), kInf);  // and at a
  // b: a, b, c lie on the circle through them.
  const Vec3 a = plc.vertices[0], b = plc.vertices[1], c = plc.vertices[2];
  const double ab = vec3::norm(vec3::sub(a, b)), bc = vec3::norm(vec3::sub(b, c)), ca = vec3::norm(vec3::sub(c, a));
  const double area2 = vec3::norm(vec3::cross(vec3::sub(b, a), vec3::sub(c, a)));
  const double circumradius = ab * bc * ca / (2 * area2);
  EXPECT_NEAR(tree::feature_radius(plc, lines, 1, 10.0), circumradius, 1e-12);
  // The segments at b take b's radius although their other ends have none.
  MeshSizing s;
  s.edge_curvature_default = 0.01;
  const auto segments = tree::feature_segments(plc, lines, s, {}, 80.0);
  // Edges in order a-b, a-d, b-c, c-d: each takes the radius of its end at b or d.
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_NEAR(segments[0].size, circumradius * std::sqrt(0.08), 1e-12);
  EXPECT_NEAR(segments[2].size, circumradius * std::sqrt(0.08), 1e-12);
  const double at_d = tree::feature_radius(plc, lines, 3, 10.0);
  EXPECT_NEAR(segments[1].size, at_d * std::sqrt(0.08), 1e-12);
  EXPECT_NEAR(segments[3].size, at_d * std::sqrt(0.08), 1e-12);

  // Three lines at one vertex: two sheet triangles touching at vertex 0 only.
  Plc bow = loose_triangles({}, {}, {});
  bow.vertices = {{0, 0, 0}, {1, 0.2, 0}, {1, -0.2, 0}, {-1, 0.2, 0}, {-1, -0.2, 0}};
  bow.triangles = {{0, 1, 2}, {0, 3, 4}};
  bow.triangle_sheets = {1, 1};
  bow.triangle_faces = {0, 0};
  bow.triangle_regions = {{0, 0}, {0, 0}};
  bow.carriers = {flat};
  bow.face_solids = {kSheetFace};
  bow.face_roles = {0};
  lines = tree::feature_lines(bow);
  EXPECT_EQ(lines.neighbours[0].count, 4u);
  EXPECT_EQ(tree::feature_radius(bow, lines, 0, 10.0), kInf);
  // Its neighbour bends (the walks stop at the branch and the next vertex) unless both
  // walks end at the branch.
  EXPECT_LT(tree::feature_radius(bow, lines, 1, 0.1), kInf);
  EXPECT_EQ(tree::feature_radius(bow, lines, 1, 10.0), kInf);
}
