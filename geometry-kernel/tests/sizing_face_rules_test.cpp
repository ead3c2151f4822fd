// The rule of every face and edge: relative rules from the sizing's own and default
// tolerances, absolute rules from region thickness on solids (a cube's V/A is 1/6, a
// 1 x 1 x 0.2 slab's 1/14) and from area over perimeter on sheets, the smallest
// absolute tolerance on edges, and the division guard of a face without perimeter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/size_tree_support.hpp"
#include "geometry-kernel/tet/sizing/face_rules.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

constexpr double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

SizingFixture cube_with_edges() {
  SizingFixture f = fixture_of_solid(box_solid({0, 0, 0}, {1, 1, 1}));
  add_outline_edges(f.plc, f.brep);
  return f;
}

void expect_rule(const CurvatureRule& got, std::uint8_t absolute, std::uint8_t order, double tol) {
  EXPECT_EQ(got.absolute, absolute);
  if (absolute == CurvatureRule::ABSOLUTE) { EXPECT_EQ(got.order, order); }
  EXPECT_DOUBLE_EQ(got.tol, tol);
}

}  // namespace

TEST(SizingFaceRules, CubeRulesByDeviationFactor) {
  const SizingFixture f = cube_with_edges();
  ASSERT_EQ(f.brep.faces.size(), 6u);
  ASSERT_EQ(f.brep.edges.size(), 12u);
  ASSERT_EQ(f.brep.coedges.size(), 24u);
  struct Case {
    const char* what;
    double factor;
    std::uint8_t mode;
    std::uint8_t absolute;
    std::uint8_t order;
    double tol;  // of every face and edge without an own value
  };
  const Case cases[] = {
      {"factor 0: relative defaults", 0.0, 1, CurvatureRule::RELATIVE, 1, 0.05},
      {"negative factor: relative", -1.0, 1, CurvatureRule::RELATIVE, 1, 0.05},
      {"NaN factor: relative", kQuietNaN, 1, CurvatureRule::RELATIVE, 1, 0.05},
      // V/A = 1/6 for the unit cube: tol = 0.1 / 6 / 2.
      {"factor 0.1: absolute, order 1", 0.1, 1, CurvatureRule::ABSOLUTE, 1, 1.0 / 120},
      {"mode 0 keeps order 1", 0.1, 0, CurvatureRule::ABSOLUTE, 1, 1.0 / 120},
      {"mode 2 gives order 2", 0.1, 2, CurvatureRule::ABSOLUTE, 2, 1.0 / 120},
      {"factor 3", 3.0, 1, CurvatureRule::ABSOLUTE, 1, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeshSizing s;
    s.thickness_coefficient = c.factor;
    s.sizing_mode = c.mode;
    s.face_curvature_default = 0.05;
    s.edge_curvature_default = 0.05;
    // Face 2 and edge 3 have their own values (the first entry counts); the rest do not.
    s.face_curvature = {{2, 0.02}, {2, 0.9}, {77, 0.3}};
    s.edge_curvature = {{3, 0.03}, {3, 0.8}};
    const SizeSources r = sizing::face_sizes(f.plc, f.brep, s);
    ASSERT_EQ(r.face_rules.size(), 6u);
    ASSERT_EQ(r.edge_rules.size(), 12u);
    for (std::uint32_t face = 0; face < 6; ++face) {
      SCOPED_TRACE(face);
      if (face == 2)
        expect_rule(r.face_rules[face], CurvatureRule::RELATIVE, 1, 0.02);
      else
        expect_rule(r.face_rules[face], c.absolute, c.order, c.tol);
    }
    for (std::uint32_t edge = 0; edge < 12; ++edge) {
      SCOPED_TRACE(edge);
      if (edge == 3)
        expect_rule(r.edge_rules[edge], CurvatureRule::RELATIVE, 1, 0.03);
      else
        expect_rule(r.edge_rules[edge], c.absolute, c.order, c.tol);
    }
  }
}

TEST(SizingFaceRules, EdgesOfRelativeFacesKeepTheEdgeDefault) {
  const SizingFixture f = cube_with_edges();
  MeshSizing s;
  s.thickness_coefficient = 0.1;
  s.edge_curvature_default = 0.07;
  // Every face has its own relative value: no edge has an absolute face.
  for (std::uint32_t face = 0; face < 6; ++face) s.face_curvature.push_back({face, 0.01});
  const SizeSources r = sizing::face_sizes(f.plc, f.brep, s);
  for (const CurvatureRule& e : r.edge_rules) expect_rule(e, CurvatureRule::RELATIVE, 1, 0.07);
}

TEST(SizingFaceRules, InterfaceTakesTheThinnerRegionAndEdgesTheSmallestTolerance) {
  OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  scene.solid(box_solid({0, 0, 1}, {1, 1, 1.2}), 2);
  SizingFixture f = fixture_of(scene);
  add_outline_edges(f.plc, f.brep);
  MeshSizing s;
  s.thickness_coefficient = 0.5;
  const SizeSources r = sizing::face_sizes(f.plc, f.brep, s);
  const double cube = 0.5 * 0.5 / 6, slab = 0.5 * 0.5 / 14;  // V/A 1/6 and 0.2/2.8
  for (std::uint32_t face = 0; face < f.brep.faces.size(); ++face) {
    const RegionPair g = f.brep.faces[face].regions;
    const bool touches_slab = g.front == 2 || g.back == 2;
    SCOPED_TRACE(face);
    expect_rule(r.face_rules[face], CurvatureRule::ABSOLUTE, 1, touches_slab ? slab : cube);
  }
  // An edge takes the smallest tolerance of its faces: the slab's wherever it touches one.
  for (const BrepCoedge& co : f.brep.coedges) {
    const RegionPair g = f.brep.faces[co.face].regions;
    if (g.front == 2 || g.back == 2) { EXPECT_DOUBLE_EQ(r.edge_rules[co.edge].tol, slab); }
  }
}

TEST(SizingFaceRules, SheetsUseAreaOverPerimeter) {
  OwnedScene scene;
  scene.sheets.push_back({plate(0.5, 0.0, 1.0), 1});
  SizingFixture f = fixture_of(scene);
  ASSERT_EQ(f.brep.faces.size(), 1u);
  strip_edges(f.brep);
  MeshSizing s;
  s.thickness_coefficient = 0.1;
  // Without edges the perimeter is 0 and the area is divided by the smallest normal
  // number: large but finite.
  const SizeSources bare = sizing::face_sizes(f.plc, f.brep, s);
  expect_rule(bare.face_rules[0], CurvatureRule::ABSOLUTE, 1, 1.0 / 2.2250738585072014e-308 * 0.1 * 0.5);
  EXPECT_TRUE(std::isfinite(bare.face_rules[0].tol));
  add_outline_edges(f.plc, f.brep);
  const SizeSources r = sizing::face_sizes(f.plc, f.brep, s);
  // Area 1 over perimeter 4.
  expect_rule(r.face_rules[0], CurvatureRule::ABSOLUTE, 1, 0.25 * 0.1 * 0.5);
  ASSERT_EQ(r.edge_rules.size(), 4u);
  for (const CurvatureRule& e : r.edge_rules) expect_rule(e, CurvatureRule::ABSOLUTE, 1, 0.25 * 0.1 * 0.5);
}

TEST(SizingFaceRules, UnknownRegionNeverLimits) {
  // A lone triangle between regions 5 and 6, which enclose nothing.
  const Plc plc = loose_triangles({{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}}, {Carrier{Carrier::Plane{{0, 0, 0}, {0, 0, 1}}}},
                                  {RegionPair{5, 6}});
  BrepModel brep = build_brep(plc);
  ASSERT_EQ(brep.faces.size(), 1u);
  add_outline_edges(plc, brep);
  MeshSizing s;
  s.thickness_coefficient = 0.1;
  s.edge_curvature_default = 0.04;
  const SizeSources r = sizing::face_sizes(plc, brep, s);
  expect_rule(r.face_rules[0], CurvatureRule::ABSOLUTE, 1, kInf);
  for (const CurvatureRule& e : r.edge_rules) expect_rule(e, CurvatureRule::RELATIVE, 1, 0.04);
}
