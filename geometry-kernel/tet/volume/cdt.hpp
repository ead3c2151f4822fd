#pragma once
// The constrained tetrahedralisation of one region: tetrahedra whose faces include
// every boundary triangle of the region, built by an advancing front from the boundary
// inward, guided by a Delaunay tetrahedralisation of the region's vertices. Faces
// behind which an intact Delaunay tetrahedron lies close at once; faces next to
// tetrahedra that cross the boundary search an apex; faces without one get a new point
// in front of them, and where that fails too, the tetrahedra around the face are taken
// back and their hole filled again from one new point. A region the front still cannot
// close is filled from its centroid when that sees every boundary triangle.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/volume/cdt_front.hpp"
#include "geometry-kernel/tet/volume/region.hpp"
#include "geometry-kernel/tet/volume/region_log.hpp"
#include "geometry-kernel/tet/volume/tets.hpp"

namespace tessark {

// A filled region: positive tetrahedra in the order the front built them, each written
// with the face it closed first and its apex last. Corners are global numbers; new
// point k is written 2^30 + k and lies at new_points[k].
struct CdtTets {
  std::vector<TetCorners> tets;
  std::vector<Vec3> new_points;
};

// A front that could not close `face` (numbered like the corners above); `at` is the
// position of its first corner.
struct CdtStuck {
  cdt::Triple face{};
  Vec3 at{};
};

struct RegionCdt {
  std::variant<CdtTets, CdtStuck> outcome;
  // "volume.cdt" records and the metric "volume.cdt_searched", for the caller to replay.
  RegionLog log;
};

namespace cdt {

// Fills the region bounded by `triangles` (global numbers into `points`, each with the
// region on its positive side; a surface with the region on both sides listed once in
// each orientation). `check`, the Delaunay tetrahedralisation the region check kept, is
// reused when its points are exactly the region's vertices (by coordinate bits, each
// once), and consumed in every case.
RegionCdt tetrahedralize(std::span<const Vec3> points, std::span<const Triple> triangles,
                         std::optional<CheckTets> check);

}  // namespace cdt
}  // namespace tessark
