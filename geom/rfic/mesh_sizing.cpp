/*
 * Derives mesh sizes from the thinnest drawn layer of a stack and looks up the size of a slab.
 * Every size stays unscaled in the spec, and the preset's factor is applied once, on reading.
 */
#include "geom/rfic/mesh_sizing.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quellon::rfic {

double MeshSpec::slab_h(std::string_view name) const {
  if (auto it = slabs.find(std::string(name)); it != slabs.end()) return scale * it->second;
  return scale * slab_default.value_or(global_h);
}

Result<double> mesh_preset_scale(std::string_view preset) {
  if (preset == "fast") return 2.0;
  if (preset == "balanced") return 1.5;
  if (preset == "accurate") return 1.0;
  return fail(Error::value(fmt::format("preset must be fast|balanced|accurate, got {}", preset)));
}

Result<MeshSpec> mesh_policy(const Stack& stack, std::span<const std::string> drawn_layers,
                             std::string_view preset) {
  auto scale = mesh_preset_scale(preset);
  if (!scale) return fail(std::move(scale).error());

  std::optional<double> t_min;
  for (const PdkLayer& layer : stack.layers()) {
    // Written as a negation so that a NaN thickness is skipped along with zero and negative ones.
    if (!(layer.thickness > 0.0)) continue;
    if (std::find(drawn_layers.begin(), drawn_layers.end(), layer.name) == drawn_layers.end()) continue;
    t_min = std::min(t_min.value_or(layer.thickness), layer.thickness);
  }
  if (!t_min) return fail(Error::value("no drawn layers to derive a mesh policy from"));

  MeshSpec spec;
  spec.scale = *scale;
  // A thinnest layer of 2 um gives 8 um for conductors, 4 um for ports and 64 um elsewhere, before
  // scaling.
  spec.conductor = 4.0 * *t_min;
  spec.port = 0.5 * spec.conductor;
  spec.global_h = 8.0 * spec.conductor;
  // A thick substrate is meshed finely only near its top, where the fields of the
  // conductors above reach; the rest takes twice the global size.
  for (const DielectricLayer& slab : stack.dielectrics()) {
    if (stack.slab_material(slab).kind != "semiconductor") continue;
    const double t = slab.thickness;
    // With a global size of 64 um the limit is 96 um: a 300 um slab gets a 100 um top zone at 64
    // um and 128 um below, while a 90 um slab stays ungraded.
    if (!(t > 1.5 * spec.global_h)) continue;
    spec.graded[slab.name] = {{t / 3.0, spec.global_h}, {t, 2.0 * spec.global_h}};
  }
  return spec;
}

}  // namespace quellon::rfic
