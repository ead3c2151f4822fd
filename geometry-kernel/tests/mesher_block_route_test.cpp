// The mesher's entry for one sizing on real models: a small model meshes whole without
// planning, a large one goes through blocks and gives the whole route's volumes with no
// tetrahedron across a cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tests/surface_mesher_support.hpp"
#include "geometry-kernel/tet/mesher/block_driver.hpp"
#include "geometry-kernel/tet/mesher/block_plan.hpp"
#include "geometry-kernel/tet/mesher/cut_model.hpp"
#include "geometry-kernel/tet/mesher/pipeline.hpp"
#include "geometry-kernel/tet/mesh_quality.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/surface/regions_closed.hpp"
#include "geometry-kernel/tet/surface/surface_mesher.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

std::vector<double> route_metric(const log::Session& s, const std::string& name) {
  std::vector<double> out;
  for (const auto& m : s.metrics)
    if (m.name == name) out.push_back(m.value);
  return out;
}

bool route_has_timing(const log::Session& s, const std::string& name) {
  return std::any_of(s.timings.begin(), s.timings.end(), [&](const log::Timing& t) { return t.name == name; });
}

std::map<std::uint32_t, double> route_region_volumes(const VolumeMesh& m) {
  std::map<std::uint32_t, double> out;
  for (std::size_t i = 0; i < m.tets.size(); ++i) {
    const auto& t = m.tets[i];
    const Vec3 a = vec3::sub(m.points[t[1]], m.points[t[0]]);
    const Vec3 b = vec3::sub(m.points[t[2]], m.points[t[0]]);
    const Vec3 c = vec3::sub(m.points[t[3]], m.points[t[0]]);
    out[m.tet_regions[i]] += std::abs(vec3::dot(a, vec3::cross(b, c))) / 6.0;
  }
  return out;
}

double route_min_dihedral(const VolumeMesh& m) {
  double out = 180.0;
  for (const auto& t : m.tets)
    out = std::min(out, quality::tet_min_dihedral_deg(m.points[t[0]], m.points[t[1]], m.points[t[2]], m.points[t[3]]));
  return out;
}

// Tetrahedra with corners on both sides of a cut's plane, beyond the plan's tolerance
// (assembly rounds the cutting sheet's corners once), and their centroid over the inside
// of its rectangle (one touching the rectangle's rim from a neighbouring block does not
// cross it).
std::size_t route_tets_across(std::span<const Vec3> points, std::span<const TetCorners> tets, const BlockPlan& plan) {
  std::size_t out = 0;
  for (const TetCorners& t : tets)
    for (const BlockCut& cut : plan.cuts) {
      const auto a = static_cast<int>(cut.axis);
      bool below = false, above = false, over = true;
      Vec3 centre{0, 0, 0};
      for (std::uint32_t v : t) {
        const Vec3& p = points[v];
        below = below || p[a] < cut.position - plan.tolerance;
        above = above || p[a] > cut.position + plan.tolerance;
        for (int k = 0; k < 3; ++k) centre[k] += 0.25 * p[k];
      }
      for (int k : {(a + 1) % 3, (a + 2) % 3}) over = over && cut.lo[k] < centre[k] && centre[k] < cut.hi[k];
      if (below && above && over) {
        ++out;
        break;
      }
    }
  return out;
}

}  // namespace

TEST(MesherBlockRoute, ASmallModelMeshesWholeWithoutCells) {
  const SurfaceBlock block = surface_block({primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), 0.2)}, 0.2);
  log::begin();
  auto mesh = mesher::mesh_blocks(block.scene(), *block.model, block.sizing);
  const log::Session session = log::end(log::Clock::now());
  ASSERT_TRUE(mesh.ok()) << mesh.error().fmt();
  EXPECT_TRUE(route_metric(session, "mesher.cells").empty());
  EXPECT_EQ(route_metric(session, "mesher.blocks"), std::vector<double>{1.0});
  EXPECT_TRUE(route_has_timing(session, "mesher.sizing"));
  EXPECT_TRUE(route_has_timing(session, "mesher.blocks"));
}

// About 1.2e6 estimated tetrahedra: several blocks on any number of threads (eight on
// eight; the plan follows the threads the pool really runs, which a machine with fewer
// CPUs caps). The block route and the whole route fill the cube alike, equally well
// shaped; no block's tetrahedra reach across a cut.
TEST(MesherBlockRoute, HeavyUnitCubeInEightBlocksMatchesTheWholeRoute) {
  const double h = 0.02;
  const SurfaceBlock block = surface_block({primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), h)}, h);
  const AssembledModel& model = *block.model;
  log::Session session;
  std::optional<VolumeMesh> blocks_mesh;
  BlockPlan plan = BlockPlan::make({});
  std::size_t threads = 0;
  quellon::pool::run_with_threads(8, [&] {
    threads = quellon::pool::current_threads();
    plan = blocks::plan_model(model.plc, *block.field, block.sizing, threads);
    const log::Instant start = log::Clock::now();
    log::begin();
    auto mesh = mesher::mesh_blocks(block.scene(), model, block.sizing);
    session = log::end(start);
    ASSERT_TRUE(mesh.ok()) << mesh.error().fmt();
    blocks_mesh = std::move(mesh).value();
  });
  ASSERT_TRUE(blocks_mesh);
  ASSERT_FALSE(plan.cuts.empty()) << threads << " threads";
  if (threads == 8) {
    EXPECT_EQ(plan.cuts.size(), 7u);
  }
  const auto cells = static_cast<double>(plan.cuts.size() + 1);
  EXPECT_EQ(route_metric(session, "mesher.cells"), std::vector<double>{cells});
  EXPECT_EQ(route_metric(session, "mesher.blocks"), std::vector<double>{cells});
  for (const auto& r : session.records) EXPECT_NE(r.message.rfind("in blocks:", 0), 0u) << r.message;

  auto whole = mesher::mesh_block(model, nullptr, *block.field, block.sizing);
  ASSERT_TRUE(whole.ok()) << whole.error().fmt();
  const auto ours = route_region_volumes(*blocks_mesh), theirs = route_region_volumes(*whole);
  ASSERT_EQ(ours.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_NEAR(ours.begin()->second, theirs.begin()->second, 1e-12 * theirs.begin()->second);

  // The pieces of every block before the finish stage, which may flip and move across a
  // cut once the pieces are one region again: none reaches across a cut.
  auto cut = CutModel::build(block.scene(), model, plan);
  ASSERT_TRUE(cut.ok());
  const MeshSizing cut_sizing = blocks::cut_sizing(block.sizing, *cut);
  auto surface = surface::mesh_surface(cut->model, *block.field, cut_sizing);
  ASSERT_TRUE(surface.ok());
  const std::vector<std::uint32_t> regions = mesher::region_ids(cut->model.brep);
  const std::size_t surface_points = surface->points.size();
  auto joined = mesher::tetrahedralize_regions(*surface, cut->model.brep, regions);
  ASSERT_TRUE(joined.ok());
  BlockMesh pieces;
  mesher::refine_regions(std::move(joined).value(), regions, surface_points, *block.field, cut_sizing, pieces);
  EXPECT_EQ(route_tets_across(pieces.points, pieces.tets, plan), 0u);
  std::vector<TetCorners> whole_tets;
  for (const auto& t : whole->tets)
    whole_tets.push_back(TetCorners{static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                                    static_cast<std::uint32_t>(t[2]), static_cast<std::uint32_t>(t[3])});
  EXPECT_GT(route_tets_across(whole->points, whole_tets, plan), 0u);  // the check does see crossings

  const double ours_dihedral = route_min_dihedral(*blocks_mesh), theirs_dihedral = route_min_dihedral(*whole);
  std::cout << "blocks: " << blocks_mesh->tets.size() << " tetrahedra, smallest dihedral " << ours_dihedral
            << "; whole: " << whole->tets.size() << ", " << theirs_dihedral << "\n";
  EXPECT_GE(ours_dihedral, theirs_dihedral - 0.01);
  EXPECT_EQ(blocks_mesh->vertex_count, model.brep.vertices.size());
}

// A patch antenna's shape: a substrate under an air box, a round patch on the
// substrate, a cylinder (the feed) through the air onto it. The planner's cuts cross the
// cylinder's circles and the patch's rim, closed edge loops with one vertex each; the
// cut model keeps those vertices, so the model is meshed in blocks.
TEST(MesherBlockRoute, PlannedCutsAcrossClosedEdgeLoopsKeepTheirVertices) {
  const double h = 0.03;  // some 1.3e6 estimated tetrahedra
  const SurfaceBlock block =
      surface_block({primitive_solid(box_spec({-1, -1, 0}, {2, 2, 0.8}), h),
                     primitive_solid(box_spec({-1, -1, -0.2}, {2, 2, 0.2}), h),
                     primitive_solid(cylinder_spec({-0.23, 0.01, 0}, {0, 0, 1}, 0.07, 0.8), h)},
                    h, {Sheet{Sheet::Disc{0.6, {0, 0, 0}, {0, 0, 1}, 48}}});
  const AssembledModel& model = *block.model;
  const BlockPlan plan = blocks::plan_model(model.plc, *block.field, block.sizing, 8);
  ASSERT_FALSE(plan.cuts.empty());

  // Some cut runs through a closed loop: across its box, the loop's plane inside the
  // cut's rectangle.
  std::size_t crossings = 0;
  for (const BrepEdge& edge : model.brep.edges) {
    if (edge.start != edge.end) continue;
    Vec3 lo = edge.points.front(), hi = lo;
    for (const Vec3& p : edge.points)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
    for (const BlockCut& cut : plan.cuts) {
      const auto a = static_cast<int>(cut.axis);
      bool inside = lo[a] < cut.position && cut.position < hi[a];
      for (int k : {(a + 1) % 3, (a + 2) % 3}) inside = inside && cut.lo[k] <= lo[k] && hi[k] <= cut.hi[k];
      crossings += inside ? 1 : 0;
    }
  }
  EXPECT_GT(crossings, 0u);

  log::begin();
  auto cut = CutModel::build(block.scene(), model, plan);
  const log::Session session = log::end(log::Clock::now());
  for (const auto& r : session.records) EXPECT_NE(r.level, log::Level::Warn) << r.message;
  ASSERT_TRUE(cut.ok()) << cut.error().message;
  std::vector<int> kept(model.brep.vertices.size(), 0);
  for (const PointTag& t : cut->vertex_origins)
    if (t.kind == PointTagKind::Vertex) ++kept.at(t.id);
  EXPECT_EQ(kept, std::vector<int>(kept.size(), 1));
  EXPECT_GT(cut->region_origins.size(), plan.cuts.size() + 1);
}

// A box holding another, cut into three blocks by hand: the per-block pipeline and the
// finish stage after the join give the same mesh on one thread and on four.
TEST(MesherBlockRoute, BlocksMeshTheSameOnOneAndFourThreads) {
  const SurfaceBlock block = surface_block({primitive_solid(box_spec({-1, -1, 0}, {2, 2, 1}), 0.15),
                                            primitive_solid(box_spec({-0.3, -0.3, 0.2}, {0.6, 0.6, 0.5}), 0.15)},
                                           0.15);
  const AssembledModel& model = *block.model;
  BlockPlan plan = BlockPlan::make(model.plc.vertices);
  const Vec3 lo{-1.1, -1.1, -0.1}, hi{1.1, 1.1, 1.1};
  plan.nodes = {BlockNode::split(0, 0.61, 1, 2), BlockNode::split(1, -0.37, 3, 4), BlockNode::leaf(0),
                BlockNode::leaf(1), BlockNode::leaf(2)};
  plan.cuts = {BlockCut{0, 0.61, lo, hi}, BlockCut{1, -0.37, lo, {0.61, hi[1], hi[2]}}};
  auto cut = CutModel::build(block.scene(), model, plan);
  ASSERT_TRUE(cut.ok());
  ASSERT_EQ(cut->region_origins.size(), 5u);  // the outer box in three blocks, the inner one in one
  std::vector<VolumeMesh> meshes;
  for (const std::size_t threads : {1u, 4u})
    quellon::pool::run_with_threads(threads, [&] {
      auto mesh = mesher::mesh_block(model, &*cut, *block.field, block.sizing);
      ASSERT_TRUE(mesh.ok()) << mesh.error().fmt();
      meshes.push_back(std::move(mesh).value());
    });
  ASSERT_EQ(meshes.size(), 2u);
  const VolumeMesh &one = meshes[0], &four = meshes[1];
  EXPECT_GT(one.tets.size(), 1000u);
  EXPECT_EQ(one.points, four.points);
  EXPECT_EQ(one.tets, four.tets);
  EXPECT_EQ(one.tet_regions, four.tet_regions);
  ASSERT_EQ(one.boundary.size(), four.boundary.size());
  for (std::size_t i = 0; i < one.boundary.size(); ++i) {
    EXPECT_EQ(one.boundary[i].corners, four.boundary[i].corners);
    EXPECT_EQ(one.boundary[i].surface, four.boundary[i].surface);
  }
  ASSERT_EQ(one.point_tags.size(), four.point_tags.size());
  for (std::size_t i = 0; i < one.point_tags.size(); ++i) {
    EXPECT_EQ(one.point_tags[i].kind, four.point_tags[i].kind);
    EXPECT_EQ(one.point_tags[i].id, four.point_tags[i].id);
  }
  const MeshQuality q1 = quality::report(one);
  MeshQuality q4;
  quellon::pool::run_with_threads(4, [&] { q4 = quality::report(four); });
  EXPECT_EQ(std::bit_cast<std::uint64_t>(q1.mean_min_dihedral_deg), std::bit_cast<std::uint64_t>(q4.mean_min_dihedral_deg));
  EXPECT_EQ(q1.worst_tet, q4.worst_tet);
  EXPECT_EQ(q1.slivers, q4.slivers);
}
