#pragma once
// Recovery of the boundary representation from an assembled complex. Runs on the
// calling thread except for one parallel loop; the result depends only on the complex.
#include "geometry-kernel/brep/boundary_chains.hpp"
#include "geometry-kernel/brep/model.hpp"

namespace tessark {

// What the stages built so far hand on: the faces after absorption with each triangle's
// face, and the boundary network with its chains.
struct BrepStages {
  double tol = 1e-9;
  build::FaceGroups groups;
  build::BoundaryNetwork network;
};

// Face grouping, absorption of thin faces, boundary chains.
BrepStages recover_faces_and_chains(const Plc& plc);

// The model of the complex: faces with their loops and surfaces, edges with their
// curves, vertices and co-edges, in the canonical order. No error result: every face
// gets a surface and every chain an edge, at worst a polyline on a discrete surface.
BrepModel build_brep(const Plc& plc);

}  // namespace tessark
