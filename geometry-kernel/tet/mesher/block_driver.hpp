#pragma once
// The mesher's entry for one sizing: completes the sizing, builds the size field, plans
// blocks for a large model without periodic pairs, has the model cut, and runs the
// per-block pipeline once, on the cut model or on the whole model. A failure on the cut
// model at a spot that a cut may have caused is logged and the model meshed whole.
#include <functional>
#include <optional>

#include "common/result.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/model/brep_cell.hpp"
#include "geometry-kernel/sizing.hpp"
#include "geometry-kernel/tet/finish/state.hpp"
#include "geometry-kernel/tet/mesher/blocks.hpp"
#include "geometry-kernel/tet/mesher/cut_model.hpp"
#include "geometry-kernel/tet/mesher/errors.hpp"
#include "geometry-kernel/tet/sizing/field.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"

namespace tessark {
namespace mesher {

// What a check of the block route may force or see of one call: `whole` meshes the
// model whole without planning (the route to compare with); `plan` is the call's plan
// and `pieces` the cut model's mesh before the finish stage (in the model's terms),
// which the finish stage may change across the cuts once the blocks are one mesh.
struct BlockWatch {
  bool whole = false;
  BlockPlan plan;
  std::optional<BlockMesh> pieces;
};

// Meshes the model of `scene` (assembled as `model`) with `sizing`; `watch`, when
// given, as it says.
quellon::Result<VolumeMesh, MeshError> mesh_blocks(const Scene& scene, const AssembledModel& model,
                                                   const MeshSizing& sizing, BlockWatch* watch = nullptr);

// The per-block pipeline on the cut model (given) or on the whole model (null).
using BlockMesher = std::function<quellon::Result<VolumeMesh, MeshError>(const CutModel*)>;

// Runs `mesh` on `cut` (or whole when null). When the cut model fails and
// blocks::falls_back says a cut may be the cause, logs INFO "in blocks: {}; meshed whole
// instead" under "mesher.blocks" and returns the whole model's result instead.
quellon::Result<VolumeMesh, MeshError> mesh_with_fallback(const BlockPlan& plan, const CutModel* cut,
                                                          const SizeField& field, const BlockMesher& mesh);

}  // namespace mesher

namespace blocks {

// Whether a failure of the cut model may come from a cut, so that meshing the whole
// model may do better: any surface failure but missing edges; missing edges when every
// spot lies near a cut on a cut face or on a piece of a model face that the cuts split;
// a region failure when its point lies near a cut.
bool falls_back(const MeshError& error, const BlockPlan& plan, const CutModel& cut, const SizeField& field);

}  // namespace blocks
}  // namespace tessark
