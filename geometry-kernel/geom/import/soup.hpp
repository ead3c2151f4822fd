#pragma once
// A closed triangle soup (corners by coordinates, no shared indices) turned into a
// faceted solid whose faces are its smooth patches: plane carriers where a patch is
// flat, triangle-mesh carriers where it is curved, and crease lines inside a face kept
// as feature segments. Closedness and orientation are not checked here.
#include <vector>

#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/geom/faceted.hpp"

namespace tessark::import {

// Degenerate triangles (collinear corners, exactly) are dropped and corners are welded
// only when bit-identical (0.0 and -0.0 differ). Neighbours whose unit normals meet at
// cos θ ≥ cos(crease_deg) are smooth; creases form chains through shared vertices, and
// an open chain of fewer than 8 creases is dissolved into its patch. Faces are numbered
// by their first triangle; triangles keep their orientation. A patch is flat within
// 1e-9 × max(box diagonal, 1) of its first triangle's plane, or within the round-off of
// its coordinates of their fitted plane (flat_faces.hpp), its corners then moved onto
// that plane; every other coordinate is kept.
FacetedSolid faceted_from_triangles(std::vector<Tri> triangles, double crease_deg);

}  // namespace tessark::import
