#pragma once
// A model cut into blocks: the cut geometry assembled and recovered like any model,
// with every cut region, face, edge and vertex traced back to the uncut model. The
// block pipeline meshes the cut model and renumbers the result into the model's terms.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"

namespace tessark {

struct CutModel {
  std::shared_ptr<const AssembledModel> model;
  // Per cut region (index 0 the outside), its model region.
  std::vector<std::uint32_t> region_origin;
  // Per cut face, its model face; none for a face of a cut sheet.
  std::vector<std::optional<std::uint32_t>> face_origin;
  // Per cut edge and per cut vertex, the model entity it lies on (a vertex, an edge or
  // a face of the model).
  std::vector<PointTag> edge_origin;
  std::vector<PointTag> vertex_origin;
};

}  // namespace tessark
