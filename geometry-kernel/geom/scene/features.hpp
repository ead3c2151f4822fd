#pragma once
// The sharp features of a scene's objects on its complex: feature segments as chains of
// complex edges, points as corner vertices, and the edge curves carried over.
#include "geometry-kernel/geom/scene/plc.hpp"

namespace tessark::scene {

// Fills plc.feature_edges, plc.corners and plc.edge_curves from the objects of `scene`
// (solids in order, then sheets), on plc's final vertices and triangles; eps is the weld
// tolerance of assembly.
void attach_features(Plc& plc, double eps, const Scene& scene);

}  // namespace tessark::scene
