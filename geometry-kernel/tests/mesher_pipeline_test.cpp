// The per-block pipeline's stages on hand-made surfaces and meshes (region boundaries,
// the joins of the region jobs, point tags, the cut model's renumbering, the periodic
// pairing) and the whole road on assembled solids.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tests/surface_mesher_support.hpp"
#include "geometry-kernel/tet/mesher/pipeline.hpp"
#include "geometry-kernel/tet/predicates.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

using PipelineTri = std::array<std::uint32_t, 3>;

BrepFace pipeline_face(std::uint32_t front, std::uint32_t back) {
  BrepFace f;
  f.regions = RegionPair{front, back};
  return f;
}

// The twelve triangles of the box [lo, lo + 1]^3 over points base .. base + 7, normals
// outward (point k has coordinates lo + bits of k: x bit 0, y bit 1, z bit 2).
std::vector<PipelineTri> pipeline_cube_triangles(std::uint32_t base, bool inward) {
  const std::vector<std::array<std::uint32_t, 4>> quads{
      {0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::vector<PipelineTri> out;
  for (const auto& q : quads) {
    PipelineTri a{base + q[0], base + q[1], base + q[2]}, b{base + q[0], base + q[2], base + q[3]};
    if (inward) std::swap(a[1], a[2]), std::swap(b[1], b[2]);
    out.push_back(a);
    out.push_back(b);
  }
  return out;
}

void pipeline_add_cube(SurfaceMesh& s, const Vec3& lo) {
  for (std::uint32_t k = 0; k < 8; ++k)
    s.points.push_back({lo[0] + (k & 1), lo[1] + ((k >> 1) & 1), lo[2] + ((k >> 2) & 1)});
}

double pipeline_tet_volume(std::span<const Vec3> p, const TetCorners& t) {
  const Vec3 a = vec3::sub(p[t[1]], p[t[0]]), b = vec3::sub(p[t[2]], p[t[0]]), c = vec3::sub(p[t[3]], p[t[0]]);
  return std::abs(vec3::dot(a, vec3::cross(b, c))) / 6.0;
}

std::vector<double> pipeline_metric(const log::Session& s, const std::string& name) {
  std::vector<double> out;
  for (const auto& m : s.metrics)
    if (m.name == name) out.push_back(m.value);
  return out;
}

}  // namespace

TEST(MesherPipeline, RegionIdsAreTheNonzeroSidesAscending) {
  struct Case {
    std::vector<RegionPair> faces;
    std::vector<std::uint32_t> ids;
  };
  const std::vector<Case> cases{
      {{}, {}},
      {{{0, 0}}, {}},
      {{{0, 3}, {3, 1}, {1, 0}}, {1, 3}},
      {{{7, 7}, {2, 0}, {0, 2}}, {2, 7}},
  };
  for (const Case& c : cases) {
    BrepModel brep;
    for (const RegionPair& r : c.faces) brep.faces.push_back(pipeline_face(r.front, r.back));
    EXPECT_EQ(mesher::region_ids(brep), c.ids);
  }
}

TEST(MesherPipeline, RegionBoundaryOrientsSheetsAndCancelsOppositeFaces) {
  struct Case {
    const char* what;
    std::vector<RegionPair> regions;
    std::vector<std::vector<PipelineTri>> triangles;
    std::vector<PipelineTri> expected;
    std::vector<std::uint32_t> other;
  };
  const std::vector<Case> cases{
      {"region on the back: as stored", {{4, 1}}, {{{0, 1, 2}}}, {{0, 1, 2}}, {4}},
      {"region on the front: reversed", {{1, 4}}, {{{0, 1, 2}}}, {{0, 2, 1}}, {4}},
      {"an embedded sheet enters both ways and stays", {{1, 1}}, {{{0, 1, 2}, {0, 2, 3}}},
       {{0, 2, 1}, {0, 1, 2}, {0, 3, 2}, {0, 2, 3}}, {1, 1, 1, 1}},
      {"two faces over one triangle, opposite: cancel", {{0, 1}, {0, 1}, {0, 1}}, {{{0, 1, 2}}, {{2, 1, 0}}, {{0, 1, 3}}},
       {{0, 1, 3}}, {0}},
      {"two faces over one triangle, alike: both stay", {{0, 1}, {2, 1}}, {{{0, 1, 2}}, {{1, 2, 0}}},
       {{0, 1, 2}, {1, 2, 0}}, {0, 2}},
      {"three over one triangle: all stay", {{0, 1}, {0, 1}, {0, 1}}, {{{0, 1, 2}}, {{0, 2, 1}}, {{1, 0, 2}}},
       {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}}, {0, 0, 0}},
      {"faces of other regions and faces without a list add nothing", {{0, 2}, {0, 1}, {0, 1}}, {{{0, 1, 2}}, {{3, 4, 5}}},
       {{3, 4, 5}}, {0}},
  };
  for (const Case& c : cases) {
    std::vector<BrepFace> faces;
    for (const RegionPair& r : c.regions) faces.push_back(pipeline_face(r.front, r.back));
    const RegionBoundary b = mesher::region_boundary(faces, c.triangles, 1);
    EXPECT_EQ(b.triangles, c.expected) << c.what;
    EXPECT_EQ(b.other_side, c.other) << c.what;
  }
}

namespace {

// Two unit cubes, region 1 at the origin and region 2 at x = 2 (faces 0..11 and 12..23,
// one triangle each), both with outward normals and the outside in front.
SurfaceMesh pipeline_two_cubes(BrepModel& brep, bool second_inverted = false, std::uint32_t first = 1,
                               std::uint32_t second = 2) {
  SurfaceMesh s;
  pipeline_add_cube(s, {0, 0, 0});
  pipeline_add_cube(s, {2, 0, 0});
  for (const PipelineTri& t : pipeline_cube_triangles(0, false)) {
    s.face_triangles.push_back({t});
    brep.faces.push_back(pipeline_face(0, first));
  }
  for (const PipelineTri& t : pipeline_cube_triangles(8, second_inverted)) {
    s.face_triangles.push_back({t});
    brep.faces.push_back(pipeline_face(0, second));
  }
  return s;
}

}  // namespace

namespace {

// The two cubes filled and refined at a constant size h with the given point limit.
struct PipelineFilled {
  BlockMesh mesh;
  std::size_t after_cdt = 0;
  log::Session session;
};

PipelineFilled pipeline_fill(double h, std::uint64_t volume_limit) {
  BrepModel brep;
  SurfaceMesh s = pipeline_two_cubes(brep);
  const std::vector<std::uint32_t> regions = mesher::region_ids(brep);
  PipelineFilled out;
  log::begin();
  auto joined = mesher::tetrahedralize_regions(s, brep, regions);
  EXPECT_TRUE(joined.ok());
  if (!joined.ok()) return out;
  out.after_cdt = joined->points.size();
  const SizeField field({SizeNode{h}}, {0, 0, 0}, {3, 1, 1}, 0.0);
  MeshSizing sizing;
  sizing.volume_limit = volume_limit;
  mesher::refine_regions(std::move(joined).value(), regions, s.points.size(), field, sizing, out.mesh);
  out.session = log::end(log::Clock::now());
  return out;
}

}  // namespace

TEST(MesherPipeline, RegionsFillRefineAndJoinInRegionOrder) {
  struct Case {
    double h;
    std::uint64_t limit;
    bool refined;
  };
  // A field far coarser than the cubes adds no point; a fine one adds points in both
  // regions; a limit of 0 counts as 1, one point per region at most.
  for (const Case c : {Case{100.0, 1000000, false}, Case{0.3, 1000000, true}, Case{0.3, 0, true}}) {
    const PipelineFilled f = pipeline_fill(c.h, c.limit);
    const BlockMesh& mesh = f.mesh;
    ASSERT_EQ(mesh.tets.size(), mesh.tet_tags.size());
    std::map<std::uint32_t, double> volume;
    for (std::size_t i = 0; i < mesh.tets.size(); ++i) {
      const TetCorners& t = mesh.tets[i];
      for (std::uint32_t v : t) ASSERT_LT(v, mesh.points.size());
      EXPECT_GT(predicates::orient3d(mesh.points[t[0]], mesh.points[t[1]], mesh.points[t[2]], mesh.points[t[3]]), 0.0);
      volume[mesh.tet_tags[i]] += pipeline_tet_volume(mesh.points, t);
      // Every corner lies in its region's cube: no mark was joined with another
      // region's base.
      const double x0 = mesh.tet_tags[i] == 1 ? 0.0 : 2.0;
      for (std::uint32_t v : t) {
        EXPECT_GE(mesh.points[v][0], x0 - 1e-12);
        EXPECT_LE(mesh.points[v][0], x0 + 1 + 1e-12);
      }
    }
    EXPECT_NEAR(volume[1], 1.0, 1e-12);
    EXPECT_NEAR(volume[2], 1.0, 1e-12);
    EXPECT_TRUE(std::is_sorted(mesh.tet_tags.begin(), mesh.tet_tags.end()));
    const auto steiner = pipeline_metric(f.session, "volume.steiner_points");
    const auto interior = pipeline_metric(f.session, "volume.interior_points");
    ASSERT_EQ(steiner.size(), 1u);
    EXPECT_EQ(steiner[0], static_cast<double>(f.after_cdt - 16));
    EXPECT_EQ(interior, std::vector<double>{static_cast<double>(mesh.points.size() - 16)});
    if (!c.refined) { EXPECT_EQ(interior, steiner); }
    if (c.refined) { EXPECT_GT(mesh.points.size(), f.after_cdt); }
    if (c.limit == 0) { EXPECT_LE(mesh.points.size(), f.after_cdt + 2); }
  }
}

TEST(MesherPipeline, TheSmallestFailedRegionIsNamed) {
  // Regions 5 and 3 are bounded inside out; region 1 fills.
  BrepModel brep;
  SurfaceMesh s = pipeline_two_cubes(brep, true, 5, 3);
  SurfaceMesh third;
  pipeline_add_cube(third, {4, 0, 0});
  for (const Vec3& p : third.points) s.points.push_back(p);
  // Region 5's cube turned inside out too.
  for (std::size_t f = 0; f < 12; ++f) std::swap(s.face_triangles[f][0][1], s.face_triangles[f][0][2]);
  for (const PipelineTri& t : pipeline_cube_triangles(16, false)) {
    s.face_triangles.push_back({t});
    brep.faces.push_back(pipeline_face(0, 1));
  }
  const std::vector<std::uint32_t> regions = mesher::region_ids(brep);
  ASSERT_EQ(regions, (std::vector<std::uint32_t>{1, 3, 5}));
  log::begin();
  auto joined = mesher::tetrahedralize_regions(s, brep, regions);
  const log::Session session = log::end(log::Clock::now());
  ASSERT_FALSE(joined.ok());
  const auto* failed = std::get_if<MeshError::RegionNotFilled>(&joined.error().value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->region, 3u);
  EXPECT_TRUE(pipeline_metric(session, "volume.steiner_points").empty());
  EXPECT_EQ(std::count_if(session.timings.begin(), session.timings.end(),
                          [](const log::Timing& t) { return t.name == "volume.cdt"; }),
            1);
}

TEST(MesherPipeline, PointTagsLetEdgesOverwriteFacesAndVerticesBoth) {
  // Points 0, 1 vertices; 2 on edge 0 (between them); 3, 4 face points; 5 on no face.
  SurfaceMesh s;
  s.points.resize(6);
  s.face_triangles = {{{0, 2, 3}}, {{2, 1, 4}, {0, 1, 2}}};
  s.edge_samples = {{0, 2, 1}, {}, {1, 0}};
  const SurfaceTags tags = mesher::point_tags(2, s);
  const std::vector<PointTag> expected{{PointTagKind::Vertex, 0}, {PointTagKind::Vertex, 1},
                                       {PointTagKind::Curve, 0},  {PointTagKind::Surface, 0},
                                       {PointTagKind::Surface, 1}, {PointTagKind::Interior, NONE}};
  ASSERT_EQ(tags.tags.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tags.tags[i].kind, expected[i].kind) << i;
    EXPECT_EQ(tags.tags[i].id, expected[i].id) << i;
  }
  ASSERT_EQ(tags.segments.size(), 3u);
  const std::vector<std::array<std::uint32_t, 3>> segments{{0, 2, 0}, {2, 1, 0}, {1, 0, 2}};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ((std::array<std::uint32_t, 3>{tags.segments[i].points[0], tags.segments[i].points[1],
                                            tags.segments[i].curve}),
              segments[i]);
  // A vertex count beyond the points is a broken invariant.
  EXPECT_THROW((void)mesher::point_tags(7, s), quellon::InternalError);
}

TEST(MesherPipeline, MatchingPairsTakeTheFirstValueOfEachModelId) {
  const std::vector<std::optional<std::uint32_t>> model_of{std::nullopt, 4, 2, 4, 9, std::nullopt, 2};
  const SizeList values{{2, 0.5}, {4, 0.25}, {2, 0.125}, {7, 1.0}};
  EXPECT_EQ(blocks::matching_pairs(model_of, values), (SizeList{{1, 0.25}, {2, 0.5}, {3, 0.25}, {6, 0.5}}));
  EXPECT_TRUE(blocks::matching_pairs(model_of, {}).empty());

  CutModel cut;
  cut.face_origins = {{0, 0}, {1, 1}, {1, 0}};
  cut.edge_origins = {{PointTagKind::Curve, 3}, {PointTagKind::Surface, 3}, {PointTagKind::Curve, 0}};
  MeshSizing sizing;
  sizing.face_sizes = {{0, 0.1}, {1, 0.2}};
  sizing.face_curvature = {{1, 0.3}};
  sizing.edge_sizes = {{3, 0.4}, {0, 0.5}};
  sizing.edge_curvature = {{0, 0.6}};
  sizing.solid_sizes = {{1, 0.7}};
  const MeshSizing re = blocks::cut_sizing(sizing, cut);
  EXPECT_EQ(re.face_sizes, (SizeList{{1, 0.2}, {2, 0.1}}));
  EXPECT_EQ(re.face_curvature, (SizeList{{1, 0.3}}));
  EXPECT_EQ(re.edge_sizes, (SizeList{{0, 0.4}, {2, 0.5}}));  // an edge on a model face takes no edge size
  EXPECT_EQ(re.edge_curvature, (SizeList{{2, 0.6}}));
  EXPECT_EQ(re.solid_sizes, sizing.solid_sizes);
}

namespace {

// A cut fixture: 6 points; cut vertices 0 (on model vertex 1), 1 (on model edge 4) and
// 2 (on model vertex 0); the model has 2 vertices. Cut region 1 and 2 come from model
// region 7; cut face 0 from model face 5, cut face 1 is a cut sheet; cut edge 0 lies on
// model edge 4, cut edge 1 on model face 5.
struct PipelineCutFixture {
  CutModel cut;
  BlockMesh mesh;

  PipelineCutFixture() {
    cut.model.brep.vertices.resize(3);
    cut.region_origins = {0, 7, 7};
    cut.face_origins = {{1, 5}, {0, 0}};
    cut.edge_origins = {{PointTagKind::Curve, 4}, {PointTagKind::Surface, 5}};
    cut.vertex_origins = {{PointTagKind::Vertex, 1}, {PointTagKind::Curve, 4}, {PointTagKind::Vertex, 0}};
    for (int i = 0; i < 6; ++i) mesh.points.push_back({double(i), 0, 0});
    mesh.point_classes = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {2, 1}, {3, 0}};
    mesh.tets = {{0, 1, 2, 3}, {2, 3, 4, 5}};
    mesh.tet_tags = {1, 2};
    mesh.boundary_triangles = {{0, 1, {0, 1, 2}, 0}, {1, 2, {2, 3, 4}, 1}, {2, 0, {3, 4, 5}, 0}};
    mesh.boundary_edges = {{{0, 3}, 0}, {{3, 4}, 1}, {{4, 5}, 0}};
  }
};

}  // namespace

TEST(MesherPipeline, ACutMeshRenumbersEveryList) {
  PipelineCutFixture f;
  mesher::to_model_terms(f.mesh, f.cut, 2);
  // new: 0 -> 1, 1 -> 2, 2 -> 0, 3 -> 3, 4 -> 4, 5 -> 5.
  const std::vector<double> x{2, 0, 1, 3, 4, 5};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(f.mesh.points[i][0], x[i]) << i;
  const std::vector<std::array<std::uint32_t, 2>> classes{{0, 0}, {0, 1}, {1, 4}, {1, 4}, {3, 0}, {3, 0}};
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ((std::array<std::uint32_t, 2>{f.mesh.point_classes[i].kind, f.mesh.point_classes[i].id}), classes[i])
        << i;
  EXPECT_EQ(f.mesh.tets, (std::vector<TetCorners>{{1, 2, 0, 3}, {0, 3, 4, 5}}));
  EXPECT_EQ(f.mesh.tet_tags, (std::vector<std::uint32_t>{7, 7}));
  ASSERT_EQ(f.mesh.boundary_triangles.size(), 2u);
  EXPECT_EQ(f.mesh.boundary_triangles[0].corners, (std::array<std::uint32_t, 3>{1, 2, 0}));
  EXPECT_EQ(f.mesh.boundary_triangles[0].face, 5u);
  EXPECT_EQ(f.mesh.boundary_triangles[0].side0, 0u);
  EXPECT_EQ(f.mesh.boundary_triangles[0].side1, 7u);
  EXPECT_EQ(f.mesh.boundary_triangles[1].corners, (std::array<std::uint32_t, 3>{3, 4, 5}));
  EXPECT_EQ(f.mesh.boundary_triangles[1].side0, 7u);
  ASSERT_EQ(f.mesh.boundary_edges.size(), 2u);
  EXPECT_EQ(f.mesh.boundary_edges[0].points, (std::array<std::uint32_t, 2>{1, 3}));
  EXPECT_EQ(f.mesh.boundary_edges[0].curve, 4u);
  EXPECT_EQ(f.mesh.boundary_edges[1].points, (std::array<std::uint32_t, 2>{4, 5}));
}

TEST(MesherPipeline, ARenumberingThatIsNoPermutationIsAnInternalError) {
  {
    // Two cut vertices on model vertex 0: one point would be lost.
    PipelineCutFixture f;
    f.cut.vertex_origins[0] = {PointTagKind::Vertex, 0};
    EXPECT_THROW(mesher::to_model_terms(f.mesh, f.cut, 2), quellon::InternalError);
  }
  {
    // A model vertex beyond the points.
    PipelineCutFixture f;
    f.cut.vertex_origins[0] = {PointTagKind::Vertex, 6};
    EXPECT_THROW(mesher::to_model_terms(f.mesh, f.cut, 2), quellon::InternalError);
  }
  {
    PipelineCutFixture f;
    f.mesh.tet_tags[0] = 3;  // no such cut region
    EXPECT_THROW(mesher::to_model_terms(f.mesh, f.cut, 2), quellon::InternalError);
  }
}

TEST(MesherPipeline, PeriodicPointsPairWithinTheTolerance) {
  // The points' box is 2 x 3 x 6, diagonal 7: the tolerance is 7e-6. Master face 0 has
  // points 0 and 1; slave face 1 has points 2 (exactly tol from 0's image) and 3 (one
  // step beyond tol from 1's image).
  const double tol = 7.0 * 1e-6;
  const std::vector<Vec3> points{{0, 0, 0}, {0, 3, 0}, {2, 0, tol}, {2, 3, std::nextafter(tol, 1.0)}, {1, 1, 6}};
  const std::vector<BoundaryTriangle> boundary{{0, 1, {0, 1, 4}, 0}, {0, 1, {2, 3, 4}, 1}};
  const std::vector<PeriodicPair> pairs{{{2, 0, 0}, 0, 1}};
  const auto out = mesher::periodic_point_pairs(points, boundary, pairs);
  EXPECT_EQ(out, (std::vector<std::array<std::uint64_t, 2>>{{0, 2}}));
  EXPECT_TRUE(mesher::periodic_point_pairs(points, boundary, {}).empty());
}
