#pragma once
// Whether the surface triangles around every region close: each edge of a region's
// oriented boundary must be walked as often one way as the other. Run before any
// region is tetrahedralised; a region that does not close names the place to repair.
#include <cstdint>
#include <optional>
#include <span>

#include "geometry-kernel/brep/model.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"

namespace tessark {

// A region whose boundary does not close: its number of open edges and the point of
// the smallest index among them.
struct OpenRegion {
  std::uint32_t region = 0;
  std::uint64_t open_edges = 0;
  Vec3 at{};
  bool operator==(const OpenRegion&) const = default;
};

namespace surface {

// Checks `regions` (ascending, without 0) in parallel against the triangles of
// `mesh`, the faces' regions taken from `brep` (faces beyond either list take no part).
// Reports the smallest open region, whatever the schedule, and logs up to six of its
// open edges under "surface.open". A point index beyond `mesh.points` is an internal
// error.
std::optional<OpenRegion> check_regions_closed(std::span<const std::uint32_t> regions, const SurfaceMesh& mesh,
                                               const BrepModel& brep);

}  // namespace surface
}  // namespace tessark
