// Assembled scenes after T-junction repair and feature placing: boxes sharing part of a
// face, sheets on a box face and sheets standing on one (one of them leaves a junction
// after welding). No vertex lies inside another edge (brute force), every
// region's boundary is closed and consistently wound (trimesh), feature segments cut
// by other solids become chains, points become corners, edge curves are carried over,
// and the complex is the same on 1, 2 and 8 threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "geometry-kernel/geom/scene/assemble.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/scene_test_support.hpp"
#include "geometry-kernel/tests/python_reference.hpp"

using namespace tessark;
using tessark::testing::assembled;
using tessark::testing::box_solid;
using Owned = tessark::testing::OwnedScene;

namespace {

// The square sheet z = h over [lo, hi]², facing +z, its corners as points.
FacetedSolid plate_with_corners(double h, double lo, double hi) {
  FacetedSolid s = tessark::testing::plate(h, lo, hi);
  s.points = {{lo, lo, h}, {hi, lo, h}, {hi, hi, h}, {lo, hi, h}};
  return s;
}

EdgeCurve line_curve(const Vec3& a, const Vec3& b) {
  EdgeCurve c;
  c.curve = EdgeCurve::Line{a, vec3::sub(b, a)};
  c.samples = {a, b};
  return c;
}

// Box [0, 1]³ (id 1) with its top +x edge as a feature segment and a corner point; a
// box against part of its +x face (id 2) that cuts that edge in three; a box standing
// on part of its top face (id 3).
Owned boxes() {
  Owned s;
  s.objects.push_back(box_solid({0, 0, 0}, {1, 1, 1}));
  s.objects.back().feature_segments = {{{1, 0, 1}, {1, 1, 1}}};
  s.objects.back().points = {{1, 1, 1}, {5, 5, 5}};
  s.objects.push_back(box_solid({1, 0.25, 0.5}, {2, 0.5, 1}));
  s.objects.back().edge_curves = {line_curve({1, 0.25, 1}, {2, 0.25, 1})};
  s.objects.push_back(box_solid({0.2, 0.3, 1}, {0.7, 0.6, 1.4}));
  s.ids = {1, 2, 3};
  return s;
}

// Box [0, 1]³ (id 1) with two overlapping sheets on its top face, one reaching out.
Owned sheets_on_a_face() {
  Owned s;
  s.objects.push_back(box_solid({0, 0, 0}, {1, 1, 1}));
  s.ids = {1};
  s.sheets.push_back({plate_with_corners(1, 0.2, 0.6), 3});
  s.sheets.back().sheet.edge_curves = {line_curve({0.2, 0.2, 1}, {0.6, 0.2, 1})};
  s.sheets.push_back({plate_with_corners(1, 0.5, 1.5), 4});
  return s;
}

// The weld tolerance of assembly for these vertices.
double weld_eps(const Plc& plc) {
  Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (const Vec3& p : plc.vertices)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const Vec3 d = vec3::sub(hi, lo);
  return 1e-12 * std::sqrt(vec3::dot(d, d));
}

// A quad sheet a, b, c, d (one flat face).
FacetedSolid quad(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  FacetedSolid s;
  const Tri tris[2] = {{{a, b, c}}, {{a, c, d}}};
  s.push_face(PlanarFacet::make({a, b, c, d}), tris, 0);
  s.push_carrier({Carrier::Facets{}});
  return s;
}

// Box [0, 1]³ (id 1) with sheets standing on its top face, touching its edges at
// single points or coming within the weld tolerance of one.
Owned standing_sheets() {
  Owned s;
  s.objects.push_back(box_solid({0, 0, 0}, {1, 1, 1}));
  s.ids = {1};
  s.sheets.push_back({quad({0.5, 0, 1}, {0.5, 0.5, 1}, {0.5, 0.5, 2}, {0.5, 0, 2}), 3});
  s.sheets.push_back({quad({0.3, 0.7, 1}, {1, 0.7, 1}, {1, 0.7, 1.5}, {0.3, 0.7, 1.5}), 4});
  s.sheets.push_back({quad({1.0 / 3, 1.0 / 7, 1}, {1, 0.9, 1}, {1, 0.9, 1.3}, {1.0 / 3, 1.0 / 7, 1.3}), 5});
  // Its foot 1e-15 inside the top face, well within the weld tolerance of the front
  // face's top edge: a sliver of the top face goes, the front face is split.
  s.sheets.push_back({quad({0.25, 1e-15, 1}, {0.25, 0.5, 1}, {0.25, 0.5, 2}, {0.25, 1e-15, 2}), 6});
  return s;
}

// No vertex inside another edge (brute force), and each region's boundary, wound
// outward, closed and consistent for trimesh with the volume it finds.
void expect_repaired_and_closed(const Plc& plc, const std::map<std::uint32_t, double>& want) {
  ASSERT_FALSE(plc.triangles.empty());
  EXPECT_EQ(tessark::testing::count_junctions(plc.vertices, plc.triangles, weld_eps(plc)), 0u);
  std::map<std::uint32_t, nlohmann::json> tris;
  for (std::size_t i = 0; i < plc.triangles.size(); ++i) {
    const RegionPair r = plc.triangle_regions[i];
    if (r.front == r.back) continue;
    const auto& t = plc.triangles[i];
    if (r.back != 0) tris[r.back].push_back({t[0], t[1], t[2]});
    if (r.front != 0) tris[r.front].push_back({t[0], t[2], t[1]});
  }
  nlohmann::json points = nlohmann::json::array();
  for (const Vec3& p : plc.vertices) points.push_back({p[0], p[1], p[2]});
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& [region, t] : tris)
    cases.push_back({{"name", std::to_string(region)}, {"points", points}, {"triangles", t}});
  const nlohmann::json checked = tessark::testing::python_reference("trimesh_check.py", cases);
  ASSERT_TRUE(checked.is_array() && checked.size() == want.size()) << "trimesh check failed";
  for (const auto& c : checked) {
    SCOPED_TRACE("region " + c["name"].get<std::string>());
    EXPECT_TRUE(c["watertight"].get<bool>());
    EXPECT_TRUE(c["winding_consistent"].get<bool>());
    const auto region = static_cast<std::uint32_t>(std::stoul(c["name"].get<std::string>()));
    ASSERT_TRUE(want.contains(region));
    EXPECT_NEAR(c["volume"].get<double>(), want.at(region), 1e-12);
  }
}

std::uint32_t vertex_at(const Plc& plc, const Vec3& p) {
  for (std::size_t v = 0; v < plc.vertices.size(); ++v)
    if (plc.vertices[v] == p) return static_cast<std::uint32_t>(v);
  ADD_FAILURE() << "no vertex at " << p[0] << " " << p[1] << " " << p[2];
  return std::numeric_limits<std::uint32_t>::max();
}

PlcEdge edge_between(const Plc& plc, const Vec3& a, const Vec3& b) {
  const std::uint32_t i = vertex_at(plc, a), j = vertex_at(plc, b);
  return {std::min(i, j), std::max(i, j)};
}

}  // namespace

TEST(ScenePlcFeatures, BoxesSharingPartOfAFace) {
  const Owned scene = boxes();
  const Plc plc = assembled(scene);
  expect_repaired_and_closed(plc, {{1, 1.0}, {2, 0.125}, {3, 0.06}});

  // The top +x edge of the first box, cut by the second box at y = 0.25 and 0.5.
  const std::vector<PlcEdge> want = [&] {
    std::vector<PlcEdge> e = {edge_between(plc, {1, 0, 1}, {1, 0.25, 1}), edge_between(plc, {1, 0.25, 1}, {1, 0.5, 1}),
                              edge_between(plc, {1, 0.5, 1}, {1, 1, 1})};
    std::sort(e.begin(), e.end());
    return e;
  }();
  EXPECT_EQ(plc.feature_edges, want);
  EXPECT_EQ(plc.corners, (std::vector<std::uint32_t>{vertex_at(plc, {1, 1, 1})}));
  ASSERT_EQ(plc.edge_curves.size(), 1u);
  EXPECT_EQ(plc.edge_curves[0], scene.objects[1].edge_curves[0]);
}

TEST(ScenePlcFeatures, SheetsOnABoxFace) {
  const Owned scene = sheets_on_a_face();
  const Plc plc = assembled(scene);
  expect_repaired_and_closed(plc, {{1, 1.0}});
  // The four corners of each sheet, eight distinct vertices.
  std::vector<std::uint32_t> want;
  for (const SheetEntry& s : scene.sheets)
    for (const Vec3& p : s.sheet.points) want.push_back(vertex_at(plc, p));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(plc.corners, want);
  ASSERT_EQ(plc.edge_curves.size(), 1u);
  EXPECT_EQ(plc.edge_curves[0].samples, scene.sheets[0].sheet.edge_curves[0].samples);
}

TEST(ScenePlcFeatures, SheetsStandingOnABox) {
  const Plc plc = assembled(standing_sheets());
  expect_repaired_and_closed(plc, {{1, 1.0}});
}

TEST(ScenePlcFeatures, SameComplexForAnyThreadCount) {
  for (const Owned& scene : {boxes(), sheets_on_a_face(), standing_sheets()})
    tessark::testing::expect_same_complex_on_any_thread_count(scene);
}

TEST(ScenePlcFeatures, FaceIndexNamesItsObject) {
  Owned s;
  s.objects = {box_solid({0, 0, 0}, {1, 1, 1}), box_solid({2, 0, 0}, {3, 1, 1})};
  s.ids = {1, 2};
  s.sheets = {{tessark::testing::plate(5, 0, 1), 3}, {tessark::testing::plate(6, 0, 1), 9}};
  struct Case {
    std::uint32_t face;
    ObjectRef want;
  };
  const Case cases[] = {{0, SolidIndex{0}}, {5, SolidIndex{0}}, {6, SolidIndex{1}},
                        {11, SolidIndex{1}}, {12, SheetNumber{3}}, {13, SheetNumber{9}}};
  for (const Case& c : cases) EXPECT_EQ(scene::object_of_face(s.view(), c.face), c.want) << c.face;
}
