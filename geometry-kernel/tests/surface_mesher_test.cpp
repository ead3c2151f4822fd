// The surface driver on whole blocks: every region of the surface it returns closes,
// every boundary segment lies on the triangles of its faces, the surface does not
// depend on the thread count, and the sample requests, periodic copies and hand-back
// of composite faces behave as their records say.
#include <gtest/gtest.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <cmath>
#include <string>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tests/atlas_support.hpp"
#include "geometry-kernel/tests/labelled_sheet.hpp"
#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tests/surface_mesher_support.hpp"
#include "geometry-kernel/tet/surface/regions_closed.hpp"
#include "geometry-kernel/tet/surface/surface_mesher.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

std::vector<std::uint32_t> block_regions(const BrepModel& brep) {
  std::vector<std::uint32_t> out;
  for (const BrepFace& f : brep.faces)
    for (std::uint32_t r : {f.regions.front, f.regions.back})
      if (r != 0) out.push_back(r);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Every region closes and every consecutive pair of an edge's samples is an edge of the
// triangles of each face that uses the edge.
void expect_closed_conforming(const SurfaceBlock& block, const SurfaceMesh& mesh, const std::string& name) {
  const BrepModel& brep = block.model->brep;
  ASSERT_EQ(mesh.face_triangles.size(), brep.faces.size()) << name;
  ASSERT_EQ(mesh.edge_samples.size(), brep.edges.size()) << name;
  for (const auto& tris : mesh.face_triangles)
    for (const auto& t : tris)
      for (std::uint32_t id : t) ASSERT_LT(id, mesh.points.size()) << name;
  const std::vector<std::uint32_t> regions = block_regions(brep);
  const std::optional<OpenRegion> open = surface::check_regions_closed(regions, mesh, brep);
  EXPECT_FALSE(open.has_value()) << name << ": region " << open->region << " has " << open->open_edges
                                 << " open edges";
  for (const BrepCoedge& use : brep.coedges) {
    absl::flat_hash_map<std::array<std::uint32_t, 2>, int> edges;
    for (const auto& t : mesh.face_triangles[use.face])
      for (int k = 0; k < 3; ++k) ++edges[{std::min(t[k], t[(k + 1) % 3]), std::max(t[k], t[(k + 1) % 3])}];
    const auto& ids = mesh.edge_samples[use.edge];
    for (std::size_t j = 0; j + 1 < ids.size(); ++j)
      EXPECT_TRUE(edges.contains({std::min(ids[j], ids[j + 1]), std::max(ids[j], ids[j + 1])}))
          << name << ": face " << use.face << " misses a segment of edge " << use.edge;
  }
}

}  // namespace

// The three solids beside gmsh's OpenCASCADE meshes of the same shapes at the same size:
// every region closes, the area of each surface kind agrees with gmsh's within the
// chord error of the smallest bend radius, (h / R)^2 / 8 of the area, and the triangle
// counts agree within 25 % where the face meshing follows the size alone (the torus's
// atlas pieces mesh finer). Both smallest angles are printed.
TEST(SurfaceMesher, ReferenceSolidsBesideGmsh) {
  const double h = 0.2;
  const struct {
    const char* name;
    double smallest_radius;
    bool counts_compared;
  } cases[] = {{"box_with_hole", 0.45, true}, {"sphere_in_box", 0.6, true}, {"torus", 0.35, false}};
  for (const auto& c : cases) {
    const SurfaceBlock block = surface_block(reference_solids(c.name, h), h);
    const auto mesh = surface::mesh_surface(*block.model, *block.field, block.sizing);
    ASSERT_TRUE(mesh.ok()) << c.name << ": " << to_text(mesh.error());
    expect_closed_conforming(block, *mesh, c.name);
    const nlohmann::json peer = python_reference("gmsh_reference_solids.py", {{"solid", c.name}, {"size", h}});
    ASSERT_TRUE(peer.is_object()) << c.name;
    std::map<std::string, double> ours;
    const std::vector<double> areas = face_areas(*mesh);
    for (std::size_t f = 0; f < areas.size(); ++f)
      ours[std::string(kind_name(block.model->brep.face_surface(f).kind()))] += areas[f];
    ASSERT_EQ(ours.size(), peer["areas"].size()) << c.name;
    const double chord = (h / c.smallest_radius) * (h / c.smallest_radius) / 8;
    for (const auto& [kind, area] : peer["areas"].items())
      EXPECT_NEAR(ours[kind], area.get<double>(), area.get<double>() * chord) << c.name << " " << kind;
    const double theirs = peer["triangles"].get<double>();
    const double count = static_cast<double>(triangle_count(*mesh));
    if (c.counts_compared) { EXPECT_NEAR(count, theirs, 0.25 * theirs) << c.name; }
    std::cout << c.name << ": " << count << " triangles (gmsh " << theirs << "), smallest angle "
              << smallest_angle(*mesh) << " (gmsh " << peer["min_angle"].get<double>() << ")\n";
  }
}

TEST(SurfaceMesher, SameSurfaceOnOneAndEightThreads) {
  for (const std::string name : {"box_with_hole", "sphere_in_box"}) {
    const SurfaceBlock block = surface_block(reference_solids(name, 0.15), 0.15);
    std::vector<SurfaceMesh> meshes;
    for (std::size_t threads : {1, 8})
      quellon::pool::run_with_threads(threads, [&] {
        auto mesh = surface::mesh_surface(*block.model, *block.field, block.sizing);
        ASSERT_TRUE(mesh.ok()) << name;
        meshes.push_back(std::move(mesh).value());
      });
    ASSERT_EQ(meshes.size(), 2u);
    EXPECT_EQ(meshes[0].points, meshes[1].points) << name;
    EXPECT_EQ(meshes[0].edge_samples, meshes[1].edge_samples) << name;
    EXPECT_EQ(meshes[0].face_triangles, meshes[1].face_triangles) << name;
  }
}

TEST(SurfaceMesher, SampleRequestsRunOutOnTheNinth) {
  std::vector<std::optional<CurvePolyline>> curves{CurvePolyline{{{0, 0, 0}, {1, 0, 0}}, {0.0, 1.0}}};
  std::vector<std::vector<double>> samples(1);
  PeriodicMatch periodic;
  periodic.edges.resize(1);
  std::uint64_t retries = 0;
  for (int pass = 1; pass <= 8; ++pass) {
    const std::vector<SampleRequest> asked{{0, 0.1 * pass}};
    const auto touched = surface::add_requested_samples(asked, retries, samples, periodic, curves, 1e-9);
    ASSERT_TRUE(touched.ok()) << pass;
    EXPECT_EQ(*touched, std::vector<std::uint32_t>{0});
  }
  EXPECT_EQ(samples[0].size(), 8u);
  const std::vector<SampleRequest> last{{0, 0.05}, {0, 0.15}, {0, 0.25}};
  const auto ninth = surface::add_requested_samples(last, retries, samples, periodic, curves, 1e-9);
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(to_text(ninth.error()), "3 edge samples still needed");
}

TEST(SurfaceMesher, RequestsOnAPeriodicMemberWrapByTheRootsLength) {
  // Two closed edges, 1 following root 0 shifted by 0.3; their lengths differ by 5e-8
  // (within matching). A request just before edge 1's image of the root's seam lands
  // just below the root's length and stays; wrapped by edge 1's length it would land
  // beyond the root's end and be thinned away.
  const auto circle = [](double len) { return CurvePolyline{{{0, 0, 0}, {len / 2, 0, 0}, {0, 0, 0}}, {0, len / 2, len}}; };
  std::vector<std::optional<CurvePolyline>> curves{circle(1.0), circle(1.0 + 5e-8)};
  PeriodicMatch periodic;
  periodic.edges = {PeriodicEdge{0, 1.0, 0.0, PeriodicMode::Closed}, PeriodicEdge{0, 1.0, 0.3, PeriodicMode::Closed}};
  std::vector<std::vector<double>> samples{{0.5}, {0.8}};
  std::uint64_t retries = 0;
  const std::vector<SampleRequest> asked{{1, 0.3 - 2e-8}};
  const auto touched = surface::add_requested_samples(asked, retries, samples, periodic, curves, 1e-9);
  ASSERT_TRUE(touched.ok());
  EXPECT_EQ(*touched, (std::vector<std::uint32_t>{0, 1}));
  ASSERT_EQ(samples[0].size(), 3u);
  EXPECT_NEAR(samples[0].back(), 1.0 - 2e-8, 1e-15);
}

namespace {

// Two unit squares, face 0 at z = 0 and face 1 at z = 1 (facets turned the other way
// when `turned`), vertices 0..3 and 4..7; face 1 copies face 0.
struct CopyFixture {
  AssembledModel model;
  PeriodicMatch periodic;
  PassSamples pass;
  std::vector<std::optional<FaceMesh>> slots{2};

  explicit CopyFixture(bool turned) {
    for (double z : {0.0, 1.0})
      for (const Vec3& p : {Vec3{0, 0, z}, Vec3{1, 0, z}, Vec3{1, 1, z}, Vec3{0, 1, z}}) model.plc.vertices.push_back(p);
    model.plc.triangles = {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}, {4, 6, 7}};
    if (turned) model.plc.triangles = {{0, 1, 2}, {0, 2, 3}, {4, 6, 5}, {4, 7, 6}};
    model.plc.triangle_regions.assign(4, RegionPair{0, 1});
    for (std::uint32_t f = 0; f < 2; ++f) {
      BrepFace face;
      face.facets = {2 * f, 2 * f + 1};
      face.regions = {0, 1};
      model.brep.faces.push_back(face);
    }
    periodic.faces = {PeriodicFace{}, PeriodicFace{true, 0, {0, 0, 1}}};
    pass.points = model.plc.vertices;
    for (std::uint32_t k = 0; k < 8; ++k) pass.keys.push_back(VertexKey{VertexKey::Vertex{k}});
    FaceMesh original;
    for (std::uint32_t k = 0; k < 4; ++k) original.vertices.push_back(VertexKey{VertexKey::Vertex{k}});
    original.vertices.push_back(VertexKey{VertexKey::FacePoint{0}});
    original.points = {{0.5, 0.5, 0}};
    original.triangles = {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
    slots[0] = original;
  }
};

}  // namespace

TEST(SurfaceMesher, PeriodicCopies) {
  for (bool turned : {false, true}) {
    CopyFixture fx(turned);
    ASSERT_FALSE(surface::copy_periodic_faces(fx.model, fx.periodic, fx.pass, fx.slots).has_value());
    ASSERT_TRUE(fx.slots[1].has_value());
    const FaceMesh& copy = *fx.slots[1];
    for (std::uint32_t k = 0; k < 4; ++k) EXPECT_TRUE((copy.vertices[k] == VertexKey{VertexKey::Vertex{k + 4}}));
    EXPECT_TRUE((copy.vertices[4] == VertexKey{VertexKey::FacePoint{0}}));
    EXPECT_EQ(copy.points, (std::vector<Vec3>{{0.5, 0.5, 1}}));
    const std::vector<std::array<std::uint64_t, 3>> same{{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
    const std::vector<std::array<std::uint64_t, 3>> swapped{{0, 4, 1}, {1, 4, 2}, {2, 4, 3}, {3, 4, 0}};
    EXPECT_EQ(copy.triangles, turned ? swapped : same);
    EXPECT_TRUE(copy.point_ids.empty() && copy.vertex_of_point.empty());
  }
  // A corner of the copy face moved off the original's image: no match.
  CopyFixture moved(false);
  moved.pass.points[6][0] += 1e-3;
  const std::optional<SurfaceError> error = surface::copy_periodic_faces(moved.model, moved.periodic, moved.pass, moved.slots);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(to_text(*error), "periodic face 1 does not match its original");
}

namespace {

// The unit cube's surface, each side cut into n x n discrete faces (cell (side, i, j) is
// face (side n + i) n + j), each side a sheet of its own, triangles facing out; region
// 1 inside. Also per face its cell's box.
struct CellCube {
  tessark::testing::LabelledSheet sheet;
  std::vector<std::pair<Vec3, Vec3>> boxes;
};

CellCube cell_cube(int n) {
  std::map<std::array<int, 3>, std::uint32_t> index;
  std::vector<Vec3> points;
  const auto point = [&](std::array<int, 3> g) {
    const auto [it, fresh] = index.try_emplace(g, static_cast<std::uint32_t>(points.size()));
    if (fresh) points.push_back({double(g[0]) / n, double(g[1]) / n, double(g[2]) / n});
    return it->second;
  };
  std::vector<PlcTriangle> triangles;
  std::vector<std::uint32_t> labels;
  std::vector<tessark::testing::SheetFaceSpec> specs;
  CellCube cube;
  for (int side = 0; side < 6; ++side) {
    const int axis = side / 2, level = side % 2 ? n : 0;
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const auto grid = [&](int a, int b) {
          std::array<int, 3> g{};
          g[axis] = level, g[u] = a, g[v] = b;
          return g;
        };
        std::array<std::uint32_t, 4> q{point(grid(i, j)), point(grid(i + 1, j)), point(grid(i + 1, j + 1)),
                                       point(grid(i, j + 1))};
        // (u, v, axis) is right-handed: counter-clockwise in (u, v) faces +axis.
        if (side % 2 == 0) std::swap(q[1], q[3]);
        const auto label = static_cast<std::uint32_t>(specs.size());
        triangles.push_back({q[0], q[1], q[2]});
        triangles.push_back({q[0], q[2], q[3]});
        labels.insert(labels.end(), {label, label});
        tessark::testing::SheetFaceSpec spec;
        spec.regions = {0, 1};
        spec.sheet = static_cast<std::uint32_t>(side);
        specs.push_back(spec);
        Vec3 lo{}, hi{};
        lo[axis] = hi[axis] = double(level) / n;
        lo[u] = double(i) / n, hi[u] = double(i + 1) / n;
        lo[v] = double(j) / n, hi[v] = double(j + 1) / n;
        cube.boxes.emplace_back(lo, hi);
      }
  }
  cube.sheet = tessark::testing::labelled_sheet(points, triangles, labels, specs);
  return cube;
}

}  // namespace

TEST(SurfaceMesher, CompositeFacesHandTheirTrianglesBack) {
  // Each side of the cube, nine discrete cells below the size, meshes as one composite
  // face (finer through the face-size limit); its triangles go back cell by cell.
  const CellCube cube = cell_cube(3);
  AssembledModel model;
  model.plc = cube.sheet.plc;
  model.brep = cube.sheet.model;
  const SizeField field = tessark::testing::constant_size(2.0);
  MeshSizing sizing;
  sizing.limit_2 = 0.1;
  const auto mesh = surface::mesh_surface(model, field, sizing);
  ASSERT_TRUE(mesh.ok()) << to_text(mesh.error());
  const std::vector<std::uint32_t> regions{1};
  EXPECT_FALSE(surface::check_regions_closed(regions, *mesh, model.brep).has_value());
  double area = 0.0;
  for (double a : face_areas(*mesh)) area += a;
  EXPECT_NEAR(area, 6.0, 1e-9);
  std::size_t total = 0;
  for (std::size_t f = 0; f < cube.boxes.size(); ++f) {
    const auto& tris = mesh->face_triangles[f];
    EXPECT_GE(tris.size(), 4u) << f;
    total += tris.size();
    // A triangle goes to the cell of the facet centroid nearest its own centroid, so
    // its centroid lies within a triangle's reach of the cell.
    const auto& [lo, hi] = cube.boxes[f];
    for (const auto& t : tris) {
      const Vec3 c = vec3::div(vec3::add(vec3::add(mesh->points[t[0]], mesh->points[t[1]]), mesh->points[t[2]]), 3.0);
      for (int k = 0; k < 3; ++k) {
        EXPECT_GE(c[k], lo[k] - 0.1) << f;
        EXPECT_LE(c[k], hi[k] + 0.1) << f;
      }
    }
  }
  EXPECT_GT(total, 6 * 150u);
  // Edges inside a side's composite carry no samples.
  std::size_t empty = 0;
  for (const auto& ids : mesh->edge_samples) empty += ids.empty();
  EXPECT_GT(empty, 0u);
}
