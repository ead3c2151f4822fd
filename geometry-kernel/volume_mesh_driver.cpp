#include "geometry-kernel/volume_mesh_driver.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessark {

namespace {
constexpr double TARGET_TOLERANCE = 0.06;
constexpr int MAX_RERUNS = 5;
}  // namespace

quellon::Result<SizedMesh, MeshError> mesh_volume(const AssembledModel& model, const MeshSizing& sizing,
                                                  std::optional<std::uint64_t> target_elements,
                                                  const VolumeMesher& mesher) {
  const std::uint64_t target = target_elements.value_or(0);
  MeshSizing s0 = sizing::apply_cells_across(sizing, model.plc, model.side_thickness());
  // Without a global size the stages fall back to one of their own, which no factor
  // reaches: a count target starts from that size instead, so scaling moves every stage.
  if (target > 0 && !std::isfinite(s0.maxh)) {
    const double fallback = sizing::fallback_maxh(model.plc);
    if (fallback > 0.0) s0.maxh = fallback;
  }
  MeshSizing current = s0;
  auto first = mesher(model, current);
  if (!first) return quellon::fail(std::move(first).error());
  VolumeMesh mesh = std::move(first).value();
  if (target == 0) return SizedMesh{std::move(mesh), std::move(current)};

  double factor = 1.0;
  for (int rerun = 0; rerun < MAX_RERUNS; ++rerun) {
    const double n = static_cast<double>(std::max<std::size_t>(mesh.tets.size(), 1));
    const double ratio = n / static_cast<double>(target);
    if (std::abs(ratio - 1.0) < TARGET_TOLERANCE) break;
    // Always scaled from S0, so the reruns' factors multiply.
    factor *= std::pow(ratio, 1.0 / 3.0);
    current = s0.scaled(factor);
    auto next = mesher(model, current);
    if (!next) return quellon::fail(std::move(next).error());
    mesh = std::move(next).value();
  }
  return SizedMesh{std::move(mesh), std::move(current)};
}

}  // namespace tessark
