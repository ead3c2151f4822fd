/*
 * Turns the layers, slabs and materials of a process into a stack that is checked and sorted once
 * and then only read. Construction ends in Stack::make, which works on its own copies and stores
 * them only after the checks and both sorts have succeeded. The lookups afterwards are plain scans
 * in that stored order, so the sort decides which entry a first match finds. Material resolution
 * goes from a name to a row of the table and falls back to a made-up material, and the JSON
 * summary is built on that resolution.
 */
#include "geom/rfic/stack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "common/text_format.hpp"

namespace quellon::rfic {
namespace {

// Sorts layers by (z, thickness), stably. Comparators must see numbers only, so every
// z is checked first (thicknesses are checked before).
Status order_layers(std::vector<PdkLayer>& layers) {
  for (const PdkLayer& l : layers)
    if (std::isnan(l.z))
      return fail(Error::value(fmt::format("layer {}: z is not a number", text::quoted(l.name))));
  // Layers on the same bottom go thinner first: at z = 0, one of 1e-6 m comes before one of 2e-6
  // m. Layers equal in both keep the caller's order, so the result is the same from run to run.
  std::stable_sort(layers.begin(), layers.end(), [](const PdkLayer& a, const PdkLayer& b) {
    return a.z < b.z || (a.z == b.z && a.thickness < b.thickness);
  });
  return {};
}

Status order_dielectrics(std::vector<DielectricLayer>& slabs) {
  for (const DielectricLayer& s : slabs)
    if (std::isnan(s.z))
      return fail(
          Error::value(fmt::format("dielectric {}: z is not a number", text::quoted(s.name))));
  std::stable_sort(slabs.begin(), slabs.end(),
                   [](const DielectricLayer& a, const DielectricLayer& b) { return a.z < b.z; });
  return {};
}

// A layer or slab of no thickness makes a prism or box of no volume, which the kernel
// cannot build; a negative one turns it inside out.
Status check_thickness(const char* what, const std::string& name, double thickness) {
  // The finiteness test is there for infinity, which would pass the comparison with zero; NaN
  // fails either way.
  if (std::isfinite(thickness) && thickness > 0.0) return {};
  return fail(Error::value(fmt::format("{} {}: thickness must be positive and finite, got {}", what,
                                       text::quoted(name), text::plain(thickness))));
}

// Layouts, ports and reports find layers by name: a second layer of a name would take
// the first one's shapes and height.
Status check_layer_names(const std::vector<PdkLayer>& layers) {
  // Pointers are sorted instead of the layers, so the caller's order survives and no name is
  // copied. Sorting brings equal names side by side, and comparing neighbours then finds a
  // duplicate.
  std::vector<const std::string*> names;
  names.reserve(layers.size());
  for (const PdkLayer& l : layers) names.push_back(&l.name);
  std::stable_sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (std::size_t k = 1; k < names.size(); ++k)
    if (*names[k] == *names[k - 1])
      return fail(Error::value(fmt::format("two layers are named {}", text::quoted(*names[k]))));
  return {};
}

// The background is one slab at each height: where two overlap, the model would hold two
// materials at once (the slab found by height and the box built last would differ).
// Slabs that meet up to rounding (a bottom written in micrometres and read back) touch.
Status check_slabs_apart(const std::vector<DielectricLayer>& slabs) {
  // Needs slabs already sorted by z: if each one starts at or above the top of the one before, no
  // two further apart can overlap either. Slabs sharing a bottom are refused here, since
  // thicknesses are positive.
  for (std::size_t k = 1; k < slabs.size(); ++k) {
    const DielectricLayer &a = slabs[k - 1], &b = slabs[k];
    // The tolerance is relative to the largest length involved. For a slab ending at 3e-6 m it is
    // about 3e-15 m, so a next slab starting 1e-16 m too low passes and one starting 1e-8 m too
    // low is refused. The thicknesses count because two slabs meeting at z = 0 would otherwise
    // have almost no tolerance.
    const double scale = std::max({std::fabs(a.z_top()), std::fabs(b.z), a.thickness, b.thickness});
    if (b.z < a.z_top() - 1e-9 * scale)
      return fail(Error::value(fmt::format("dielectrics {} and {} overlap: {} spans z {} to {} m, {} starts at {} m",
                                           text::quoted(a.name), text::quoted(b.name), text::quoted(a.name),
                                           text::plain(a.z), text::plain(a.z_top()), text::quoted(b.name),
                                           text::plain(b.z))));
  }
  return {};
}

// Values of the layers and the material table that no material has.
Status check_material_values(const std::vector<PdkLayer>& layers, const std::vector<StackMaterial>& materials) {
  for (const PdkLayer& l : layers)
    if (auto fault = material_value_fault(l.er, l.tand, l.sigma, l.ur))
      return fail(Error::value(fmt::format("layer {}: {}", text::quoted(l.name), *fault)));
  // The table rows hold no permeability, so the default of 1 stands in and passes.
  for (const StackMaterial& m : materials)
    if (auto fault = material_value_fault(m.er, m.tand, m.sigma))
      return fail(Error::value(fmt::format("stack material {}: {}", text::quoted(m.name), *fault)));
  return {};
}

// The first of `slabs` with the greatest thickness (a later one must be strictly thicker).
const DielectricLayer* thickest(const std::vector<const DielectricLayer*>& slabs) {
  // Stays null for an empty list, which the callers use to leave a key out.
  const DielectricLayer* best = nullptr;
  for (const DielectricLayer* s : slabs)
    if (!best || s->thickness > best->thickness) best = s;
  return best;
}

}  // namespace

std::optional<std::string> material_value_fault(double er, double tand, double sigma, double ur) {
  const struct {
    const char* name;
    double value, least, most;
    bool least_too;  // the least value itself is taken
    const char* range;
  } values[] = {{"er", er, 1.0, 1e6, true, "from 1 to 1e6"},
                {"ur", ur, 0.0, 1e6, false, "above 0 and at most 1e6"},
                {"tand", tand, 0.0, 1e6, true, "from 0 to 1e6"},
                {"sigma", sigma, 0.0, 1e20, true, "from 0 to 1e20 S/m"}};
  for (const auto& v : values) {
    // The range is tested as "inside, then negated", so a NaN, which fails every comparison, is
    // refused too. A zero is taken for tand and sigma but not for ur. The table order decides
    // which fault is told when several values are outside.
    const bool above_least = v.least_too ? v.value >= v.least : v.value > v.least;
    if (!(above_least && v.value <= v.most))
      return fmt::format("{} must be {}, got {}", v.name, v.range, text::significant(v.value, 6));
  }
  return std::nullopt;
}

StackMaterial StackMaterial::make(std::string name, std::string kind, std::string color,
                                  double er, double tand, double sigma) {
  // The braces follow the member order of the struct, where the colour comes last, not the
  // parameter order.
  return {std::move(name), std::move(kind), er, tand, sigma, std::move(color)};
}

StackMaterial StackMaterial::with_kind(std::string name, std::string kind) {
  return make(std::move(name), std::move(kind), "#888", 1.0, 0.0, 0.0);
}

PdkLayer PdkLayer::make(std::string name, std::int32_t gds, std::int32_t datatype, double z,
                        double thickness, std::string color, std::string type) {
  PdkLayer l;
  l.name = std::move(name);
  l.gds = gds;
  l.datatype = datatype;
  l.z = z;
  l.thickness = thickness;
  l.color = std::move(color);
  l.type = std::move(type);
  return l;
}

Result<Stack> Stack::make(std::string name, std::vector<PdkLayer> layers,
                          std::vector<DielectricLayer> dielectrics,
                          std::vector<StackMaterial> materials) {
  // Thicknesses come before order_layers because its comparator reads them, and a NaN there would
  // break the ordering std::stable_sort relies on.
  for (const PdkLayer& l : layers) QUELLON_TRY_STATUS(check_thickness("layer", l.name, l.thickness));
  for (const DielectricLayer& d : dielectrics) QUELLON_TRY_STATUS(check_thickness("dielectric", d.name, d.thickness));
  QUELLON_TRY_STATUS(check_layer_names(layers));
  QUELLON_TRY_STATUS(check_material_values(layers, materials));
  QUELLON_TRY_STATUS(order_layers(layers));
  QUELLON_TRY_STATUS(order_dielectrics(dielectrics));
  // Has to follow order_dielectrics, as only neighbours are compared.
  QUELLON_TRY_STATUS(check_slabs_apart(dielectrics));
  Stack s;
  s.name_ = std::move(name);
  s.layers_ = std::move(layers);
  s.dielectrics_ = std::move(dielectrics);
  s.materials_ = std::move(materials);
  return s;
}

Result<Stack> Stack::with_background(std::string name, std::vector<PdkLayer> layers, double t_sub,
                                     double er_sub, double sigma_sub, double er_ox,
                                     double tand_ox) {
  // Starting from the infinities lets the first layer set both bounds. Without layers they remain,
  // the oxide's thickness becomes minus infinity, and make refuses it.
  double zmin = std::numeric_limits<double>::infinity();
  double ztop = -std::numeric_limits<double>::infinity();
  for (const PdkLayer& l : layers) {
    zmin = std::fmin(zmin, l.z);  // fmin and fmax pass over a NaN operand
    ztop = std::fmax(ztop, l.z_top());
  }
  StackMaterial substrate = StackMaterial::with_kind("substrate", "semiconductor");
  substrate.er = er_sub;
  substrate.sigma = sigma_sub;
  StackMaterial oxide = StackMaterial::with_kind("oxide", "dielectric");
  oxide.er = er_ox;
  oxide.tand = tand_ox;
  // Layers spanning 0 to 1e-6 m and 2e-6 to 3e-6 m with t_sub = 300e-6 give a substrate from
  // -300e-6 to 0 and an oxide from 0 to 3e-6. The substrate's top is recomputed as (zmin - t_sub)
  // + t_sub, which may miss zmin by rounding; the tolerance in check_slabs_apart absorbs that. The
  // second string of each slab must match a material name above.
  std::vector<DielectricLayer> slabs = {
      {"substrate", "substrate", zmin - t_sub, t_sub},
      {"oxide", "oxide", zmin, ztop - zmin},
  };
  return make(std::move(name), std::move(layers), std::move(slabs),
              {std::move(substrate), std::move(oxide)});
}

Result<PdkLayer> Stack::layer(std::string_view layer_name) const {
  for (const PdkLayer& l : layers_)
    if (l.name == layer_name) return l;
  std::string available;
  for (const PdkLayer& l : layers_) {
    if (!available.empty()) available += ", ";
    available += text::quoted(l.name);
  }
  return fail(Error::key(fmt::format("layer {} not in stack {}; available: [{}]",
                                     text::quoted(layer_name), text::quoted(name_), available)));
}

// Two layers may share a pair, as only names are kept unique; the lowest one then wins. The
// pointer refers into this stack and must not outlive it.
const PdkLayer* Stack::by_gds(std::int32_t gds, std::int32_t datatype) const {
  for (const PdkLayer& l : layers_)
    if (l.gds == gds && l.datatype == datatype) return &l;
  return nullptr;
}

std::vector<PdkLayer> Stack::metals() const {
  std::vector<PdkLayer> out;
  std::copy_if(layers_.begin(), layers_.end(), std::back_inserter(out),
               [](const PdkLayer& l) { return l.type == "metal"; });
  return out;
}

std::vector<PdkLayer> Stack::vias() const {
  std::vector<PdkLayer> out;
  std::copy_if(layers_.begin(), layers_.end(), std::back_inserter(out),
               [](const PdkLayer& l) { return l.type == "via"; });
  return out;
}

const DielectricLayer* Stack::dielectric_at(double h) const {
  // The half-open interval gives a shared face to the upper slab: with slabs 0 to 3e-6 and 3e-6 to
  // 5e-6, h = 3e-6 finds the second. The top face of the highest slab belongs to none.
  for (const DielectricLayer& s : dielectrics_)
    if (s.z <= h && h < s.z_top()) return &s;
  return nullptr;
}

double Stack::top_z() const {
  if (layers_.empty()) return 0.0;
  // The last layer need not reach highest, since the sort goes by bottoms: one from 0 to 5e-6 m
  // outreaches one from 1e-6 to 2e-6 m.
  double top = -std::numeric_limits<double>::infinity();
  for (const PdkLayer& l : layers_) top = std::fmax(top, l.z_top());
  return top;
}

double Stack::bottom_z() const {
  if (layers_.empty()) return 0.0;
  double bottom = std::numeric_limits<double>::infinity();
  for (const PdkLayer& l : layers_) bottom = std::fmin(bottom, l.z);
  return bottom;
}

StackMaterial Stack::layer_material(const PdkLayer& layer) const {
  // A matching row replaces the layer's own er, tand and sigma entirely. A name without a row is
  // no error: the result carries that name with the layer's own values.
  if (layer.material) {
    for (const StackMaterial& m : materials_)
      if (m.name == *layer.material) return m;
  }
  // The kind follows the type alone, so a "poly" layer becomes a dielectric whatever its
  // conductivity.
  const bool conductor = layer.type == "metal" || layer.type == "via";
  return StackMaterial::make(layer.material.value_or(layer.name),
                             conductor ? "conductor" : "dielectric", layer.color, layer.er,
                             layer.tand, layer.sigma);
}

StackMaterial Stack::slab_material(const DielectricLayer& slab) const {
  for (const StackMaterial& m : materials_)
    if (m.name == slab.material) return m;
  // The er of 1 given here also keeps an unresolved slab out of the oxide group in
  // substrate_oxide_json.
  return StackMaterial::with_kind(slab.material.empty() ? slab.name : slab.material, "dielectric");
}

nlohmann::json Stack::substrate_oxide_json() const {
  std::vector<const DielectricLayer*> substrate, oxide;
  for (const DielectricLayer& s : dielectrics_) {
    const StackMaterial m = slab_material(s);
    if (m.kind == "semiconductor") substrate.push_back(&s);
    // Slabs of er 1, such as air, are left out; a thick one would otherwise be picked as the
    // oxide.
    if (m.kind == "dielectric" && m.er > 1.0) oxide.push_back(&s);
  }
  nlohmann::json out = nlohmann::json::object();
  if (const DielectricLayer* main = thickest(substrate)) {
    // Semiconductor slabs of 300e-6 m and 20e-6 m give about 320 for thickness_um, with er and
    // sigma from the 300e-6 one. On equal thickness the lower slab's values are used.
    double total = 0.0;
    for (const DielectricLayer* s : substrate) total += s->thickness;
    const StackMaterial m = slab_material(*main);
    out["substrate"] = {{"thickness_um", total / 1e-6}, {"er", m.er}, {"sigma", m.sigma}};
  }
  if (const DielectricLayer* main = thickest(oxide)) {
    const StackMaterial m = slab_material(*main);
    out["oxide"] = {{"er", m.er}, {"tand", m.tand}};
  }
  return out;
}

}  // namespace quellon::rfic
