#pragma once
// The process stack of a chip layout: the patterned (GDS-drawn) layers, the background
// slabs between and below them, and the table of named materials. Every stack source
// (Python, stackup XML, presets, stack JSON) makes one through Stack::make, and every
// layout builder reads it. Lengths are metres, conductivities S/m; texts compare byte
// for byte and lookups by name take the first match.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quellon::rfic {

// A patterned layer at or above this conductivity is a perfect electric conductor.
inline constexpr double PEC_SIGMA = 1e10;

// What a material of a process can be: a relative permittivity from 1 to 1e6 (none is
// below the vacuum's; far above, the solver's terms overflow), a permeability above 0
// and up to 1e6, a loss tangent from 0 to 1e6 and a conductivity from 0 to 1e20 S/m
// (above PEC_SIGMA a layer is a perfect conductor anyway). The refusal of the first
// value outside, "er must be from 1 to 1e6, got -1"; none when all are inside. `ur` may
// be left out.
std::optional<std::string> material_value_fault(double er, double tand, double sigma, double ur = 1.0);

// One named material of the process. `kind` is "conductor", "dielectric" or
// "semiconductor" by convention; it is kept as given.
struct StackMaterial {
  std::string name;
  std::string kind;
  double er = 1.0;
  double tand = 0.0;
  double sigma = 0.0;
  std::string color;

  static StackMaterial make(std::string name, std::string kind, std::string color, double er,
                            double tand, double sigma);
  // Colour "#888", er 1, no losses.
  static StackMaterial with_kind(std::string name, std::string kind);
};

// One patterned layer, `z` its bottom. `type` is "metal", "via", "poly", "diffusion",
// "substrate", "oxide", "dielectric" or "other" by convention; only "metal" and "via"
// change how its material resolves.
struct PdkLayer {
  std::string name;
  std::int32_t gds = 0;
  std::int32_t datatype = 0;
  double z = 0.0;
  double thickness = 0.0;
  std::string color;
  std::string type;
  double er = 1.0;
  double ur = 1.0;
  double tand = 0.0;
  double sigma = 0.0;
  std::optional<std::string> material;  // a name in the stack's material table

  // er 1, ur 1, no losses, no material name.
  static PdkLayer make(std::string name, std::int32_t gds, std::int32_t datatype, double z,
                       double thickness, std::string color, std::string type);

  double z_top() const { return z + thickness; }
  std::pair<std::int32_t, std::int32_t> gds_key() const { return {gds, datatype}; }
  bool is_pec() const { return sigma >= PEC_SIGMA; }
};

// One unpatterned background slab, `z` its bottom; `material` names a table row.
struct DielectricLayer {
  std::string name;
  std::string material;
  double z = 0.0;
  double thickness = 0.0;

  double z_top() const { return z + thickness; }
};

// A complete process stack, unchanged once made: layers sorted by (z, thickness),
// slabs by z and apart, both stable; the material table in the order given.
class Stack {
 public:
  // Orders the layers and slabs. Refused (ErrorKind::Value naming the layer, slab or
  // material): a thickness that is not positive and finite, two layers of one name, a z
  // that is not a number (it cannot be ordered), two slabs that overlap in z, and a value
  // of a layer or material that no material has (material_value_fault). Layers may
  // overlap: they are drawn in different places.
  static Result<Stack> make(std::string name, std::vector<PdkLayer> layers,
                            std::vector<DielectricLayer> dielectrics,
                            std::vector<StackMaterial> materials);

  // The standard background under and around `layers`: a semiconductor substrate of
  // thickness t_sub ending at the lowest layer's bottom, and one oxide slab spanning the
  // layers (not-a-number bottoms and tops are skipped). Refused as `make` refuses; no
  // layers leave the oxide without a thickness.
  static Result<Stack> with_background(std::string name, std::vector<PdkLayer> layers,
                                       double t_sub, double er_sub, double sigma_sub,
                                       double er_ox, double tand_ox);

  const std::string& name() const { return name_; }
  const std::vector<PdkLayer>& layers() const { return layers_; }
  const std::vector<DielectricLayer>& dielectrics() const { return dielectrics_; }
  const std::vector<StackMaterial>& materials() const { return materials_; }

  // The first layer of that name; ErrorKind::Key 'layer "x" not in stack "s"; available:
  // ["a", "b"]' otherwise.
  Result<PdkLayer> layer(std::string_view layer_name) const;
  // The first layer on (gds, datatype), or null.
  const PdkLayer* by_gds(std::int32_t gds, std::int32_t datatype) const;
  // Layers of type exactly "metal", respectively "via", bottom to top.
  std::vector<PdkLayer> metals() const;
  std::vector<PdkLayer> vias() const;
  // The first slab with z <= h < z_top, or null (a not-a-number h matches none).
  const DielectricLayer* dielectric_at(double h) const;
  // The highest layer top and the lowest layer bottom; 0 without layers.
  double top_z() const;
  double bottom_z() const;

  // The table row a layer names, else one made from the layer's own values.
  StackMaterial layer_material(const PdkLayer& layer) const;
  // The table row a slab names, else a lossless er-1 dielectric named after it.
  StackMaterial slab_material(const DielectricLayer& slab) const;
  // {"oxide": {"er", "tand"}, "substrate": {"er", "sigma", "thickness_um"}}: the
  // semiconductor slabs (summed thickness, the thickest one's values) and the thickest
  // dielectric slab with er above 1; a group without slabs leaves its key out.
  nlohmann::json substrate_oxide_json() const;

 private:
  Stack() = default;
  std::string name_;
  std::vector<PdkLayer> layers_;
  std::vector<DielectricLayer> dielectrics_;
  std::vector<StackMaterial> materials_;
};

}  // namespace quellon::rfic
