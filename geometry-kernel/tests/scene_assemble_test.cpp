// Scene assembly on boxes, sheets and faceted spheres: the regions of overlapping,
// touching and fused solids (checked through region thicknesses and the sides of the
// shared faces), sheets inside, outside and on a solid, the coordinate snap, non-flat
// face outlines, failures naming their object, the self-check text and one complex for
// any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/scene/assemble.hpp"
#include "geometry-kernel/geom/scene/classify_piece.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"
#include "geometry-kernel/tests/scene_test_support.hpp"

using namespace tessark;
using tessark::testing::assembled;
using tessark::testing::box_solid;
using tessark::testing::plate;
using Owned = tessark::testing::OwnedScene;

namespace {

using Thickness = std::vector<std::pair<std::uint32_t, double>>;

void expect_thickness(const Plc& plc, const Thickness& want) {
  const Thickness got = plc.region_thickness();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_NEAR(got[i].second, want[i].second, 1e-14) << "region " << got[i].first;
  }
}

// The regions of the triangles whose corners all satisfy `where`.
std::vector<RegionPair> regions_where(const Plc& plc, auto&& where) {
  std::vector<RegionPair> out;
  for (std::size_t i = 0; i < plc.triangles.size(); ++i)
    if (std::all_of(plc.triangles[i].begin(), plc.triangles[i].end(),
                    [&](std::uint32_t v) { return where(plc.vertices[v]); }))
      out.push_back(plc.triangle_regions[i]);
  return out;
}

std::vector<std::uint32_t> sheets_where(const Plc& plc, auto&& where) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < plc.triangles.size(); ++i)
    if (std::all_of(plc.triangles[i].begin(), plc.triangles[i].end(),
                    [&](std::uint32_t v) { return where(plc.vertices[v]); }))
      out.push_back(plc.triangle_sheets[i]);
  return out;
}

std::size_t count_named(const std::vector<log::Metric>& metrics, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(metrics.begin(), metrics.end(), [&](const log::Metric& m) { return m.name == name; }));
}

}  // namespace

TEST(SceneAssemble, EmptySceneGivesEmptyComplexAndNoWarning) {
  log::begin();
  const Plc plc = assembled(Owned{});
  const log::Session session = log::end(log::Clock::now());
  EXPECT_TRUE(plc.vertices.empty());
  EXPECT_TRUE(plc.triangles.empty());
  EXPECT_TRUE(plc.carriers.empty());
  EXPECT_TRUE(session.records.empty() ||
              std::none_of(session.records.begin(), session.records.end(),
                           [](const log::LogRecord& r) { return r.level == log::Level::Warn; }));
}

TEST(SceneAssemble, LoneSolidsAndTheirThickness) {
  Owned cube;
  cube.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  log::begin();
  const Plc plc = assembled(cube);
  const log::Session session = log::end(log::Clock::now());
  expect_thickness(plc, {{1, 1.0 / 3.0}});
  // A lone solid's pieces: outside in front, the solid behind.
  for (const RegionPair& r : plc.triangle_regions) EXPECT_EQ(r, (RegionPair{0, 1}));
  EXPECT_EQ(plc.vertices.size(), 8u);
  EXPECT_EQ(plc.carriers.size(), 6u);
  EXPECT_EQ(plc.face_roles, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(plc.face_solids, std::vector<std::uint32_t>(6, 0));
  EXPECT_EQ(plc.placements.size(), 1u);
  // Each flat face enters the arrangement whole.
  std::vector<std::string> order;
  for (const auto& m : session.metrics) order.push_back(m.name);
  EXPECT_EQ(order, (std::vector<std::string>{"assemble.input_facets", "plc.vertices", "plc.triangles", "plc.features"}));
  EXPECT_EQ(session.metrics[0].value, 6.0);
  std::vector<std::string> timings;
  for (const auto& t : session.timings) timings.push_back(t.name);
  EXPECT_EQ(timings, (std::vector<std::string>{"assemble.arrange", "assemble.classify_emit", "assemble.check"}));

  Owned slab;
  slab.solid(box_solid({0, 0, 0}, {10, 10, 0.1}), 2);
  expect_thickness(assembled(slab), {{2, 0.09803921568627451}});
}

TEST(SceneAssemble, OverlapBelongsToTheLaterSolid) {
  Owned scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  scene.solid(box_solid({0.5, 0, 0}, {1.5, 1, 1}), 2);
  const Plc plc = assembled(scene);
  expect_thickness(plc, {{1, 0.25}, {2, 1.0 / 3.0}});
  // The first cube's face x = 1 lies inside the second and is gone; the second's face
  // x = 0.5 separates them, 1 in front, 2 behind.
  EXPECT_TRUE(regions_where(plc, [](const Vec3& p) { return p[0] == 1; }).empty());
  const auto inner = regions_where(plc, [](const Vec3& p) { return p[0] == 0.5; });
  ASSERT_FALSE(inner.empty());
  for (const RegionPair& r : inner) EXPECT_EQ(r, (RegionPair{1, 2}));
  for (const RegionPair& r : plc.triangle_regions) EXPECT_NE(r.front, r.back);
  EXPECT_EQ(plc.face_solids.size(), 12u);
  EXPECT_EQ(plc.face_solids[6], 1u);
  EXPECT_EQ(plc.face_roles[6], 0u);
}

TEST(SceneAssemble, TouchingSolidsShareOneFace) {
  // Different ids: the shared face is kept once, wound as the first solid's, (2, 1).
  Owned two;
  two.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  two.solid(box_solid({1, 0, 0}, {3, 1, 1}), 2);
  const Plc plc = assembled(two);
  expect_thickness(plc, {{1, 1.0 / 3.0}, {2, 0.4}});
  const auto shared = regions_where(plc, [](const Vec3& p) { return p[0] == 1; });
  ASSERT_FALSE(shared.empty());
  for (const RegionPair& r : shared) EXPECT_EQ(r, (RegionPair{2, 1}));
  for (std::size_t i = 0; i < plc.triangles.size(); ++i) {
    const auto& t = plc.triangles[i];
    if (plc.vertices[t[0]][0] != 1 || plc.vertices[t[1]][0] != 1 || plc.vertices[t[2]][0] != 1) continue;
    const Vec3 n = vec3::cross(vec3::sub(plc.vertices[t[1]], plc.vertices[t[0]]),
                               vec3::sub(plc.vertices[t[2]], plc.vertices[t[0]]));
    EXPECT_GT(n[0], 0);  // the first cube's +x face
    EXPECT_LT(plc.triangle_faces[i], 6u);
  }

  // One id: the shared face has the region on both sides and goes; the two merge.
  Owned fused;
  fused.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  fused.solid(box_solid({1, 0, 0}, {3, 1, 1}), 1);
  const Plc merged = assembled(fused);
  expect_thickness(merged, {{1, 3.0 / 7.0}});
  EXPECT_TRUE(regions_where(merged, [](const Vec3& p) { return p[0] == 1; }).empty());
}

TEST(SceneAssemble, SheetsInsideOutsideAndOnASolid) {
  Owned scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 4);
  scene.sheets.push_back({plate(0.5, 0.25, 0.75), 7});  // inside the solid
  scene.sheets.push_back({plate(2.0, 0.0, 1.0), 8});    // outside
  scene.sheets.push_back({plate(1.0, 0.0, 1.0), 9});    // on the top face
  const Plc plc = assembled(scene);
  auto at_height = [](double h) { return [h](const Vec3& p) { return p[2] == h; }; };
  for (const RegionPair& r : regions_where(plc, at_height(0.5))) EXPECT_EQ(r, (RegionPair{4, 4}));
  for (std::uint32_t s : sheets_where(plc, at_height(0.5))) EXPECT_EQ(s, 7u);
  for (const RegionPair& r : regions_where(plc, at_height(2.0))) EXPECT_EQ(r, (RegionPair{0, 0}));
  for (std::uint32_t s : sheets_where(plc, at_height(2.0))) EXPECT_EQ(s, 8u);
  // The sheet on the face merges with it: the face's regions, the sheet's number.
  const auto top = regions_where(plc, at_height(1.0));
  ASSERT_FALSE(top.empty());
  for (const RegionPair& r : top) EXPECT_EQ(r, (RegionPair{0, 4}));
  for (std::uint32_t s : sheets_where(plc, at_height(1.0))) EXPECT_EQ(s, 9u);
  EXPECT_EQ(sheets_where(plc, at_height(0.5)).size(), 2u);
  // A sheet's faces: no solid, roles from 0.
  ASSERT_EQ(plc.face_solids.size(), 9u);
  EXPECT_EQ(plc.face_solids[6], 4294967295u);
  EXPECT_EQ(plc.face_roles[6], 0u);
  EXPECT_EQ(plc.placements.size(), 1u);
  expect_thickness(plc, {{4, 1.0 / 3.0}});
}

TEST(SceneAssemble, SnapMovesSharedCoordinatesOnly) {
  const double off = 1 + 1e-14;
  Owned tie;
  tie.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  tie.solid(box_solid({off, 0, 0}, {2, 1, 1}), 2);
  const CoordinateSnap snap = scene::snap_coordinates(tie.view());
  // Four vertices each: the smaller value wins.
  ASSERT_EQ(snap.axes[0].size(), 2u);
  EXPECT_EQ(snap.apply({off, 0, 0})[0], 1.0);
  EXPECT_EQ(snap.apply({1, 0, 0})[0], 1.0);
  EXPECT_TRUE(snap.axes[1].empty() && snap.axes[2].empty());
  // Assembled, the two cubes touch.
  const Plc plc = assembled(tie);
  expect_thickness(plc, {{1, 1.0 / 3.0}, {2, 1.0 / 3.0}});
  for (const Vec3& p : plc.vertices) EXPECT_NE(p[0], off);

  // More vertices at the larger value: it wins.
  Owned more = tie;
  more.solid(box_solid({off, 2, 0}, {2, 3, 1}), 3);
  EXPECT_EQ(scene::snap_coordinates(more.view()).apply({1, 0, 0})[0], off);

  // Only two vertices at the other value, an edge against the cube's face: the edge
  // follows the face; the face does not move onto the edge.
  Owned two;
  two.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  FacetedSolid wedge = tessark::testing::mesh_solid({{off, 0, 0}, {off, 1, 0}, {2, 0, 0}, {2, 0, 1}},
                                                    {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}});
  two.solid(wedge, 2);
  const CoordinateSnap edge = scene::snap_coordinates(two.view());
  EXPECT_EQ(edge.apply({off, 0, 0})[0], 1.0);
  EXPECT_EQ(edge.apply({1, 0, 0})[0], 1.0);
  // Nothing drawn three times: nothing moves.
  Owned loose;
  loose.solid(wedge, 2);
  loose.solid(tessark::testing::mesh_solid({{1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {0, 0, 1}},
                                           {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}}),
              3);
  EXPECT_TRUE(scene::snap_coordinates(loose.view()).empty());
}

// Faces 1e-9 apart in a scene of size 2 (an overlap, a gap, corners offset on two axes)
// are one face: the boxes touch, as if drawn so, the later one moved onto the earlier.
// At 1e-6 apart they stay apart.
TEST(SceneAssemble, FacesCloserThanTheModelToleranceMerge) {
  struct Case {
    const char* what;
    Vec3 lo;
    bool merged;
  };
  const double d = 1e-9;
  for (const Case c : {Case{"overlap", {1 - d, 0, 0}, true}, Case{"gap", {1 + d, 0, 0}, true},
                       Case{"corner", {1 - d, 1 - d, 0}, true}, Case{"apart", {1 + 1e-6, 0, 0}, false}}) {
    Owned scene;
    scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
    scene.solid(box_solid(c.lo, vec3::add(c.lo, {1, 1, 1})), 2);
    const Plc plc = assembled(scene);
    // Two coordinates near 1 on one axis are faces left apart.
    bool apart = false;
    for (int k : {0, 1}) {
      std::set<double> near_one;
      for (const Vec3& p : plc.vertices)
        if (std::fabs(p[k] - 1) < 1e-5) near_one.insert(p[k]);
      apart = apart || near_one.size() > 1;
      if (c.merged) { EXPECT_TRUE(near_one.empty() || near_one == std::set<double>{1.0}) << c.what; }
    }
    EXPECT_EQ(apart, !c.merged) << c.what;
  }
}

// Where the later solid covers a coplanar face of the earlier one, the covered piece
// takes the later solid's face: the earlier face's edge inside it is no edge of the
// model (left behind, it split the face into a strip as thin as the overlap).
TEST(SceneAssemble, CoveredFacePiecesTakeTheFrontSolidsFace) {
  Owned scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  scene.solid(box_solid({0.55, 0, 0}, {1.55, 1, 1}), 2);
  const Plc plc = assembled(scene);
  std::size_t covered = 0;
  for (std::size_t i = 0; i < plc.triangles.size(); ++i) {
    const auto& t = plc.triangles[i];
    if (plc.vertices[t[0]][1] != 0 || plc.vertices[t[1]][1] != 0 || plc.vertices[t[2]][1] != 0) continue;
    double x_min = 2;
    for (std::uint32_t v : t) x_min = std::min(x_min, plc.vertices[v][0]);
    if (x_min < 0.55) continue;
    ++covered;
    EXPECT_GE(plc.triangle_faces[i], 6u) << "the second box's y = 0 face";
  }
  EXPECT_GT(covered, 0u);
}

TEST(SceneAssemble, BentOutlineEntersTriangleByTriangle) {
  // A box whose top face is bent: one corner raised, the face still one record.
  FacetedSolid bent = box_solid({0, 0, 0}, {1, 1, 1});
  const Vec3 raised{1, 1, 1.001};
  for (Tri& t : bent.triangles)
    for (Vec3& p : t.v)
      if (p == Vec3{1, 1, 1}) p = raised;
  for (FaceLoops& loops : bent.face_loops)
    for (Vec3& p : loops.outer)
      if (p == Vec3{1, 1, 1}) p = raised;
  Owned scene;
  scene.solid(bent, 1);
  log::begin();
  const Plc plc = assembled(scene);
  const log::Session session = log::end(log::Clock::now());
  // Raised along z, the corner leaves the +x and +y faces flat and bends the top.
  EXPECT_EQ(count_named(session.metrics, "assemble.nonplanar_flats"), 1u);
  ASSERT_EQ(session.metrics.front().name, "assemble.nonplanar_flats");
  auto input = std::find_if(session.metrics.begin(), session.metrics.end(),
                            [](const log::Metric& m) { return m.name == "assemble.input_facets"; });
  ASSERT_NE(input, session.metrics.end());
  EXPECT_EQ(input->value, 5 + 2.0);
  for (const RegionPair& r : plc.triangle_regions) EXPECT_EQ(r, (RegionPair{0, 1}));
}

TEST(SceneAssemble, FailuresNameTheirObject) {
  // A sheet with a coordinate that is not finite fails in the arrangement.
  Owned scene;
  scene.solid(box_solid({0, 0, 0}, {1, 1, 1}), 1);
  FacetedSolid broken = plate(0.5, 0.25, 0.75);
  broken.triangles[1].v[2][0] = std::numeric_limits<double>::infinity();
  scene.sheets.push_back({broken, 3});
  auto out = scene::assemble(scene.view());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().object, ObjectRef{SheetNumber{3}});
  EXPECT_TRUE(to_text(out.error()).starts_with("sheet 3 does not assemble: facet ")) << to_text(out.error());

}

TEST(SceneClassifyPiece, NoGenericRayIsAFailureNotAnInternalError) {
  // A sheet piece inside a cube, classified against a padded box without bounds: every
  // ray target is at infinity, no ray is generic, and the piece fails with the
  // classifier's message for assembly to report against its object.
  const FacetedSolid cube = box_solid({0, 0, 0}, {1, 1, 1});
  const FacetedSolid sheet = plate(0.5, 0.25, 0.75);
  std::vector<planar::InputFacet> facets{{PlanarFacet{sheet.face_loops[0].outer, {}}, sheet.triangles}};
  auto arranged = planar::arrange_planar_facets(facets);
  ASSERT_TRUE(arranged.ok());
  const std::vector<FacetSource> sources{{SheetNumber{5}, 6}};
  const std::vector<std::uint32_t> ids{1};
  const std::vector<classify::TriangleGrid> grids{classify::TriangleGrid::build(cube.triangles, 1e-6)};
  std::vector<classify::Box6> boxes{{-1e-6, -1e-6, -1e-6, 1 + 1e-6, 1 + 1e-6, 1 + 1e-6}};
  scene::PieceContext ctx{std::span<const FacetedSolid>(&cube, 1), ids, facets, sources, arranged->triangulations,
                          grids, boxes};
  auto inside = scene::classify_piece(ctx, 0, 0);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, (RegionPair{1, 1}));
  const double inf = std::numeric_limits<double>::infinity();
  boxes[0] = {-inf, -inf, -inf, inf, inf, inf};
  auto out = scene::classify_piece(ctx, 0, 0);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "no generic ray target found in 32 attempts");
}

TEST(SceneAssemble, DescribeTriangle) {
  Plc plc;
  plc.vertices = {{1, 0, 0}, {1, 0.5, 0}, {1, 0.25, 0}};
  plc.triangles = {{0, 1, 2}};
  plc.triangle_sheets = {0};
  plc.triangle_faces = {2};
  plc.triangle_regions = {{0, 1}};
  plc.face_solids = {0, 0, 0};
  plc.face_roles = {0, 1, 2};
  EXPECT_EQ(scene::describe_triangle(plc, 0), "triangle 0 (solid 0, role 2, regions [0, 1], at [1.0, 0.25, 0.0])");
  plc.triangle_faces = {5};
  EXPECT_EQ(scene::describe_triangle(plc, 0),
            "triangle 0 (solid 4294967295, role 4294967295, regions [0, 1], at [1.0, 0.25, 0.0])");
  EXPECT_THROW((void)scene::describe_triangle(plc, 1), quellon::InternalError);
}

TEST(SceneClassifyPiece, RepresentativePoint) {
  const Tri plane{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
  // A well-shaped piece: its double centroid, lifted exactly into the plane.
  ExactPoint a(0, 0, 0), b(1, 1, 0), c(0, 1, 0);
  EXPECT_EQ(scene::representative_point(plane, a, b, c).kind(), ExactPoint::Kind::TriangleParam);
  // A sliver whose double centroid rounds onto its long edge: the exact centroid.
  ExactPoint s(0.5, 0.5 + 1.2e-16, 0);
  ASSERT_NE(s.xyz()[1], 0.5);
  EXPECT_EQ(scene::representative_point(plane, a, b, s).kind(), ExactPoint::Kind::Centroid);
}

TEST(SceneAssemble, SameComplexForAnyThreadCount) {
  Owned scene;
  scene.solid(box_solid({0, 0, 0}, {2, 2, 1}), 1);
  scene.solid(tessark::testing::sphere_solid({1.0, 1.1, 0.9}, 0.7, 12), 2);
  scene.solid(box_solid({0.5, 0.3, 0.2}, {1.7, 0.9, 1.6}), 3);
  scene.solid(box_solid({1.5, 1.5, -0.5}, {2.5, 2.5, 0.5}), 1);
  scene.sheets.push_back({plate(0.6, -0.5, 2.5), 5});
  tessark::testing::expect_same_complex_on_any_thread_count(scene);
}
