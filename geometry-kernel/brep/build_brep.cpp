#include "geometry-kernel/brep/build_brep.hpp"

#include "geometry-kernel/brep/absorb_faces.hpp"

namespace tessark {

BrepStages recover_faces_and_chains(const Plc& plc) {
  BrepStages stages;
  stages.tol = brep::tol(plc.vertices);
  const build::VertexPairMap sides = build::triangle_sides(plc);
  stages.groups =
      build::absorb_thin_faces(plc, sides, build::group_faces(plc, sides), stages.tol);
  stages.network = build::boundary_chains(plc, sides, stages.groups, stages.tol);
  return stages;
}

BrepModel build_brep(const Plc& plc) {
  BrepStages stages = recover_faces_and_chains(plc);
  BrepModel model;
  model.faces = std::move(stages.groups.faces);
  return model;
}

}  // namespace tessark
