#include "geometry-kernel/tet/mesher/cut_model.hpp"

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/log.hpp"

namespace tessark {

quellon::Result<CutModel> CutModel::build(const Scene&, const AssembledModel&, const BlockPlan&) {
  log::record(log::Level::Warn, "mesher.blocks", "no cut model: not built yet");
  return quellon::fail(quellon::Error::runtime("no cut model: not built yet"));
}

std::optional<std::uint32_t> CutModel::source_edge(std::uint32_t edge) const {
  QUELLON_ASSERT(edge < edge_origins.size(), "cut model: an edge beyond the edge origins");
  const PointTag& origin = edge_origins[edge];
  if (origin.kind != PointTagKind::Curve) return std::nullopt;
  return origin.id;
}

FaceOrigin CutModel::face_origin(std::uint32_t face) const {
  QUELLON_ASSERT(face < face_origins.size(), "cut model: a face beyond the face origins");
  return face_origins[face];
}

}  // namespace tessark
