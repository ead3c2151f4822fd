#include "geometry-kernel/volume_mesh_driver.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessark {

namespace {
constexpr int MAX_RERUNS = 5;
// A rerun after the first scales the sizes by at most this factor either way (the
// first takes the whole cube-root step, so that a target far beyond memory is refused
// at once, with the count it asks for).
constexpr double MAX_STEP = 2.0;
// Below this answer (|d ln n / d ln f|) the count does not follow the scale.
constexpr double LEAST_ANSWER = 0.3;
// Below this answer a part of the count may be fixed: the reruns fit it.
constexpr double WEAK_ANSWER = 1.5;

std::uint64_t counted_tets(const VolumeMesh& mesh, std::span<const std::uint32_t> left_out) {
  if (left_out.empty() || mesh.tet_regions.size() != mesh.tets.size()) return mesh.tets.size();
  std::uint64_t n = 0;
  for (const std::uint32_t r : mesh.tet_regions)
    if (std::find(left_out.begin(), left_out.end(), r) == left_out.end()) ++n;
  return n;
}

// How far a count lies from the target, on a log scale (0 counted as 1).
double miss(std::uint64_t n, std::uint64_t target) {
  return std::abs(std::log(static_cast<double>(std::max<std::uint64_t>(n, 1)) / static_cast<double>(target)));
}
}  // namespace

quellon::Result<SizedMesh, MeshError> mesh_volume(const AssembledModel& model, const MeshSizing& sizing,
                                                  std::optional<std::uint64_t> target_elements,
                                                  const VolumeMesher& mesher, std::span<const std::uint32_t> left_out) {
  const std::uint64_t target = target_elements.value_or(0);
  MeshSizing s0 = sizing::apply_cells_across(sizing, model.plc, model.side_thickness());
  // Without a global size the stages fall back to one of their own, which no factor
  // reaches: a count target starts from that size instead, so scaling moves every stage.
  if (target > 0 && !std::isfinite(s0.maxh)) {
    const double fallback = sizing::fallback_maxh(model.plc);
    if (fallback > 0.0) s0.maxh = fallback;
  }
  auto first = mesher(model, s0);
  if (!first) return quellon::fail(std::move(first).error());
  SizedMesh best{std::move(first).value(), s0, 0};
  best.counted = counted_tets(best.mesh, left_out);
  if (target == 0) return best;

  // The last two (factor, count) pairs; the factor always applies to S0.
  double factor = 1.0, previous_factor = 1.0;
  double count = static_cast<double>(std::max<std::uint64_t>(best.counted, 1)), previous_count = count;
  for (int rerun = 0; rerun < MAX_RERUNS; ++rerun) {
    const double ratio = count / static_cast<double>(target);
    if (std::abs(ratio - 1.0) < TARGET_TOLERANCE) break;
    // The power the count answers the scale with: -3 until two meshes show it.
    double answer = -3.0;
    double full_step = 0.0;
    if (rerun > 0) {
      answer = std::log(count / previous_count) / std::log(factor / previous_factor);
      if (!(answer < -WEAK_ANSWER)) {
        // A part whose sizes no factor moves (a thin layer's) holds a fixed count a: the
        // rest answers as a volume does, n = a + c f⁻³, and two meshes give a and c.
        const double c = (count - previous_count) / (std::pow(factor, -3.0) - std::pow(previous_factor, -3.0));
        const double rest = static_cast<double>(target) - (count - c * std::pow(factor, -3.0));
        if (c > 0.0 && rest > 0.0)
          full_step = std::cbrt(c / rest) / factor;
        else if (!(answer < -LEAST_ANSWER))
          break;
      }
    }
    if (full_step == 0.0) full_step = std::pow(1.0 / ratio, 1.0 / answer);
    const double step = rerun == 0 ? full_step : std::clamp(full_step, 1.0 / MAX_STEP, MAX_STEP);
    previous_factor = factor;
    previous_count = count;
    factor *= step;
    MeshSizing current = s0.scaled(factor);
    auto next = mesher(model, current);
    if (!next) return quellon::fail(std::move(next).error());
    const std::uint64_t n = counted_tets(*next, left_out);
    count = static_cast<double>(std::max<std::uint64_t>(n, 1));
    if (miss(n, target) < miss(best.counted, target)) best = SizedMesh{std::move(next).value(), std::move(current), n};
  }
  return best;
}

}  // namespace tessark
