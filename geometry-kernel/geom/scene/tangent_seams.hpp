#pragma once
// Tangent seams of fused solids (a capsule's cylinder and hemispheres, a pipe and the
// torus of its bend). Each solid's facets sag off its exact surfaces by their own
// chords, so where two curved faces of one region meet tangentially the pieces of the
// union alternate between them over a band as wide as the surfaces stay within the
// facets' sag of each other (centimetres on a capsule of radius 0.5), and the face
// that kept a piece there is the faceting's choice, not the model's. Every such piece
// is given the face whose exact surface bounds the union at its place.
#include "geometry-kernel/geom/scene/plc.hpp"

namespace tessark::scene {

// For every triangle of a curved face of a solid that shares its id with other solids:
// the faces of those other solids whose exact surface passes within the two faces'
// facet sag of its centroid, nearly parallel to its own, and whose own facets reach
// the foot point there are its candidates with its own face; it takes the one whose
// surface lies farthest out of the region. The complex's other lists are unchanged.
void settle_tangent_seams(Plc& plc, const Scene& scene);

}  // namespace tessark::scene
