// Cutting a model into blocks: region splitting on hand-made complexes, and the cut
// models of boxes checked against brute-force distances to the source model; then the
// block pipeline on a cut model against the whole model's mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/brep/index.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tests/surface_mesher_support.hpp"
#include "geometry-kernel/tet/mesher/cut_model.hpp"
#include "geometry-kernel/tet/mesher/pipeline.hpp"
#include "geometry-kernel/tet/surface/regions_closed.hpp"
#include "geometry-kernel/tet/surface/surface_mesher.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

// A kernel model of solids with its assembled source model, sizing and size field.
struct CutSource {
  KernelModel kernel;
  std::shared_ptr<const AssembledModel> model;
  MeshSizing sizing;
  std::optional<SizeField> field;

  Scene scene() const { return Scene{kernel.objects, kernel.ids, kernel.sheets}; }
};

std::unique_ptr<CutSource> cut_source(const std::vector<FacetedSolid>& solids, double h,
                                      const std::vector<Sheet>& sheets = {}) {
  auto s = std::make_unique<CutSource>();
  s->kernel.maxh = h;
  for (const FacetedSolid& solid : solids) s->kernel.add_object(solid, {}, std::nullopt);
  for (std::uint32_t i = 0; i < sheets.size(); ++i)
    if (auto added = s->kernel.add_sheet(sheets[i], i + 1, std::nullopt); !added.ok())
      throw std::runtime_error(added.error().message);
  auto brep = s->kernel.brep();
  if (!brep.ok()) throw std::runtime_error(brep.error().message);
  s->model = *brep;
  auto sizing = MeshSizing::from_model(s->kernel);
  if (!sizing.ok()) throw std::runtime_error(sizing.error().message);
  s->sizing = *sizing;
  s->field.emplace(sizing::build(*s->model, s->sizing));
  return s;
}

// The box of the points widened by a hundredth of its diagonal, as the planner cuts it.
std::pair<Vec3, Vec3> cut_widened_box(const std::vector<Vec3>& points) {
  Vec3 lo = points.front(), hi = points.front();
  for (const Vec3& p : points)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  const double d = vec3::norm(vec3::sub(hi, lo));
  for (int k = 0; k < 3; ++k) {
    lo[k] -= 0.01 * d;
    hi[k] += 0.01 * d;
  }
  return {lo, hi};
}

// A plan of one cut square to `axis` at `position` across the model's box (upper block
// 0, lower 1).
BlockPlan cut_plan_across(const Plc& plc, std::uint64_t axis, double position) {
  BlockPlan plan = BlockPlan::make(plc.vertices);
  const auto [lo, hi] = cut_widened_box(plc.vertices);
  plan.nodes = {BlockNode::split(axis, position, 1, 2), BlockNode::leaf(1), BlockNode::leaf(0)};
  plan.cuts = {BlockCut{axis, position, lo, hi}};
  return plan;
}

BlockPlan cut_plan_x(const Plc& plc, double position) { return cut_plan_across(plc, 0, position); }

// The plan of cut_plan_x with its upper block cut again at y (blocks 0, 1 and 2).
BlockPlan cut_plan_x_then_y(const Plc& plc, double x, double y) {
  BlockPlan plan = cut_plan_x(plc, x);
  const auto [lo, hi] = cut_widened_box(plc.vertices);
  plan.nodes[2] = BlockNode::split(1, y, 3, 4);
  plan.nodes.push_back(BlockNode::leaf(2));
  plan.nodes.push_back(BlockNode::leaf(0));
  plan.cuts.push_back(BlockCut{1, y, {x, lo[1], lo[2]}, hi});
  return plan;
}

double cut_triangle_area(const Plc& plc, std::size_t t) {
  const auto& [a, b, c] = plc.triangles[t];
  return 0.5 * vec3::norm(vec3::cross(vec3::sub(plc.vertices[b], plc.vertices[a]),
                                      vec3::sub(plc.vertices[c], plc.vertices[a])));
}

// Brute force: the distance from p to the facets of source face f.
double cut_distance_to_face(const AssembledModel& m, std::uint32_t f, const Vec3& p) {
  double best = std::numeric_limits<double>::infinity();
  for (std::uint32_t t : m.brep.faces[f].facets) {
    const auto& tri = m.plc.triangles[t];
    best = std::min(best, std::sqrt(brep::facet_distance_sq(
                              p, {m.plc.vertices[tri[0]], m.plc.vertices[tri[1]], m.plc.vertices[tri[2]]})));
  }
  return best;
}

// Brute force: the distance from p to the polyline of source edge e.
double cut_distance_to_edge(const AssembledModel& m, std::uint32_t e, const Vec3& p) {
  const auto& line = m.brep.edges[e].points;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i + 1 < line.size(); ++i)
    best = std::min(best, std::sqrt(brep::facet_distance_sq(p, {line[i], line[i + 1], line[i + 1]})));
  return best;
}

Vec3 cut_face_centroid(const AssembledModel& m, std::uint32_t f) {
  const auto& t = m.plc.triangles[m.brep.faces[f].facets.front()];
  Vec3 c{};
  for (std::uint32_t v : t) c = vec3::add(c, vec3::scale(m.plc.vertices[v], 1.0 / 3.0));
  return c;
}

// Every origin of `cut` against brute-force distances to the source model: a model
// face lies on its source face and no other; a kind-1 edge lies along its source edge;
// a kind-2 edge lies on its source face off every source edge; a kind-3 edge on no
// source face; a kind-0 vertex sits on its source vertex. Returns the counts per kind.
std::array<int, 4> expect_origins_hold(const CutModel& cut, const AssembledModel& source) {
  const AssembledModel& m = cut.model;
  const double tol = 1e-12;
  EXPECT_EQ(cut.face_origins.size(), m.brep.faces.size());
  EXPECT_EQ(cut.edge_origins.size(), m.brep.edges.size());
  EXPECT_EQ(cut.vertex_origins.size(), m.brep.vertices.size());
  for (std::uint32_t f = 0; f < m.brep.faces.size(); ++f) {
    const FaceOrigin o = cut.face_origin(f);
    if (m.brep.faces[f].sheet == kCutSheet) {
      EXPECT_EQ(o.flag, 0u) << f;
      continue;
    }
    EXPECT_EQ(o.flag, 1u) << f;
    if (o.flag != 1) continue;
    for (std::uint32_t t : m.brep.faces[f].facets)
      for (std::uint32_t v : m.plc.triangles[t]) EXPECT_LE(cut_distance_to_face(source, o.face, m.plc.vertices[v]), tol);
    const Vec3 c = cut_face_centroid(m, f);
    for (std::uint32_t g = 0; g < source.brep.faces.size(); ++g) {
      if (g == o.face) continue;
      EXPECT_GT(cut_distance_to_face(source, g, c), 1e-6) << f << " also on " << g;
    }
  }
  std::array<int, 4> kinds{};
  const auto on_some = [&](auto&& distance, std::size_t count, const Vec3& p) {
    for (std::uint32_t i = 0; i < count; ++i)
      if (distance(source, i, p) <= 1e-9) return true;
    return false;
  };
  for (std::uint32_t e = 0; e < m.brep.edges.size(); ++e) {
    const PointTag o = cut.edge_origins[e];
    const auto& line = m.brep.edges[e].points;
    const Vec3 mid = vec3::scale(vec3::add(line.front(), line.back()), 0.5);
    ++kinds[static_cast<int>(o.kind)];
    switch (o.kind) {
      case PointTagKind::Curve:
        EXPECT_EQ(cut.source_edge(e), o.id);
        for (const Vec3& p : line) EXPECT_LE(cut_distance_to_edge(source, o.id, p), tol) << e;
        break;
      case PointTagKind::Surface:
        EXPECT_FALSE(cut.source_edge(e).has_value());
        for (const Vec3& p : line) EXPECT_LE(cut_distance_to_face(source, o.id, p), tol) << e;
        EXPECT_FALSE(on_some(cut_distance_to_edge, source.brep.edges.size(), mid)) << e;
        break;
      case PointTagKind::Interior:
        EXPECT_FALSE(on_some(cut_distance_to_face, source.brep.faces.size(), mid)) << e;
        break;
      default:
        ADD_FAILURE() << "edge " << e << " of vertex kind";
    }
  }
  for (std::uint32_t v = 0; v < m.brep.vertices.size(); ++v) {
    const PointTag o = cut.vertex_origins[v];
    if (o.kind == PointTagKind::Vertex) {
      EXPECT_EQ(m.brep.vertices[v].point, source.brep.vertices[o.id].point);
    } else if (o.kind == PointTagKind::Curve) {
      EXPECT_LE(cut_distance_to_edge(source, o.id, m.brep.vertices[v].point), tol) << v;
    }
  }
  return kinds;
}

std::map<PointTagKind, int> cut_vertex_kinds(const CutModel& cut) {
  std::map<PointTagKind, int> out;
  for (const PointTag& t : cut.vertex_origins) ++out[t.kind];
  return out;
}

}  // namespace

TEST(CutModel, ANewPlanIsOneLeafWithTheTolerance) {
  const std::vector<Vec3> points{{0, 0, 0}, {3, 4, 0}, {1, 1, 12}};
  const BlockPlan plan = BlockPlan::make(points);
  EXPECT_EQ(plan.nodes, (std::vector<BlockNode>{BlockNode::leaf(0)}));
  EXPECT_TRUE(plan.cuts.empty());
  EXPECT_DOUBLE_EQ(plan.tolerance, 13e-9);
  EXPECT_EQ(BlockPlan::make({}).tolerance, 1e-9 * 1e-300);
}

TEST(CutModel, RegionsSplitByBlockInOrderOfFirstAppearance) {
  // Split x at 0.1: lower child block 1, upper child block 0.
  BlockPlan plan;
  plan.nodes = {BlockNode::split(0, 0.1, 1, 2), BlockNode::leaf(1), BlockNode::leaf(0)};
  plan.tolerance = 1e-9;
  const double above = 0.1 + 1e-12;  // within the tolerance of the plane
  Plc plc;
  const auto add = [&](Vec3 a, Vec3 b, Vec3 c, std::uint32_t sheet, RegionPair regions) {
    const auto base = static_cast<std::uint32_t>(plc.vertices.size());
    plc.vertices.insert(plc.vertices.end(), {a, b, c});
    plc.triangles.push_back({base, base + 1, base + 2});
    plc.triangle_sheets.push_back(sheet);
    plc.triangle_faces.push_back(static_cast<std::uint32_t>(plc.triangle_faces.size()));
    plc.triangle_regions.push_back(regions);
  };
  struct Row {
    const char* what;
    RegionPair expected;
  };
  const std::vector<Row> rows{
      {"model triangle above the cut: region 3 in block 0 is region 1", {0, 1}},
      {"model triangle in the cut plane (mean of corners rounds above): lower block", {2, 0}},
      {"cut triangle, normal +x: front upper, back lower", {1, 2}},
      {"cut triangle, normal -x, just above the plane: front lower, back upper", {3, 1}},
      {"cut triangle outside every solid", {0, 0}},
      {"model sheet inside region 5 below the cut", {3, 3}},
  };
  add({0.5, 0, 0}, {0.7, 1, 0}, {0.6, 0, 1}, 0, {0, 3});
  add({0.1, 0, 0}, {0.1, 1, 0}, {0.1, 0, 1}, 0, {3, 0});
  add({0.1, 0, 0}, {0.1, 1, 0}, {0.1, 0, 1}, kCutSheet, {3, 3});
  add({above, 0, 0}, {above, 0, 1}, {above, 1, 0}, kCutSheet, {5, 3});
  add({0.1, 2, 2}, {0.1, 3, 2}, {0.1, 2, 3}, kCutSheet, {0, 0});
  add({0, 0, 0}, {0.05, 1, 0}, {0.02, 0, 1}, 7, {5, 5});
  // Features on the dropped triangle's corners go with it.
  plc.feature_edges = {{0, 1}, {12, 13}, {13, 16}};
  plc.corners = {2, 12, 14, 15};

  cutting::RegionSplit split = cutting::split_regions(plc, plan);
  EXPECT_EQ(split.region_origins, (std::vector<std::uint32_t>{0, 3, 3, 5}));
  EXPECT_EQ(split.dropped, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0}));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(plc.triangle_regions[i], rows[i].expected) << rows[i].what;

  cutting::drop_triangles(plc, split.dropped);
  EXPECT_EQ(plc.triangles.size(), 5u);
  EXPECT_EQ(plc.triangle_faces, (std::vector<std::uint32_t>{0, 1, 2, 3, 5}));
  EXPECT_EQ(plc.triangle_sheets.back(), 7u);
  EXPECT_EQ(plc.triangle_regions.back(), (RegionPair{3, 3}));
  EXPECT_EQ(plc.feature_edges, (std::vector<PlcEdge>{{0, 1}}));
  EXPECT_EQ(plc.corners, (std::vector<std::uint32_t>{2, 15}));
  EXPECT_EQ(plc.vertices.size(), 18u);  // points stay
}

TEST(CutModel, APlanThatLoopsOrLeavesItsNodesIsAnInternalError) {
  BlockPlan plan;
  plan.nodes = {BlockNode::split(0, 0.0, 0, 0)};
  EXPECT_THROW((void)cutting::block_at(plan, {1, 0, 0}), quellon::InternalError);
  plan.nodes = {BlockNode::split(1, 0.0, 1, 5), BlockNode::leaf(3)};
  EXPECT_EQ(cutting::block_at(plan, {0, 0, 0}), 3u);
  EXPECT_THROW((void)cutting::block_at(plan, {0, 1, 0}), quellon::InternalError);
}

TEST(CutModel, MidpointsWalkTheArcLength) {
  using L = std::vector<Vec3>;
  EXPECT_EQ(cutting::polyline_midpoint(L{}), (Vec3{0, 0, 0}));
  EXPECT_EQ(cutting::polyline_midpoint(L{{1, 2, 3}}), (Vec3{1, 2, 3}));
  EXPECT_EQ(cutting::polyline_midpoint(L{{0, 0, 0}, {0, 0, 0}, {2, 0, 0}, {2, 2, 0}}), (Vec3{2, 0, 0}));
  EXPECT_EQ(cutting::polyline_midpoint(L{{0, 0, 0}, {4, 0, 0}, {4, 0, 0}, {4, 0, 0}}), (Vec3{2, 0, 0}));
  EXPECT_EQ(cutting::polyline_midpoint(L{{0, 0, 0}, {1, 0, 0}, {1, 3, 0}}), (Vec3{1, 1, 0}));
}

TEST(CutModel, AUnitCubeCutAtHalfHasTwoRegionsOfOneSource) {
  const auto src = cut_source({primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), 0.5)}, 0.5);
  const BlockPlan plan = cut_plan_x(src->model->plc, 0.5);
  auto built = CutModel::build(src->scene(), *src->model, plan);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const CutModel& cut = *built;
  EXPECT_EQ(cut.region_origins, (std::vector<std::uint32_t>{0, 1, 1}));

  // The cut sheet outside the cube is gone; inside it separates the two blocks.
  const Plc& plc = cut.model.plc;
  double cut_area = 0.0;
  for (std::size_t t = 0; t < plc.triangles.size(); ++t) {
    if (plc.triangle_sheets[t] != kCutSheet) continue;
    cut_area += cut_triangle_area(plc, t);
    const RegionPair r = plc.triangle_regions[t];
    EXPECT_TRUE((r == RegionPair{1, 2}) || (r == RegionPair{2, 1})) << t;
    for (std::uint32_t v : plc.triangles[t]) EXPECT_EQ(plc.vertices[v][0], 0.5);
  }
  EXPECT_NEAR(cut_area, 1.0, 1e-14);

  const std::array<int, 4> kinds = expect_origins_hold(cut, *src->model);
  // The four edges along x come in two pieces each; the cut square's edges lie on faces.
  EXPECT_EQ(kinds, (std::array<int, 4>{0, 16, 4, 0}));
  // The corners stay; where the cut meets an edge along x, the vertex lies on that edge.
  EXPECT_EQ(cut_vertex_kinds(cut), (std::map<PointTagKind, int>{{PointTagKind::Vertex, 8}, {PointTagKind::Curve, 4}}));
  std::vector<int> pieces(src->model->brep.faces.size(), 0);
  for (const FaceOrigin& o : cut.face_origins)
    if (o.flag == 1) ++pieces[o.face];
  std::sort(pieces.begin(), pieces.end());
  EXPECT_EQ(pieces, (std::vector<int>{1, 1, 2, 2, 2, 2}));

  EXPECT_THROW((void)cut.face_origin(static_cast<std::uint32_t>(cut.face_origins.size())), quellon::InternalError);
  EXPECT_THROW((void)cut.source_edge(static_cast<std::uint32_t>(cut.edge_origins.size())), quellon::InternalError);
}

TEST(CutModel, TwoCutsMeetInsideACubeOnANewEdge) {
  // x = 0.5 across the cube, then y = 0.5 across the upper half only: the y cut ends on
  // the x cut inside the cube, on an edge between cut faces.
  const auto src = cut_source({primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), 0.5)}, 0.5);
  const BlockPlan plan = cut_plan_x_then_y(src->model->plc, 0.5, 0.5);
  auto built = CutModel::build(src->scene(), *src->model, plan);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const CutModel& cut = *built;
  EXPECT_EQ(cut.region_origins, (std::vector<std::uint32_t>{0, 1, 1, 1}));
  const std::array<int, 4> kinds = expect_origins_hold(cut, *src->model);
  EXPECT_EQ(kinds[3], 1);
  for (std::uint32_t e = 0; e < cut.edge_origins.size(); ++e) {
    if (cut.edge_origins[e].kind != PointTagKind::Interior) continue;
    for (const Vec3& p : cut.model.brep.edges[e].points) {
      EXPECT_EQ(p[0], 0.5);
      EXPECT_EQ(p[1], 0.5);
    }
    // Its ends lie on the top and bottom faces: they take the smaller kind of their edges.
    const BrepEdge& edge = cut.model.brep.edges[e];
    EXPECT_EQ(cut.vertex_origins[edge.start].kind, PointTagKind::Surface);
    EXPECT_EQ(cut.vertex_origins[edge.end].kind, PointTagKind::Surface);
  }
}

TEST(CutModel, TwoSolidsCutThroughBothKeepTheirRegionsApart) {
  // Two boxes side by side along y, a cut across both; the sheet between them is outside.
  const auto src = cut_source({primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), 0.5),
                               primitive_solid(box_spec({0, 2, 0}, {1, 1, 1}), 0.5)},
                              0.5);
  auto built = CutModel::build(src->scene(), *src->model, cut_plan_x(src->model->plc, 0.375));
  ASSERT_TRUE(built.ok()) << built.error().message;
  const CutModel& cut = *built;
  std::vector<std::uint32_t> origins(cut.region_origins.begin(), cut.region_origins.end());
  std::sort(origins.begin(), origins.end());
  EXPECT_EQ(origins, (std::vector<std::uint32_t>{0, 1, 1, 2, 2}));
  EXPECT_EQ(cut.region_origins[0], 0u);
  double cut_area = 0.0;
  for (std::size_t t = 0; t < cut.model.plc.triangles.size(); ++t)
    if (cut.model.plc.triangle_sheets[t] == kCutSheet) cut_area += cut_triangle_area(cut.model.plc, t);
  EXPECT_NEAR(cut_area, 2.0, 1e-14);
  expect_origins_hold(cut, *src->model);
}

TEST(CutModel, ACutBetweenTheSolidsVanishes) {
  const auto src = cut_source({primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), 0.5),
                               primitive_solid(box_spec({2, 0, 0}, {1, 1, 1}), 0.5)},
                              0.5);
  auto built = CutModel::build(src->scene(), *src->model, cut_plan_x(src->model->plc, 1.5));
  ASSERT_TRUE(built.ok()) << built.error().message;
  const CutModel& cut = *built;
  EXPECT_EQ(cut.region_origins.size(), 3u);
  for (std::uint32_t s : cut.model.plc.triangle_sheets) EXPECT_NE(s, kCutSheet);
  EXPECT_EQ(cut.model.brep.faces.size(), src->model->brep.faces.size());
  expect_origins_hold(cut, *src->model);
}

TEST(CutModel, ACornerMovedOneBitIsLost) {
  const auto src = cut_source({primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), 0.5)}, 0.5);
  AssembledModel moved;
  moved.plc = src->model->plc;
  moved.brep = src->model->brep;
  Vec3& corner = moved.brep.vertices[0].point;
  corner[1] = std::nextafter(corner[1], 2.0);
  log::begin();
  auto built = CutModel::build(src->scene(), moved, cut_plan_x(moved.plc, 0.5));
  const log::Session session = log::end(log::Clock::now());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "the cut model lost a corner");
  std::vector<std::string> warnings;
  for (const log::LogRecord& r : session.records)
    if (r.level == log::Level::Warn) warnings.push_back(r.stage + ": " + r.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"mesher.blocks: the cut model lost a corner"}));
}

namespace {

template <class Corners>
double cut_tet_volume(const std::vector<Vec3>& points, const Corners& t) {
  const Vec3 a = vec3::sub(points[t[1]], points[t[0]]);
  const Vec3 b = vec3::sub(points[t[2]], points[t[0]]);
  const Vec3 c = vec3::sub(points[t[3]], points[t[0]]);
  return std::abs(vec3::dot(a, vec3::cross(b, c))) / 6.0;
}

std::map<std::uint32_t, double> cut_region_volumes(const VolumeMesh& m) {
  std::map<std::uint32_t, double> out;
  for (std::size_t i = 0; i < m.tets.size(); ++i) out[m.tet_regions[i]] += cut_tet_volume(m.points, m.tets[i]);
  return out;
}

// The block pipeline on the cut model against the model meshed whole: the same region
// volumes and every boundary triangle on a model face. The finish stage may flip and
// move across a cut (the pieces of a region are one region again by then), so the cut
// planes are checked on the pieces before it. `off_facets`: how far a boundary point may
// lie off its face's facets (a curved outline puts points on the curve, beyond them).
void expect_blocks_mesh_like_whole(const CutSource& src, const BlockPlan& plan, double off_facets = 1e-12) {
  auto built = CutModel::build(src.scene(), *src.model, plan);
  ASSERT_TRUE(built.ok()) << built.error().message;
  const MeshSizing sizing = sizing::apply_cells_across(src.sizing, src.model->plc);
  auto whole = mesher::mesh_block(*src.model, nullptr, *src.field, sizing);
  ASSERT_TRUE(whole.ok()) << whole.error().fmt();
  auto blocks = mesher::mesh_block(*src.model, &*built, *src.field, sizing);
  ASSERT_TRUE(blocks.ok()) << blocks.error().fmt();
  const VolumeMesh& m = *blocks;

  const std::map<std::uint32_t, double> expected = cut_region_volumes(*whole), got = cut_region_volumes(m);
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [region, volume] : expected) {
    ASSERT_TRUE(got.contains(region)) << region;
    EXPECT_NEAR(got.at(region), volume, 1e-12 * volume) << region;
  }
  for (const BoundaryTri& b : m.boundary) {
    ASSERT_LT(b.surface, src.model->brep.faces.size());
    for (std::uint64_t v : b.corners)
      EXPECT_LE(cut_distance_to_face(*src.model, b.surface, m.points[v]), off_facets);
  }
  EXPECT_EQ(m.vertex_count, src.model->brep.vertices.size());

  // Before the finish stage joins them, every block piece fills its own side of each
  // cut: no tetrahedron of a cut region reaches across a cut plane within its rectangle.
  const CutModel& cut = *built;
  const MeshSizing cut_sizing = blocks::cut_sizing(sizing, cut);
  auto surface = surface::mesh_surface(cut.model, *src.field, cut_sizing);
  ASSERT_TRUE(surface.ok());
  const std::vector<std::uint32_t> regions = mesher::region_ids(cut.model.brep);
  EXPECT_EQ(regions.size() + 1, cut.region_origins.size());
  ASSERT_FALSE(surface::check_regions_closed(regions, *surface, cut.model.brep).has_value());
  const std::size_t surface_points = surface->points.size();
  auto joined = mesher::tetrahedralize_regions(*surface, cut.model.brep, regions);
  ASSERT_TRUE(joined.ok());
  BlockMesh pieces;
  mesher::refine_regions(std::move(joined).value(), regions, surface_points, *src.field, cut_sizing, pieces);
  for (const BlockCut& c : plan.cuts) {
    std::size_t crossing = 0;
    for (const TetCorners& t : pieces.tets) {
      bool below = false, above = false;
      for (std::uint32_t v : t) {
        const Vec3& p = pieces.points[v];
        bool inside = true;  // within the cut's rectangle
        for (std::size_t k = 0; k < 3; ++k)
          if (k != c.axis) inside = inside && p[k] >= c.lo[k] && p[k] <= c.hi[k];
        if (!inside) continue;
        below = below || p[c.axis] < c.position;
        above = above || p[c.axis] > c.position;
      }
      if (below && above) ++crossing;
    }
    EXPECT_EQ(crossing, 0u) << "cut at " << c.position << " on axis " << c.axis;
  }
  std::map<std::uint32_t, double> piece_volumes;
  for (std::size_t i = 0; i < pieces.tets.size(); ++i)
    piece_volumes[cut.region_origins.at(pieces.tet_tags[i])] += cut_tet_volume(pieces.points, pieces.tets[i]);
  for (const auto& [region, volume] : expected) EXPECT_NEAR(piece_volumes[region], volume, 1e-12 * volume) << region;
}

}  // namespace

TEST(CutModel, TheBlockPipelineMeshesACutCubeLikeTheWholeCube) {
  const auto src = cut_source({primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), 0.25)}, 0.25);
  expect_blocks_mesh_like_whole(*src, cut_plan_x(src->model->plc, 0.5));
}

TEST(CutModel, TheBlockPipelineMeshesTwoSolidsCutThroughBoth) {
  // A box on top of another, both cut at x = 0.4 and the upper one's half at y = 0.6.
  const auto src = cut_source({primitive_solid(box_spec({0, 0, 0}, {1, 1, 0.5}), 0.25),
                               primitive_solid(box_spec({0, 0, 0.5}, {1, 1, 0.5}), 0.25)},
                              0.25);
  const BlockPlan plan = cut_plan_x_then_y(src->model->plc, 0.4, 0.6);
  expect_blocks_mesh_like_whole(*src, plan);
}


namespace {

PrimitiveSpec cut_cone_spec(double top_radius) {
  PrimitiveSpec::Cone c;
  c.r1 = 0.5;
  c.r2 = top_radius;
  c.height = 1.0;
  c.axis = {0, 0, 1};
  c.segments = 64;
  return PrimitiveSpec{c};
}

// A full turn of a profile about z; `dome` rounds its top into an arc onto the axis.
PrimitiveSpec cut_revolve_spec(bool dome) {
  PrimitiveSpec::Revolve r;
  r.points = dome ? std::vector<Point2>{{0, 0}, {1, 0}, {1, 1}, {0, 1.5}}
                  : std::vector<Point2>{{0.2, 0}, {0.5, 0}, {0.5, 1}, {0.2, 1}};
  r.edges.assign(4, ProfileEdgeSpec{});
  if (dome) r.edges[2] = ProfileEdgeSpec{ProfileEdgeSpec::Arc{0.2360679774997897}};
  r.axis = {0, 0, 1};
  r.angle_deg = 360;
  r.segments = 48;
  return PrimitiveSpec{r};
}

// A flat sheet between two boxes stacked to 2 x 2 x 1, on the face between them (as a
// patch on its substrate): its outline is a closed edge loop with one vertex.
std::unique_ptr<CutSource> cut_sheet_between_boxes(Sheet sheet, double h) {
  return cut_source({primitive_solid(box_spec({-1, -1, 0}, {2, 2, 0.5}), h),
                     primitive_solid(box_spec({-1, -1, 0.5}, {2, 2, 0.5}), h)},
                    h, {std::move(sheet)});
}

std::unique_ptr<CutSource> cut_plate_between_boxes(double h) {
  return cut_sheet_between_boxes(Sheet{Sheet::Plate{{-0.3, -0.4, 0.5}, {0.6, 0, 0}, {0, 0.8, 0}}}, h);
}

std::unique_ptr<CutSource> cut_disc_between_boxes(double h) {
  return cut_sheet_between_boxes(Sheet{Sheet::Disc{0.4, {0.1, 0, 0.5}, {0, 0, 1}, 24}}, h);
}

}  // namespace

// A closed edge loop (a circle, a flat outline) has one vertex, the loop's first point.
// A cut that splits the loop ends its pieces at the cut, and the pieces meet again at
// the loop's vertex: it stays a vertex of the cut model, not a point inside an edge.
TEST(CutModel, CutsAcrossClosedEdgeLoopsKeepTheLoopsVertices) {
  const double h = 0.2;
  struct Row {
    const char* what;
    std::function<std::unique_ptr<CutSource>()> source;
    std::uint64_t axis;
    double position;
  };
  const auto cylinder = [h] { return cut_source({primitive_solid(cylinder_spec({0, 0, 0}, {0, 0, 1}, 0.5, 1), h)}, h); };
  const std::vector<Row> rows{
      {"cylinder along its axis", cylinder, 0, 0.0},
      {"cylinder off its axis", cylinder, 1, 0.3},
      {"cylinder on its side", [h] { return cut_source({primitive_solid(cylinder_spec({0, 0, 0}, {1, 0, 0}, 0.5, 1), h)}, h); }, 2, 0.05},
      {"hole through a box", [h] { return cut_source(reference_solids("box_with_hole", h), h); }, 0, 0.0},
      {"cone", [h] { return cut_source({primitive_solid(cut_cone_spec(0.2), h)}, h); }, 0, 0.05},
      {"pointed cone", [h] { return cut_source({primitive_solid(cut_cone_spec(0.0), h)}, h); }, 1, 0.0},
      {"revolved ring", [h] { return cut_source({primitive_solid(cut_revolve_spec(false), h)}, h); }, 1, 0.3},
      {"revolved dome", [h] { return cut_source({primitive_solid(cut_revolve_spec(true), h)}, h); }, 0, 0.3},
      {"plate between boxes", [h] { return cut_plate_between_boxes(h); }, 0, 0.0},
      {"disc between boxes, off its vertex", [h] { return cut_disc_between_boxes(h); }, 1, 0.0},
      {"disc between boxes, through its vertex", [h] { return cut_disc_between_boxes(h); }, 0, 0.1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto src = row.source();
    const AssembledModel& source = *src->model;
    ASSERT_FALSE(source.brep.vertices.empty());
    log::begin();
    auto built = CutModel::build(src->scene(), source, cut_plan_across(source.plc, row.axis, row.position));
    const log::Session session = log::end(log::Clock::now());
    for (const log::LogRecord& r : session.records) EXPECT_NE(r.level, log::Level::Warn) << r.message;
    ASSERT_TRUE(built.ok()) << built.error().message;
    const CutModel& cut = *built;
    std::vector<int> kept(source.brep.vertices.size(), 0);
    for (const PointTag& t : cut.vertex_origins)
      if (t.kind == PointTagKind::Vertex) ++kept.at(t.id);
    EXPECT_EQ(kept, std::vector<int>(kept.size(), 1));
    const std::array<int, 4> kinds = expect_origins_hold(cut, source);
    EXPECT_GT(kinds[static_cast<int>(PointTagKind::Curve)], 0);
    // The cut split a source edge: some cut vertex lies on a piece of it.
    EXPECT_GT(cut_vertex_kinds(cut)[PointTagKind::Curve], 0);
  }
}

TEST(CutModel, TheBlockPipelineMeshesCutClosedLoopsLikeTheWholeModel) {
  // Flat walls only, so both routes give every region's volume to rounding.
  {
    SCOPED_TRACE("plate outline cut across");
    const auto src = cut_plate_between_boxes(0.2);
    expect_blocks_mesh_like_whole(*src, cut_plan_across(src->model->plc, 0, 0.0));
  }
  {
    SCOPED_TRACE("disc outline cut across twice");
    const auto src = cut_disc_between_boxes(0.2);
    // The rim's points lie on the circle, up to the sagitta of a 24th of it beyond the
    // disc's facets.
    const double sagitta = 0.4 * (1.0 - std::cos(std::numbers::pi / 24.0));
    expect_blocks_mesh_like_whole(*src, cut_plan_x_then_y(src->model->plc, 0.05, 0.0), sagitta * (1.0 + 1e-9));
  }
}
