#pragma once
// The fill of last resort for a region the front could not close: when one point sees
// every boundary triangle strictly from the region's side (the region is star-shaped
// from it, as every convex region is from its centroid), the tetrahedra from that point
// over the boundary triangles fill the region exactly. The front can fold into pockets
// it cannot close even where such a fill exists (a box whose faces are split into
// cospherical squares along diagonals that its Delaunay tetrahedralisation did not take).
#include <optional>
#include <span>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/volume/cdt_front.hpp"

namespace tessark::cdt {

// The centroid of the volume the triangles bound (each with the region on its positive
// side) when every triangle has it strictly on its positive side by the exact
// orientation test; none otherwise (also for an empty or a flat surface).
std::optional<Vec3> star_centre(std::span<const Vec3> points, std::span<const Triple> triangles);

}  // namespace tessark::cdt
