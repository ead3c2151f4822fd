#include "geometry-kernel/tet/mesher/block_driver.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/overloaded.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/geom/scene/assemble.hpp"
#include "geometry-kernel/tet/mesher/block_plan.hpp"
#include "geometry-kernel/tet/mesher/mesh_estimate.hpp"
#include "geometry-kernel/tet/mesher/pipeline.hpp"
#include "geometry-kernel/tet/sizing/layers.hpp"
#include "geometry-kernel/tet/sizing/tree.hpp"

namespace tessark {
namespace {

double driver_seconds_since(log::Instant start) {
  const double s = std::chrono::duration<double>(log::Clock::now() - start).count();
  return s > 0.0 ? s : 0.0;
}

}  // namespace

namespace mesher {

quellon::Result<VolumeMesh, MeshError> mesh_blocks(const Scene& scene, const AssembledModel& model,
                                                   const MeshSizing& sizing, BlockWatch* watch) {
  const std::vector<brep::SideThickness>& sides = model.side_thickness();
  const MeshSizing completed = sizing::apply_cells_across(sizing, model.plc, sides);
  const log::Instant start = log::Clock::now();
  // A mesh far too large for memory is refused before anything large is built; thin
  // parts whose sizes would not fit keep the sizes of their regions.
  const std::vector<sizing::LayerSpot> layers = sizing::layer_spots(model.plc, sides);
  const std::vector<sizing::ThinPart> parts = fit_in_memory(
      model.plc, completed, sizing::thin_regions(sizing, model.plc, sides), sizing::thin_parts(completed, model.plc, sides),
      {}, layers);
  // The thin parts' and the curved layers' sizes cap the field at their triangles.
  std::vector<double> caps = sizing::part_caps(parts, model.plc.triangles.size());
  const std::vector<double> layer_caps = sizing::layer_caps(layers);
  for (std::size_t t = 0; t < caps.size() && t < layer_caps.size(); ++t) caps[t] = std::fmin(caps[t], layer_caps[t]);
  const SizeField field = sizing::build(model, completed, caps);
  log::timing("mesher.sizing", driver_seconds_since(start));

  const log::Instant plan_start = log::Clock::now();
  // The pool's size where this runs (an arena of run_with_threads included).
  const std::size_t threads = quellon::pool::current_threads();
  // A model assembled in the frame of its turned solids is meshed whole: its cutting
  // planes, square to the axes, would cross those solids' faces at round-off angles in
  // that frame, and the cut model would not hold together.
  const bool whole = (watch && watch->whole) || scene::scene_frame(scene).has_value();
  const BlockPlan plan = whole ? BlockPlan::make({}) : blocks::plan_model(model.plc, field, completed, threads);
  if (watch) {
    watch->plan = plan;
    watch->pieces.reset();
  }
  std::optional<CutModel> cut;
  if (!plan.cuts.empty()) {
    log::metric("mesher.cells", static_cast<double>(plan.cuts.size() + 1));
    // A model that does not cut is meshed whole; the build logged why.
    if (auto built = CutModel::build(scene, model, plan); built.ok()) cut = std::move(built).value();
  }
  log::timing("mesher.blocks", driver_seconds_since(plan_start));
  log::metric("mesher.blocks", cut ? static_cast<double>(cut->region_origins.size() - 1) : 1.0);

  return mesh_with_fallback(plan, cut ? &*cut : nullptr, field, [&](const CutModel* blocks) {
    return mesh_block(model, blocks, field, completed, watch && blocks ? &watch->pieces : nullptr);
  });
}

quellon::Result<VolumeMesh, MeshError> mesh_with_fallback(const BlockPlan& plan, const CutModel* cut,
                                                          const SizeField& field, const BlockMesher& mesh) {
  auto result = mesh(cut);
  if (result.ok() || !cut || !blocks::falls_back(result.error(), plan, *cut, field)) return result;
  log::record(log::Level::Info, "mesher.blocks", "in blocks: " + result.error().fmt() + "; meshed whole instead");
  return mesh(nullptr);
}

}  // namespace mesher

namespace blocks {

bool falls_back(const MeshError& error, const BlockPlan& plan, const CutModel& cut, const SizeField& field) {
  return std::visit(
      quellon::Overloaded{
          [&](const MeshError::Surface& s) {
            const auto* missing = std::get_if<SurfaceError::RegionsMissEdges>(&s.error.value);
            if (!missing) return true;
            // How many faces of the cut model lie on each source face.
            absl::flat_hash_map<std::uint32_t, std::uint32_t> pieces;
            for (const FaceOrigin& origin : cut.face_origins)
              if (origin.flag == 1) ++pieces[origin.face];
            for (const Near& spot : missing->spots) {
              if (!near_cut(spot.at, plan, field)) return false;
              const FaceOrigin origin = cut.face_origin(spot.face);
              if (origin.flag == 1 && pieces[origin.face] < 2) return false;
            }
            return true;
          },
          [&](const MeshError::RegionNotClosed& r) { return near_cut(r.at, plan, field); },
          [&](const MeshError::RegionNotFilled& r) { return near_cut(r.failure.at, plan, field); },
      },
      error.value);
}

}  // namespace blocks
}  // namespace tessark
