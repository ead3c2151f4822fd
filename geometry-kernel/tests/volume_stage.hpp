#pragma once
// The volume stage before the finish on a corpus case: every region filled by the
// constrained tetrahedralisation and refined to a constant size, on the pool, then
// gathered into one block mesh (surface points first, then each region's new points in
// region order, all free).
#include <tbb/parallel_for.h>

#include <string>
#include <variant>
#include <vector>

#include "geometry-kernel/tests/volume_corpus.hpp"
#include "geometry-kernel/tet/volume/cdt.hpp"
#include "geometry-kernel/tet/volume/refine.hpp"

namespace tessark::finish_test {

struct FilledBlock {
  BlockMesh mesh;
  std::string fault;  // a region the tetrahedralisation could not fill
};

inline FilledBlock fill_and_refine(const VolumeCase& c, const SizeField& field) {
  const BlockMesh& surface = c.surface;
  const auto n = static_cast<std::uint32_t>(surface.points.size());
  const std::size_t regions = c.regions.size();
  // Per region and triangle: the region across it, NONE outside.
  std::vector<std::vector<std::uint32_t>> across(regions);
  for (const BoundaryTriangle& t : surface.boundary_triangles) {
    if (t.side0) across[t.side0 - 1].push_back(t.side1 ? t.side1 : NONE);
    if (t.side1) across[t.side1 - 1].push_back(t.side0 ? t.side0 : NONE);
  }
  std::vector<RegionCdt> filled(regions);
  std::vector<RefinedRegion> refined(regions);
  tbb::parallel_for(std::size_t{0}, regions, [&](std::size_t k) {
    filled[k] = cdt::tetrahedralize(surface.points, c.regions[k], std::nullopt);
    const auto* tets = std::get_if<CdtTets>(&filled[k].outcome);
    if (!tets) return;
    // The region's points: the surface's, then its Steiner points.
    std::vector<Vec3> points = surface.points;
    points.insert(points.end(), tets->new_points.begin(), tets->new_points.end());
    std::vector<TetCorners> corners = tets->tets;
    for (TetCorners& t : corners)
      for (std::uint32_t& v : t)
        if (v >= cdt::NEW_POINT_BASE) v = v - cdt::NEW_POINT_BASE + n;
    refined[k] = refine::refine_region(points, corners, c.regions[k], across[k], RefineSize{&field, 1e300}, 1u << 24);
  });

  FilledBlock out;
  BlockMesh& mesh = out.mesh;
  mesh.points = surface.points;
  mesh.point_classes = surface.point_classes;
  mesh.boundary_triangles = surface.boundary_triangles;
  mesh.boundary_edges = surface.boundary_edges;
  for (std::size_t k = 0; k < regions; ++k) {
    const auto* tets = std::get_if<CdtTets>(&filled[k].outcome);
    if (!tets) {
      out.fault = c.name + ": region " + std::to_string(k + 1) + " not filled";
      return out;
    }
    const auto base = static_cast<std::uint32_t>(mesh.points.size());
    const auto steiner = static_cast<std::uint32_t>(tets->new_points.size());
    mesh.points.insert(mesh.points.end(), tets->new_points.begin(), tets->new_points.end());
    mesh.points.insert(mesh.points.end(), refined[k].new_points.begin(), refined[k].new_points.end());
    mesh.point_classes.resize(mesh.points.size(), PointClass{3, 0});
    for (TetCorners t : refined[k].tets) {
      for (std::uint32_t& v : t) {
        if (v >= refine::NEW_POINT_BASE) v = base + steiner + (v - refine::NEW_POINT_BASE);
        else if (v >= n) v = base + (v - n);
      }
      mesh.tets.push_back(t);
      mesh.tet_tags.push_back(static_cast<std::uint32_t>(k + 1));
    }
  }
  return out;
}

}  // namespace tessark::finish_test
