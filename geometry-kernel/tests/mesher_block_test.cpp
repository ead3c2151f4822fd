// The block pipeline on assembled solids (a unit box, a periodic box, a box with a
// cylinder region inside, beside gmsh) and the surface preview.
#include <gtest/gtest.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tests/surface_mesher_support.hpp"
#include "geometry-kernel/tet/curve/discretise.hpp"
#include "geometry-kernel/tet/mesher/block_driver.hpp"
#include "geometry-kernel/tet/mesher/pipeline.hpp"
#include "geometry-kernel/tet/mesher/preview.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/surface/surface_mesher.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

const Vec3& block_point(const VolumeMesh& m, std::uint64_t i) { return m.points.at(i); }

double block_signed_volume(const VolumeMesh& m, const std::array<std::uint64_t, 4>& t) {
  const Vec3 a = vec3::sub(block_point(m, t[1]), block_point(m, t[0]));
  const Vec3 b = vec3::sub(block_point(m, t[2]), block_point(m, t[0]));
  const Vec3 c = vec3::sub(block_point(m, t[3]), block_point(m, t[0]));
  return vec3::dot(a, vec3::cross(b, c)) / 6.0;
}

std::map<std::uint32_t, double> block_region_volumes(const VolumeMesh& m) {
  std::map<std::uint32_t, double> out;
  for (std::size_t i = 0; i < m.tets.size(); ++i) out[m.tet_regions[i]] += std::abs(block_signed_volume(m, m.tets[i]));
  return out;
}

// Every boundary triangle is a face of a tetrahedron of its back region (when it has
// one) lying behind its normal, and of one of its front region lying ahead of it.
void expect_boundary_faces_front(const VolumeMesh& m) {
  absl::flat_hash_map<std::array<std::uint64_t, 3>, std::vector<std::size_t>> faces;
  for (std::size_t i = 0; i < m.tets.size(); ++i)
    for (int skip = 0; skip < 4; ++skip) {
      std::array<std::uint64_t, 3> key{};
      int k = 0;
      for (int j = 0; j < 4; ++j)
        if (j != skip) key[k++] = m.tets[i][j];
      std::sort(key.begin(), key.end());
      faces[key].push_back(i);
    }
  std::size_t checked = 0;
  for (const BoundaryTri& b : m.boundary) {
    std::array<std::uint64_t, 3> key = b.corners;
    std::sort(key.begin(), key.end());
    const auto it = faces.find(key);
    ASSERT_NE(it, faces.end());
    const Vec3 &p0 = block_point(m, b.corners[0]), &p1 = block_point(m, b.corners[1]), &p2 = block_point(m, b.corners[2]);
    const Vec3 normal = vec3::cross(vec3::sub(p1, p0), vec3::sub(p2, p0));
    for (std::size_t t : it->second) {
      std::uint64_t apex = 0;
      for (std::uint64_t v : m.tets[t])
        if (v != key[0] && v != key[1] && v != key[2]) apex = v;
      const double side = vec3::dot(normal, vec3::sub(block_point(m, apex), p0));
      const std::uint32_t region = m.tet_regions[t];
      if (region == b.front && region != b.back) { EXPECT_GT(side, 0.0); }
      if (region == b.back && region != b.front) { EXPECT_LT(side, 0.0); }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

std::vector<double> block_metric(const log::Session& s, const std::string& name) {
  std::vector<double> out;
  for (const auto& m : s.metrics)
    if (m.name == name) out.push_back(m.value);
  return out;
}

// The faces of `model` whose facets all lie on the plane x = c.
std::vector<std::uint32_t> block_faces_at_x(const AssembledModel& model, double c) {
  std::vector<std::uint32_t> out;
  for (std::size_t f = 0; f < model.brep.faces.size(); ++f) {
    bool all = !model.brep.faces[f].facets.empty();
    for (std::uint32_t t : model.brep.faces[f].facets)
      for (std::uint32_t v : model.plc.triangles[t]) all = all && std::abs(model.plc.vertices[v][0] - c) < 1e-12;
    if (all) out.push_back(static_cast<std::uint32_t>(f));
  }
  return out;
}

// A kernel model's assembled scene with its sizing and size field; `model` is empty
// (and the test failed) when the scene does not assemble.
struct KernelBlock {
  std::shared_ptr<const AssembledModel> model;
  std::optional<MeshSizing> sizing;
  std::optional<SizeField> field;
};

KernelBlock kernel_block(const KernelModel& kernel) {
  KernelBlock out;
  auto brep = kernel.brep();
  auto sizing = MeshSizing::from_model(kernel);
  if (!brep.ok() || !sizing.ok()) {
    ADD_FAILURE() << (brep.ok() ? sizing.error().message : brep.error().message);
    return out;
  }
  out.model = *brep;
  out.sizing = std::move(*sizing);
  out.field = sizing::build(*out.model, *out.sizing);
  return out;
}

}  // namespace

TEST(MesherBlock, UnitBoxFillsWithItsCornersTaggedAndItsFacesFacingOut) {
  const SurfaceBlock block = surface_block({primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), 0.1)}, 0.1);
  log::begin();
  auto mesh = mesher::mesh_blocks(block.scene(), *block.model, block.sizing);
  const log::Session session = log::end(log::Clock::now());
  ASSERT_TRUE(mesh.ok()) << mesh.error().fmt();
  const VolumeMesh& m = *mesh;
  EXPECT_EQ(std::count_if(m.point_tags.begin(), m.point_tags.end(),
                          [](const PointTag& t) { return t.kind == PointTagKind::Vertex; }),
            8);
  ASSERT_EQ(m.point_tags.size(), m.points.size());
  // Every tetrahedron positive in the mesher's orientation.
  for (const auto& t : m.tets)
    EXPECT_GT(predicates::orient3d(block_point(m, t[0]), block_point(m, t[1]), block_point(m, t[2]), block_point(m, t[3])),
              0.0);
  double total = 0.0;
  for (const auto& [region, v] : block_region_volumes(m)) total += v;
  EXPECT_NEAR(total, 1.0, 1e-12);
  expect_boundary_faces_front(m);
  for (const BoundaryTri& b : m.boundary) {
    EXPECT_EQ(b.front, 0u);
    EXPECT_EQ(b.back, 1u);
    EXPECT_LT(b.surface, block.model->brep.faces.size());
  }
  EXPECT_EQ(m.vertex_count, block.model->brep.vertices.size());
  EXPECT_TRUE(m.periodic_pairs.empty());
  EXPECT_EQ(m.carriers.size(), block.model->plc.carriers.size());
  EXPECT_EQ(block_metric(session, "mesher.blocks"), std::vector<double>{1.0});
  EXPECT_EQ(block_metric(session, "volume.steiner_points").size(), 1u);
  EXPECT_EQ(block_metric(session, "finish.improve_bad_after").size(), 1u);
  // About 6 tetrahedra per cube of side 0.1, at least.
  EXPECT_GT(m.tets.size(), 3000u);
}

TEST(MesherBlock, PeriodicBoxPairsEveryMasterCorner) {
  SurfaceBlock block = surface_block({primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), 0.2)}, 0.2);
  const auto masters = block_faces_at_x(*block.model, 0.0), slaves = block_faces_at_x(*block.model, 1.0);
  ASSERT_EQ(masters.size(), 1u);
  ASSERT_EQ(slaves.size(), 1u);
  block.sizing.periodic_pairs = {PeriodicPair{{1, 0, 0}, masters[0], slaves[0]}};
  auto mesh = mesher::mesh_blocks(block.scene(), *block.model, block.sizing);
  ASSERT_TRUE(mesh.ok()) << mesh.error().fmt();
  const VolumeMesh& m = *mesh;
  std::vector<std::uint64_t> master_points;
  for (const BoundaryTri& b : m.boundary)
    if (b.surface == masters[0]) master_points.insert(master_points.end(), b.corners.begin(), b.corners.end());
  std::sort(master_points.begin(), master_points.end());
  master_points.erase(std::unique(master_points.begin(), master_points.end()), master_points.end());
  ASSERT_FALSE(master_points.empty());
  std::vector<std::uint64_t> paired;
  const double diag = std::sqrt(3.0);
  for (const auto& [a, b] : m.periodic_pairs) {
    paired.push_back(a);
    const Vec3 d = vec3::sub(vec3::sub(block_point(m, b), block_point(m, a)), Vec3{1, 0, 0});
    EXPECT_LE(vec3::norm(d), 1e-6 * diag);
    EXPECT_NEAR(block_point(m, a)[0], 0.0, 1e-12);
  }
  EXPECT_EQ(paired, master_points);
  double total = 0.0;
  for (const auto& [region, v] : block_region_volumes(m)) total += v;
  EXPECT_NEAR(total, 1.0, 1e-12);
}

TEST(MesherBlock, SheetsWithoutRegionsGiveNoTetrahedraAndEmbeddedSheetsStay) {
  struct Case {
    const char* what;
    bool in_box;
  };
  for (const Case c : {Case{"a lone disc", false}, Case{"a disc inside a box", true}}) {
    KernelModel kernel(0.25);
    if (c.in_box) kernel.add_object(primitive_solid(box_spec({-1, -1, -1}, {2, 2, 2}), 0.25), {}, std::nullopt);
    ASSERT_TRUE(kernel.add_sheet(Sheet{Sheet::Disc{0.5, {0, 0, 0}, {0, 0, 1}, 24}}, 1, std::nullopt).ok());
    const KernelBlock block = kernel_block(kernel);
    ASSERT_TRUE(block.model);
    const AssembledModel& model = *block.model;
    const MeshSizing& sizing = *block.sizing;
    const SizeField& field = *block.field;
    auto surface = surface::mesh_surface(model, field, sizing);
    ASSERT_TRUE(surface.ok()) << c.what;
    std::size_t surface_triangles = 0;
    for (std::size_t f = 0; f < std::min(surface->face_triangles.size(), model.brep.faces.size()); ++f)
      surface_triangles += surface->face_triangles[f].size();

    auto mesh = mesher::mesh_block(model, nullptr, field, sizing);
    ASSERT_TRUE(mesh.ok()) << c.what << ": " << mesh.error().fmt();
    const VolumeMesh& m = *mesh;
    if (!c.in_box) {
      EXPECT_TRUE(m.tets.empty()) << c.what;
      EXPECT_EQ(m.points.size(), surface->points.size()) << c.what;
      EXPECT_EQ(m.boundary.size(), surface_triangles) << c.what;
      continue;
    }
    // The disc's triangles have region 1 on both sides and a tetrahedron on each.
    absl::flat_hash_map<std::array<std::uint64_t, 3>, int> tet_faces;
    for (const auto& t : m.tets)
      for (int skip = 0; skip < 4; ++skip) {
        std::array<std::uint64_t, 3> key{};
        int k = 0;
        for (int j = 0; j < 4; ++j)
          if (j != skip) key[k++] = t[j];
        std::sort(key.begin(), key.end());
        ++tet_faces[key];
      }
    std::size_t sheet_triangles = 0;
    for (const BoundaryTri& b : m.boundary) {
      if (b.front != b.back) continue;
      EXPECT_EQ(b.front, 1u);
      std::array<std::uint64_t, 3> key = b.corners;
      std::sort(key.begin(), key.end());
      EXPECT_EQ(tet_faces[key], 2);
      ++sheet_triangles;
    }
    EXPECT_GT(sheet_triangles, 0u);
    double total = 0.0;
    for (const auto& [region, v] : block_region_volumes(m)) total += v;
    EXPECT_NEAR(total, 8.0, 1e-12);
  }
}

// A plate whose edge lies on a face (standing on the floor, under another plate, against
// a wall) or on nothing: the face it touches keeps that edge, the plate keeps its four
// corners, and the region fills on both sides of it.
TEST(MesherBlock, PlatesTouchingFacesAlongAnEdgeFillOnBothSides) {
  struct Case {
    const char* what;
    std::vector<Sheet::Plate> plates;  // the first is the one measured
  };
  const Sheet::Plate standing{{-0.4, 0.2, -1}, {0.8, 0, 0}, {0, 0, 1.25}};
  const Case cases[] = {
      {"standing on the floor", {standing}},
      {"under a plate", {{{-0.4, 0.2, -0.5}, {0.8, 0, 0}, {0, 0, 0.75}}, {{-0.75, -0.75, 0.25}, {1.5, 0, 0}, {0, 1.5, 0}}}},
      {"against a wall", {{{-1, 0.1, -0.5}, {1.2, 0, 0}, {0, 0.5, 0.9}}}},
      {"in the open", {{{-0.3, -0.3, 0.1}, {0.7, 0, 0}, {0, 0.7, 0}}}},
  };
  for (const Case& c : cases) {
    KernelModel kernel(0.35);
    kernel.add_object(primitive_solid(box_spec({-1, -1, -1}, {2, 2, 2}), 0.35), {}, std::nullopt);
    for (std::size_t k = 0; k < c.plates.size(); ++k)
      ASSERT_TRUE(kernel.add_sheet(Sheet{c.plates[k]}, static_cast<std::uint32_t>(k + 1), std::nullopt).ok());
    const KernelBlock block = kernel_block(kernel);
    ASSERT_TRUE(block.model);
    auto mesh = mesher::mesh_block(*block.model, nullptr, *block.field, *block.sizing);
    ASSERT_TRUE(mesh.ok()) << c.what << ": " << mesh.error().fmt();
    const VolumeMesh& m = *mesh;
    double total = 0.0;
    for (const auto& [region, v] : block_region_volumes(m)) total += v;
    EXPECT_NEAR(total, 8.0, 1e-12) << c.what;
    expect_boundary_faces_front(m);
    // The measured plate: its whole area, every corner a mesh point.
    const Sheet::Plate& p = c.plates[0];
    double area = 0.0;
    std::set<std::array<double, 3>> corners;
    for (const BoundaryTri& b : m.boundary) {
      if (b.face_tag != 1) continue;
      const Vec3 &a = block_point(m, b.corners[0]), &bb = block_point(m, b.corners[1]), &cc = block_point(m, b.corners[2]);
      area += 0.5 * vec3::norm(vec3::cross(vec3::sub(bb, a), vec3::sub(cc, a)));
      for (std::uint64_t v : b.corners) corners.insert(block_point(m, v));
    }
    EXPECT_NEAR(area, vec3::norm(vec3::cross(p.u, p.v)), 1e-12) << c.what;
    for (const Vec3& q : {p.corner, vec3::add(p.corner, p.u), vec3::add(vec3::add(p.corner, p.u), p.v), vec3::add(p.corner, p.v)})
      EXPECT_TRUE(corners.contains(q)) << c.what << ": corner " << q[0] << " " << q[1] << " " << q[2];
  }
}

TEST(MesherBlock, TheMeshDoesNotDependOnTheThreadCount) {
  // Two regions (a box holding a cylinder) fill and refine as parallel jobs.
  const SurfaceBlock block = surface_block({primitive_solid(box_spec({-1, -1, 0}, {2, 2, 1}), 0.2),
                                            primitive_solid(cylinder_spec({0, 0, 0}, {0, 0, 1}, 0.3, 1.0), 0.2)},
                                           0.2);
  std::vector<VolumeMesh> meshes;
  for (std::size_t threads : {1u, 4u})
    quellon::pool::run_with_threads(threads, [&] {
      auto mesh = mesher::mesh_blocks(block.scene(), *block.model, block.sizing);
      ASSERT_TRUE(mesh.ok()) << mesh.error().fmt();
      meshes.push_back(std::move(mesh).value());
    });
  ASSERT_EQ(meshes.size(), 2u);
  EXPECT_EQ(meshes[0].points, meshes[1].points);
  EXPECT_EQ(meshes[0].tets, meshes[1].tets);
  EXPECT_EQ(meshes[0].tet_regions, meshes[1].tet_regions);
  EXPECT_EQ(meshes[0].boundary.size(), meshes[1].boundary.size());
  EXPECT_EQ(block_region_volumes(meshes[0]).size(), 2u);
}

TEST(MesherPreview, ImproperPairsAreCountedAndTheFirstDescribed) {
  // Triangle 0 lies in z = 0; triangles 1 and 2 pierce it; triangle 3 is far away.
  const std::vector<Vec3> points{{0, 0, 0},  {1, 0, 0},    {0, 1, 0},     {0.25, 0.25, -1}, {0.25, 0.25, 1},
                                 {0.5, 0, 1}, {0.2, 0.2, -1}, {0.2, 0.2, 1}, {0.1, 0.5, 2.5e-5}, {5, 5, 5},
                                 {6, 5, 5},  {5, 6, 5}};
  const std::vector<std::array<std::uint32_t, 3>> triangles{{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 11}};
  log::begin();
  const std::size_t count = mesher::report_improper_pairs(points, triangles);
  const log::Session session = log::end(log::Clock::now());
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(block_metric(session, "mesher.improper_pairs"), std::vector<double>{2.0});
  ASSERT_EQ(session.records.size(), 1u);
  EXPECT_EQ(session.records[0].level, log::Level::Warn);
  EXPECT_EQ(session.records[0].stage, "mesher");
  EXPECT_EQ(session.records[0].message,
            "faces meet: [(0, [0.0, 0.0, 0.0]), (1, [1.0, 0.0, 0.0]), (2, [0.0, 1.0, 0.0])] and "
            "[(3, [0.25, 0.25, -1.0]), (4, [0.25, 0.25, 1.0]), (5, [0.5, 0.0, 1.0])]");
  EXPECT_EQ(mesher::triangle_debug(points, triangles[2]),
            "[(6, [0.2, 0.2, -1.0]), (7, [0.2, 0.2, 1.0]), (8, [0.1, 0.5, 2.5e-5])]");
}

TEST(MesherPreview, SphereHasNoImproperPairs) {
  const SurfaceBlock block = surface_block({primitive_solid(sphere_spec({0.1, -0.2, 0.3}, 1.0), 0.25)}, 0.25);
  log::begin();
  auto preview = mesher::preview(*block.model, block.sizing);
  const log::Session session = log::end(log::Clock::now());
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(block_metric(session, "mesher.improper_pairs"), std::vector<double>{0.0});
  for (const auto& r : session.records) EXPECT_NE(r.level, log::Level::Warn) << r.message;
  EXPECT_FALSE(preview->triangles.empty());
  EXPECT_EQ(preview->point_tags.size(), preview->points.size());
}

TEST(MesherPreview, CurvedEdgePointsMoveOntoTheirCurvesAndTrianglesKeepTheirOrder) {
  // A cylinder of radius 0.5 around z from z = 0 to 1: its rims are circles.
  const SurfaceBlock block = surface_block({primitive_solid(cylinder_spec({0, 0, 0}, {0, 0, 1}, 0.5, 1.0), 0.2)}, 0.2);
  auto preview = mesher::preview(*block.model, block.sizing);
  ASSERT_TRUE(preview.ok());
  // The surface for display, its edge points on the polylines (a volume mesh samples
  // the exact curves instead).
  auto surface = surface::mesh_surface(*block.model, *block.field, block.sizing, false);
  ASSERT_TRUE(surface.ok());
  const PreviewMesh& p = *preview;
  ASSERT_EQ(p.points.size(), surface->points.size());
  const BrepSnap snap = curve::discretise_edges(block.model->brep);
  std::size_t moved_onto_circle = 0;
  for (std::size_t i = 0; i < p.points.size(); ++i) {
    const PointTag& tag = p.point_tags[i];
    const bool shaped = tag.kind == PointTagKind::Curve && snap.shaped.at(tag.id) != 0;
    if (!shaped) {
      EXPECT_EQ(p.points[i], surface->points[i]) << i;  // vertices, face points, straight edges stay
      continue;
    }
    const double r = std::hypot(p.points[i][0], p.points[i][1]);
    EXPECT_NEAR(r, 0.5, 1e-9) << i;
    ++moved_onto_circle;
  }
  EXPECT_GT(moved_onto_circle, 0u);
  // Triangles face by face, in each face's own corner order.
  std::size_t k = 0;
  for (std::size_t f = 0; f < surface->face_triangles.size(); ++f)
    for (const auto& t : surface->face_triangles[f]) {
      ASSERT_LT(k, p.triangles.size());
      const PreviewTriangle& r = p.triangles[k++];
      EXPECT_EQ(r.corners, (std::array<std::uint64_t, 3>{t[0], t[1], t[2]}));
      EXPECT_EQ(r.face, f);
      EXPECT_EQ(r.front, block.model->brep.faces[f].regions.front);
      EXPECT_EQ(r.back, block.model->brep.faces[f].regions.back);
    }
  EXPECT_EQ(k, p.triangles.size());
}

// The pipeline beside gmsh's OpenCASCADE tetrahedral meshes of the same solids at one
// size: region volumes agree within the chord error, the worst dihedral angles and the
// slivers are no worse than gmsh's. The counts differ by design more than volumes do:
// the refinement stops at circumradii of 0.9 h where gmsh aims at edges of h (the box
// gets 0.7 times gmsh's count), and the surface stage grades curved faces finer (the
// sphere 1.5 times); a factor of two either way is a fault.
TEST(MesherBlock, HeavyBesideGmsh) {
  struct Case {
    const char* name;
    double h;
    double curved_area;   // area of the curved surfaces
    double radius;        // their smallest radius of curvature (0: none)
  };
  const double pi = std::acos(-1.0);
  const std::vector<Case> cases{
      {"box", 0.2, 0.0, 0.0},
      {"cylinder", 0.15, 2 * pi * 0.5 * 1.0, 0.5},
      {"sphere", 0.15, 4 * pi * 0.6 * 0.6, 0.6},
      {"box_with_cylinder", 0.15, 2 * pi * 0.3 * 1.0, 0.3},
  };
  for (const Case& c : cases) {
    std::vector<FacetedSolid> solids;
    const std::string name = c.name;
    if (name == "box") solids = {primitive_solid(box_spec({0, 0, 0}, {1, 1, 1}), c.h)};
    if (name == "cylinder") solids = {primitive_solid(cylinder_spec({0, 0, 0}, {0, 0, 1}, 0.5, 1.0), c.h)};
    if (name == "sphere") solids = {primitive_solid(sphere_spec({0, 0, 0}, 0.6), c.h)};
    if (name == "box_with_cylinder")
      solids = {primitive_solid(box_spec({-1, -1, 0}, {2, 2, 1}), c.h),
                primitive_solid(cylinder_spec({0, 0, 0}, {0, 0, 1}, 0.3, 1.0), c.h)};
    const SurfaceBlock block = surface_block(solids, c.h);
    auto mesh = mesher::mesh_blocks(block.scene(), *block.model, block.sizing);
    ASSERT_TRUE(mesh.ok()) << c.name << ": " << mesh.error().fmt();
    const VolumeMesh& m = *mesh;
    const nlohmann::json peer = python_reference("gmsh_reference_volumes.py", {{"solid", name}, {"size", c.h}});

    // Volumes, largest region first (the regions' numbers differ between the two).
    std::vector<double> ours;
    for (const auto& [r, v] : block_region_volumes(m)) ours.push_back(v);
    std::vector<double> theirs = peer["volumes"].get<std::vector<double>>();
    std::sort(ours.rbegin(), ours.rend());
    std::sort(theirs.rbegin(), theirs.rend());
    ASSERT_EQ(ours.size(), theirs.size()) << c.name;
    // Each mesh's chords stray from a curve of radius R by up to h^2 / (8 R).
    const double chord = c.radius > 0 ? c.curved_area * c.h * c.h / (8 * c.radius) : 0.0;
    for (std::size_t i = 0; i < ours.size(); ++i)
      EXPECT_NEAR(ours[i], theirs[i], 2 * chord + 1e-9) << c.name << " region " << i;

    double min_dihedral = 180.0;
    std::size_t slivers = 0;
    for (const auto& t : m.tets) {
      const double d = quality::tet_min_dihedral_deg(block_point(m, t[0]), block_point(m, t[1]), block_point(m, t[2]),
                                                     block_point(m, t[3]));
      min_dihedral = std::min(min_dihedral, d);
      if (d < peer["sliver_deg"].get<double>()) ++slivers;
    }
    const double count = static_cast<double>(m.tets.size()), peer_count = peer["tets"].get<double>();
    std::cout << c.name << ": " << m.tets.size() << " tetrahedra (gmsh " << peer_count << "), smallest dihedral "
              << min_dihedral << " (gmsh " << peer["min_dihedral"].get<double>() << "), slivers " << slivers
              << " (gmsh " << peer["slivers"].get<double>() << ")\n";
    EXPECT_GT(count / peer_count, 0.5) << c.name;
    EXPECT_LT(count / peer_count, 2.0) << c.name;
    EXPECT_GE(min_dihedral, peer["min_dihedral"].get<double>()) << c.name;
    EXPECT_LE(static_cast<double>(slivers), peer["slivers"].get<double>()) << c.name;
  }
}
