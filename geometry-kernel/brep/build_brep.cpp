/*
 * Recovers a boundary model by running fixed stages, each reading what earlier ones produced:
 * triangle sides, face groups, absorption of thin faces, boundary chains, edges, loops and the
 * final numbering. One tolerance, taken from the complex's vertices, is handed to the stages from
 * absorption to the loops.
 */
#include "geometry-kernel/brep/build_brep.hpp"

#include "geometry-kernel/brep/absorb_faces.hpp"
#include "geometry-kernel/brep/chain_edges.hpp"
#include "geometry-kernel/brep/face_loops.hpp"
#include "geometry-kernel/brep/number_output.hpp"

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
  // A reference, not a copy: the roles written below land in the list that is moved out at the
  // end.
  std::vector<BrepFace>& faces = stages.groups.faces;
  build::ChainEdges chains = build::chain_edges(plc, faces, stages.network, stages.tol);
  build::LoopsAndSurfaces loops = build::face_loops(plc, faces, chains, stages.tol);
  build::internal_coedges(loops.coedges, chains, stages.network);
  build::vertex_faces(chains, plc, stages.groups.triangle_face);
  // A face's role is its index inside its own object; the complex face stands in where
  // the complex has no role for it.
  for (BrepFace& face : faces)
    face.role = face.plc_face < plc.face_roles.size() ? plc.face_roles[face.plc_face] : face.plc_face;
  // The lists are moved from here, so stages, chains and loops must not be read after this call.
  return build::number_output(plc, std::move(faces), std::move(loops.surfaces), std::move(chains.edges),
                              std::move(loops.coedges), std::move(chains.vertices));
}

}  // namespace tessark
