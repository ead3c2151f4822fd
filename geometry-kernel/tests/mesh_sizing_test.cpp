// The sizes a mesh is made to: region sizes from cells across on assembled solids (a
// cube, a plate, a faceted sphere), applied twice, with smaller and NaN own sizes, off
// when not positive; rescaling every field by its own power of the factor; and the
// region thicknesses behind cells across against gmsh's exact OpenCASCADE volumes and
// areas of the same solids.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tests/scene_test_support.hpp"
#include "geometry-kernel/tests/thin_scenes.hpp"

using namespace tessark;
using tessark::testing::assembled;
using tessark::testing::box_solid;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Plc one_solid(FacetedSolid s, std::uint32_t id = 1) {
  tessark::testing::OwnedScene scene;
  scene.solid(std::move(s), id);
  return assembled(scene);
}

// The largest distance between the sphere of radius r about c and the facets' planes:
// how far the faceted solid strays from the exact one.
double sphere_sag(const FacetedSolid& s, const Vec3& c, double r) {
  double sag = 0;
  for (const Tri& t : s.triangles) {
    const Vec3 n = vec3::cross(vec3::sub(t.v[1], t.v[0]), vec3::sub(t.v[2], t.v[0]));
    sag = std::max(sag, r - vec3::dot(vec3::sub(t.v[0], c), n) / vec3::norm(n));
  }
  return sag;
}

}  // namespace

TEST(MeshSizingCellsAcross, RegionSizesFromThickness) {
  MeshSizing three;
  three.cells_across = 3;
  const MeshSizing cube = sizing::apply_cells_across(three, one_solid(box_solid({0, 0, 0}, {1, 1, 1})));
  ASSERT_EQ(cube.solid_sizes.size(), 1u);
  EXPECT_EQ(cube.solid_sizes[0].first, 1u);
  EXPECT_NEAR(cube.solid_sizes[0].second, 1.0 / 9, 1e-15);

  const MeshSizing plate = sizing::apply_cells_across(three, one_solid(box_solid({0, 0, 0}, {1, 1, 0.1}), 4));
  ASSERT_EQ(plate.solid_sizes.size(), 1u);
  EXPECT_EQ(plate.solid_sizes[0].first, 4u);
  EXPECT_NEAR(plate.solid_sizes[0].second, 1.0 / 36, 1e-15);

  const double r = 0.7;
  const FacetedSolid ball = prim::icosphere({1, 2, 3}, 4, r);
  const MeshSizing sphere = sizing::apply_cells_across(three, one_solid(ball));
  ASSERT_EQ(sphere.solid_sizes.size(), 1u);
  EXPECT_NEAR(sphere.solid_sizes[0].second, 2 * r / 9, 2 * r / 9 * 2 * sphere_sag(ball, {1, 2, 3}, r) / r);
  // Only the thickness changes with the facets: the rest of the sizing is the input's.
  MeshSizing rest = sphere;
  rest.solid_sizes = three.solid_sizes;
  EXPECT_EQ(rest, three);
}

TEST(MeshSizingCellsAcross, OwnSizesAndRepeats) {
  tessark::testing::OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 2);  // thickness 1/3
  scene.solid(box_solid({3, 0, 0}, {5, 2, 2}), 5);  // thickness 2/3
  scene.solid(box_solid({6, 0, 0}, {7, 1, 1}), 7);  // thickness 1/3
  const Plc plc = assembled(scene);

  MeshSizing s;
  s.cells_across = 3;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Region 2's own size is smaller and stays; region 7's is larger and is capped; region
  // 5's is NaN and gives way; region 9 is in no solid and keeps its entry; the second
  // entry of region 7 is not the one looked at.
  s.solid_sizes = {{9, 0.5}, {7, 1.0}, {2, 0.01}, {7, 0.001}, {5, nan}};
  const MeshSizing once = sizing::apply_cells_across(s, plc);
  const SizeList want = {{9, 0.5}, {7, 1.0 / 9}, {2, 0.01}, {7, 0.001}, {5, 2.0 / 9}};
  ASSERT_EQ(once.solid_sizes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(once.solid_sizes[i].first, want[i].first) << i;
    EXPECT_NEAR(once.solid_sizes[i].second, want[i].second, 1e-15) << i;
  }
  EXPECT_EQ(sizing::apply_cells_across(once, plc), once);

  // Scaled up, applying it again caps the regions at thickness / cells across again.
  const MeshSizing again = sizing::apply_cells_across(once.scaled(4), plc);
  EXPECT_NEAR(again.solid_sizes[1].second, 1.0 / 9, 1e-15);
  EXPECT_NEAR(again.solid_sizes[2].second, 0.04, 1e-15);
  EXPECT_NEAR(again.solid_sizes[4].second, 2.0 / 9, 1e-15);

  // Off: no region gets a size.
  for (double off : {0.0, -2.0, nan}) {
    MeshSizing o;
    o.cells_across = off;
    o.solid_sizes = {{7, 1.0}};
    EXPECT_EQ(sizing::apply_cells_across(o, plc).solid_sizes, o.solid_sizes) << off;
  }
  // A complex without volume gives no entry.
  MeshSizing empty;
  empty.cells_across = 3;
  EXPECT_TRUE(sizing::apply_cells_across(empty, Plc{}).solid_sizes.empty());
}

// Without cells across, a region thinner than its size allows (own or global) is listed
// with its thickness and size and meshed at THIN_SIZE_PER_THICKNESS thicknesses; a thick
// one, or one whose own size is small enough, is left alone; with cells across nothing is
// listed.
TEST(MeshSizingCellsAcross, ThinRegionsAreCappedOnlyWithoutCellsAcross) {
  tessark::testing::OwnedScene scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);         // thick
  scene.solid(box_solid({0, 0, 1}, {1, 1, 1.001}), 2);     // thin, global size
  scene.solid(box_solid({0, 0, 2}, {1, 1, 2.001}), 3);     // thin, small own size
  scene.solid(box_solid({0, 0, 3}, {1, 1, 3.002}), 4);     // thin, own size too large
  const Plc plc = assembled(scene);
  const auto thickness = [](double t) { return 2 * t / (2 + 4 * t); };  // 2 V / A of a 1 x 1 x t slab

  MeshSizing s;
  s.maxh = 0.2;
  s.solid_sizes = {{3, 0.01}, {4, 0.5}};
  const std::vector<sizing::ThinRegion> thin = sizing::thin_regions(s, plc);
  ASSERT_EQ(thin.size(), 2u);
  EXPECT_EQ(thin[0].region, 2u);
  EXPECT_NEAR(thin[0].thickness, thickness(0.001), 1e-12);
  EXPECT_EQ(thin[0].size, 0.2);
  EXPECT_EQ(thin[1].region, 4u);
  EXPECT_NEAR(thin[1].thickness, thickness(0.002), 1e-12);
  EXPECT_EQ(thin[1].size, 0.2);  // the smaller of its own and the global size

  const MeshSizing capped = sizing::apply_cells_across(s, plc);
  ASSERT_EQ(capped.solid_sizes.size(), 3u);
  EXPECT_EQ(capped.solid_sizes[0], (SizeList::value_type{3, 0.01}));
  EXPECT_EQ(capped.solid_sizes[1].first, 4u);
  EXPECT_NEAR(capped.solid_sizes[1].second, sizing::THIN_SIZE_PER_THICKNESS * thickness(0.002), 1e-12);
  EXPECT_EQ(capped.solid_sizes[2].first, 2u);
  EXPECT_NEAR(capped.solid_sizes[2].second, sizing::THIN_SIZE_PER_THICKNESS * thickness(0.001), 1e-12);
  EXPECT_TRUE(sizing::thin_regions(capped, plc).empty());
  EXPECT_EQ(sizing::apply_cells_across(capped, plc), capped);

  s.cells_across = 2;
  EXPECT_TRUE(sizing::thin_regions(s, plc).empty());
  const MeshSizing across = sizing::apply_cells_across(s, plc);
  for (const auto& [region, h] : across.solid_sizes)
    if (region == 2) { EXPECT_NEAR(h, thickness(0.001) / 2, 1e-12); }
}

TEST(MeshSizingScaled, EveryFieldByItsPower) {
  MeshSizing s;
  s.solid_sizes = {{3, 1.0}, {1, 2.0}};
  s.sheet_sizes = {{2, 0.5}};
  s.keyed_sizes = {{8, 0.25}};
  s.size_points = {{{1, 2, 3}, 0.1}};
  s.edge_sizes = {{4, 0.3}};
  s.edge_curvature = {{4, 0.01}};
  s.face_sizes = {{6, 0.2}};
  s.face_curvature = {{5, 0.02}};
  s.periodic_pairs = {{{1, 0, 0}, 2, 7}};
  s.maxh = 0.4;
  s.volume_limit = 1000;
  s.grading = 0.3;
  s.edge_curvature_default = 0.05;
  s.face_curvature_default = 0.06;
  s.thickness_coefficient = 1.5;
  s.limit_1 = 1;
  s.limit_2 = kInf;
  s.limit_3 = 3;
  s.setting_1 = 0.001;
  s.surface_min_angle = 20;
  s.setting_3 = 7;
  s.cells_across = 4;

  MeshSizing want = s;
  want.solid_sizes = {{3, 2.0}, {1, 4.0}};
  want.sheet_sizes = {{2, 1.0}};
  want.keyed_sizes = {{8, 0.5}};
  want.size_points = {{{1, 2, 3}, 0.2}};
  want.edge_sizes = {{4, 0.6}};
  want.edge_curvature = {{4, 0.04}};
  want.face_sizes = {{6, 0.4}};
  want.face_curvature = {{5, 0.08}};
  want.maxh = 0.8;
  want.edge_curvature_default = 0.1;
  want.face_curvature_default = 0.12;
  want.limit_1 = 2;
  want.limit_3 = 6;
  for (std::uint8_t mode : {0, 1, 2}) {
    s.sizing_mode = want.sizing_mode = mode;
    want.thickness_coefficient = mode <= 1 ? 6.0 : 24.0;
    EXPECT_EQ(s.scaled(2), want) << int(mode);
  }
  EXPECT_EQ(MeshSizing{}.scaled(3).maxh, kInf);
  EXPECT_EQ(sizing::scale_weights({{5, 1.0}, {2, -3.0}}, 0.5), (SizeList{{5, 0.5}, {2, -1.5}}));
}

// 2V/A of the assembled box, plate, cylinder and sphere against the exact solids'
// volume and area from gmsh's OpenCASCADE kernel: the difference stays within what the
// facets' distance from the exact surface allows (exact for the flat solids).
TEST(MeshSizingCellsAcross, ThicknessMatchesGmsh) {
  struct Case {
    FacetedSolid solid;
    nlohmann::json exact;
    double sag_over_radius;  // 0 for flat solids
  };
  const std::size_t segments = 96;
  const FacetedSolid ball = prim::icosphere({1, 2, 3}, 4, 0.7);
  std::vector<Case> cases;
  cases.push_back({box_solid({-1, 0.5, 2}, {1, 2, 3}), {{"kind", "box"}, {"lo", {-1, 0.5, 2}}, {"hi", {1, 2, 3}}}, 0});
  cases.push_back({box_solid({0, 0, 0}, {4, 3, 0.05}), {{"kind", "box"}, {"lo", {0, 0, 0}}, {"hi", {4, 3, 0.05}}}, 0});
  cases.push_back({prim::cylinder({0, 0, 0}, {0, 0, 2}, segments, 3, 0.5),
                   {{"kind", "cylinder"}, {"base", {0, 0, 0}}, {"axis", {0, 0, 2}}, {"radius", 0.5}},
                   1 - std::cos(M_PI / segments)});
  cases.push_back({ball, {{"kind", "sphere"}, {"centre", {1, 2, 3}}, {"radius", 0.7}},
                   sphere_sag(ball, {1, 2, 3}, 0.7) / 0.7});
  nlohmann::json input = nlohmann::json::array();
  for (const Case& c : cases) input.push_back(c.exact);
  const nlohmann::json exact = tessark::testing::python_reference("gmsh_solid_measures.py", input);
  ASSERT_EQ(exact.size(), cases.size()) << "gmsh_solid_measures.py failed";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::vector<std::pair<std::uint32_t, double>> got = one_solid(cases[i].solid).region_thickness();
    ASSERT_EQ(got.size(), 1u) << i;
    const double want = 2 * exact[i]["volume"].get<double>() / exact[i]["area"].get<double>();
    // Volume and area both shrink by at most about twice the relative sag.
    const double tolerance = want * (1e-13 + 2 * cases[i].sag_over_radius);
    EXPECT_NEAR(got[0].second, want, tolerance) << cases[i].exact.dump();
  }
}

TEST(MeshSizingThinParts, AFinIsSizedByItsThicknessWhereItIsThinnerThanItsSize) {
  // A unit block with a fin fused on it (one region), w thick; the fin's broad sides
  // (two triangles each) see each other w apart.
  struct Case {
    const char* what;
    double w, maxh, own, cells_across;
    std::size_t parts;
  };
  const Case cases[] = {
      {"thinner than the global size allows", 1e-3, 0.1, kInf, 0, 4},
      {"the global size within the rule", 1e-3, 0.02, kInf, 0, 0},
      {"its region's own size within the rule", 1e-3, 0.1, 0.01, 0, 0},
      {"cells across given", 1e-3, 0.1, kInf, 2, 0},
      {"below the floor of the thin rule", 1e-7, 0.1, kInf, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Plc plc = tessark::testing::fin_on_block(c.w);
    const auto sides = brep::side_thickness(plc, *BrepIndex::from_plc(plc));
    MeshSizing s;
    s.maxh = c.maxh;
    if (c.own < kInf) s.solid_sizes = {{1, c.own}};
    s.cells_across = c.cells_across;
    const MeshSizing completed = sizing::apply_cells_across(s, plc);
    const std::vector<sizing::ThinPart> parts = sizing::thin_parts(completed, plc, sides);
    ASSERT_EQ(parts.size(), c.parts);
    const std::vector<double> caps = sizing::part_caps(parts, plc.triangles.size());
    ASSERT_EQ(caps.size(), plc.triangles.size());
    std::size_t capped = 0;
    for (std::size_t t = 0; t < caps.size(); ++t) {
      if (caps[t] == kInf) continue;
      ++capped;
      EXPECT_NEAR(caps[t], sizing::THIN_SIZE_PER_THICKNESS * c.w, 1e-12);
    }
    EXPECT_EQ(capped, c.parts);
    for (const sizing::ThinPart& p : parts) {
      EXPECT_EQ(p.region, 1u);
      EXPECT_NEAR(p.thickness, c.w, 1e-12);
      EXPECT_EQ(p.size, c.maxh);
      // The part lies on the fin's broad sides.
      for (const std::uint32_t v : plc.triangles[p.triangle]) {
        EXPECT_TRUE(plc.vertices[v][0] == 0.5 || plc.vertices[v][0] == 0.5 + c.w);
        EXPECT_GE(plc.vertices[v][2], 1.0);
      }
    }
  }
}

TEST(MeshSizingThinParts, AThinRegionOnceCappedHasNoThinParts) {
  const Plc plc = tessark::testing::film_between_blocks(1e-3);
  MeshSizing s;
  s.maxh = 0.2;
  const MeshSizing completed = sizing::apply_cells_across(s, plc);
  ASSERT_EQ(sizing::thin_regions(s, plc).size(), 1u);
  EXPECT_TRUE(sizing::thin_parts(completed, plc, brep::side_thickness(plc, *BrepIndex::from_plc(plc))).empty());
}

TEST(MeshSizingThinRegions, ALineIsAsThickAsItsLayerWhereItsSidesAreMeasured) {
  // Lines 0.36 thick and w wide, 100 long, 2 apart: 2 V / A counts their sides as
  // thinness (0.28 for w = 1.26), the layer's thickness measured across them holds where
  // their broad faces carry most of the area; a line on its edge (w below its thickness)
  // is as thick as it is wide. Capped at 30 of that thickness, no part of them is left
  // thinner than its size.
  struct Case {
    double w, thickness;
  };
  for (const Case& c : {Case{1.26, 0.36}, Case{5.0, 0.36}, Case{0.2, 0.2}}) {
    SCOPED_TRACE(c.w);
    tessark::testing::OwnedScene scene;
    for (int k = 0; k < 3; ++k) scene.solid(box_solid({0, (c.w + 2) * k, 0}, {100, (c.w + 2) * k + c.w, 0.36}), 1);
    const Plc plc = assembled(scene);
    const std::vector<brep::SideThickness> sides = brep::side_thickness(plc, *BrepIndex::from_plc(plc));
    MeshSizing s;
    s.maxh = 50;
    const double volume = 100 * c.w * 0.36, area = 2 * (100 * c.w + 100 * 0.36 + c.w * 0.36);
    const double mean = 2 * volume / area;
    const std::vector<sizing::ThinRegion> plain = sizing::thin_regions(s, plc);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_NEAR(plain[0].thickness, mean, 1e-9);
    const std::vector<sizing::ThinRegion> measured = sizing::thin_regions(s, plc, sides);
    ASSERT_EQ(measured.size(), 1u);
    EXPECT_NEAR(measured[0].thickness, c.thickness, 1e-9);
    const MeshSizing completed = sizing::apply_cells_across(s, plc, sides);
    ASSERT_EQ(completed.solid_sizes.size(), 1u);
    EXPECT_NEAR(completed.solid_sizes[0].second, sizing::THIN_SIZE_PER_THICKNESS * c.thickness, 1e-9);
    EXPECT_TRUE(sizing::thin_regions(completed, plc, sides).empty());
    EXPECT_TRUE(sizing::thin_parts(completed, plc, sides).empty());
  }
}
