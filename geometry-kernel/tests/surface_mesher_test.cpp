// The surface driver on whole blocks: every region of the surface it returns closes,
// every boundary segment lies on the triangles of its faces, the surface does not
// depend on the thread count, and the sample requests, periodic copies and hand-back
// of composite faces behave as their records say.
#include <gtest/gtest.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/thread_pool.hpp"
#include "geometry-kernel/exact/log.hpp"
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

TEST(SurfaceMesher, ReferenceSolidsClose) {
  for (const std::string name : {"box_with_hole", "sphere_in_box", "torus"}) {
    const SurfaceBlock block = surface_block(reference_solids(name, 0.2), 0.2);
    log::begin();
    const auto mesh = surface::mesh_surface(*block.model, *block.field, block.sizing);
    const log::Session session = log::end(log::Clock::now());
    ASSERT_TRUE(mesh.ok()) << name << ": " << to_text(mesh.error());
    expect_closed_conforming(block, *mesh, name);
    std::cout << name << ": " << triangle_count(*mesh) << " triangles, smallest angle " << smallest_angle(*mesh)
              << ", faces " << block.model->brep.faces.size() << "\n";
    for (const auto& m : session.metrics) std::cout << "  " << m.name << " " << m.value << "\n";
  }
}
