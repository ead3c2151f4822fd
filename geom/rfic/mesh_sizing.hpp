#pragma once
// How finely a chip-layout build meshes what it builds: conductors, port sheets,
// background slabs (one size each, or stacked zones inside one) and the rest. Lengths
// are metres; the sizes are stored unscaled and `scale` is applied where they are read.
// No field is validated: any float is kept as given.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "geom/rfic/stack.hpp"

namespace quellon::rfic {

// One zone of a graded slab: its thickness and the size inside it.
using GradedZone = std::pair<double, double>;

// Maps keyed by slab name, in byte order of the names.
struct MeshSpec {
  std::optional<double> slab_default;  // a slab without an entry in `slabs`; else global_h
  double scale = 1.0;
  double conductor = 5e-6;  // metal and via objects
  double port = 3e-6;       // port sheets
  double global_h = 40e-6;  // everything else
  std::map<std::string, double> slabs;
  // Zones listed from the slab's top downwards; the last is padded to what remains.
  std::map<std::string, std::vector<GradedZone>> graded;

  // A size as used: `value` times `scale`.
  double h(double value) const { return value * scale; }
  // The scaled size of background slab `name`: its entry, else slab_default, else
  // global_h. `graded` is not consulted.
  double slab_h(std::string_view name) const;
};

// The scale of a preset named exactly "fast" (2), "balanced" (1.5) or "accurate" (1).
Result<double> mesh_preset_scale(std::string_view preset);

// The sizes derived from the thinnest patterned layer the layout draws (a layer of
// `drawn_layers` with positive thickness): conductor 4 t, port 2 t, global 32 t, the
// preset's scale, and thick semiconductor slabs graded (a top third at the global size,
// the rest at twice that). ErrorKind::Value with the refusal's text otherwise.
Result<MeshSpec> mesh_policy(const Stack& stack, std::span<const std::string> drawn_layers,
                             std::string_view preset);

}  // namespace quellon::rfic
