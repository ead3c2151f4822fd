#pragma once
// A model cut into blocks: the model's scene assembled again with one flat sheet per
// cut, every region split into one region per block, and every region, face, edge and
// vertex of the new B-rep traced back to the uncut (source) model. The block pipeline
// meshes the cut model and renumbers the result into the source model's terms; the
// block driver judges failures by the face origins.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/tet/mesher/blocks.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"

namespace tessark {

// The sheet number of the cutting planes in the cut model's scene.
inline constexpr std::uint32_t kCutSheet = 0xFFFFFFFFu;

// Where a cut-model face lies: flag 1 on source face `face`; flag 0 on none (a face
// of a cutting plane, or one that found no source face).
struct FaceOrigin {
  std::uint32_t flag = 0;
  std::uint32_t face = 0;
  bool operator==(const FaceOrigin&) const = default;
};

struct CutModel {
  AssembledModel model;
  // Per cut region its source region; entry 0 is 0 (the outside).
  std::vector<std::uint32_t> region_origins;
  // Per face of the cut B-rep.
  std::vector<FaceOrigin> face_origins;
  // Per cut edge: kind Curve, a piece of source edge `id`; Surface, an edge on source
  // face `id`; Interior, a new edge.
  std::vector<PointTag> edge_origins;
  // Per cut vertex: kind Vertex, source vertex `id`; otherwise inherited from its edges.
  std::vector<PointTag> vertex_origins;

  // The cut model of `scene` (the source model's scene, only read) along `plan`; a
  // failure is logged as a warning under "mesher.blocks" and the caller meshes whole.
  static quellon::Result<CutModel> build(const Scene& scene, const AssembledModel& source, const BlockPlan& plan);

  // The source edge of cut edge `edge` when it is a piece of one.
  std::optional<std::uint32_t> source_edge(std::uint32_t edge) const;
  // The origin entry of cut face `face`.
  FaceOrigin face_origin(std::uint32_t face) const;
};

}  // namespace tessark
