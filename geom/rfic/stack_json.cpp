/*
 * Converts a layer stack to a JSON dictionary and back. Writing turns every layer, slab and
 * material row into an object and divides lengths by a micron; reading goes through small helpers
 * that fetch one key, check its kind and scale lengths to metres. A missing required key or a
 * number of the wrong kind ends the reading at once, so the order of the reads decides which fault
 * is reported. Layers are read first; whether any slabs follow then decides if the materials table
 * or the substrate and oxide summary completes the stack.
 */
#include "geom/rfic/stack_json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "common/text_format.hpp"
#include "common/utf8.hpp"

namespace quellon::stack_json {
namespace {

using nlohmann::json;
using rfic::DielectricLayer;
using rfic::PdkLayer;
using rfic::Stack;
using rfic::StackMaterial;

// Lengths are micrometres in the dictionary, metres in the stack.
constexpr double kMicron = 1e-6;

Error refusal(std::string message) { return Error::value("stack JSON: " + std::move(message)); }

// A real as written: JSON has no NaN or infinity, so those become null.
json real(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

// The value under `key`, or null when `object` is no object or lacks the key.
const json* member(const json& object, const char* key) {
  // The pointer borrows from `object` and holds only while that value lives unchanged. A key that
  // holds null gives a pointer to a JSON null, so callers can tell it from an absent key.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Text is taken leniently: an absent key and a value that is not a string both give the fallback,
// where number_or would refuse the second.
std::string text_or(const json& object, const char* key, std::string_view fallback) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::optional<std::string> optional_text(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// An optional number: any JSON number, integers included, or `fallback` when the key is
// absent. A value of another kind (a string, a boolean, null, a list) is refused: taking
// the default for it would put another number in the stack than the dictionary meant.
Result<double> number_or(const json& object, const char* key, double fallback) {
  const json* v = member(object, key);
  if (!v) return fallback;
  if (!v->is_number()) return fail(refusal(fmt::format("{} is not a number", key)));
  return v->get<double>();
}

// An optional length in micrometres, in metres; `fallback` is in metres.
Result<double> length_or(const json& object, const char* key, double fallback) {
  const json* v = member(object, key);
  if (!v) return fallback;
  // The key is known to be present here, so the 0.0 is never used. The return above keeps a
  // fallback, already in metres, from being scaled; a written 2.5 becomes 2.5e-6.
  QUELLON_TRY(um, number_or(object, key, 0.0));
  return um * kMicron;
}

// Only the key's presence is tested, so a null value passes; callers check the kind themselves.
Result<const json*> required(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return fail(refusal(fmt::format("missing {}", text::quoted(key))));
  return v;
}

// A required length in micrometres, in metres.
Result<double> required_length(const json& object, const char* key) {
  QUELLON_TRY(v, required(object, key));
  if (!v->is_number()) return fail(refusal(fmt::format("{} is not a number", key)));
  return v->get<double>() * kMicron;
}

// A JSON integer (66.0 is none) that fits a GDS record's signed 32 bits.
Result<std::int32_t> required_int32(const json& object, const char* key) {
  QUELLON_TRY(v, required(object, key));
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  bool fits = false;
  // The library counts an unsigned number as an integer too, so this test must come first:
  // 18446744073709551615 read as signed 64 bits would wrap to -1 and pass the range check of the
  // other branch.
  if (v->is_number_unsigned()) fits = v->get<std::uint64_t>() <= static_cast<std::uint64_t>(hi);
  else if (v->is_number_integer()) fits = v->get<std::int64_t>() >= lo && v->get<std::int64_t>() <= hi;
  if (!fits) return fail(refusal(fmt::format("{} is not an integer", key)));
  return static_cast<std::int32_t>(v->get<std::int64_t>());
}

// An entry that is no object needs no check of its own: required finds no key in it, and the
// refusal reads as a missing "gds".
Result<PdkLayer> layer_from(const json& entry) {
  std::string name = text_or(entry, "name", "");
  QUELLON_TRY(gds, required_int32(entry, "gds"));
  QUELLON_TRY(datatype, required_int32(entry, "datatype"));
  QUELLON_TRY(z, required_length(entry, "z_um"));
  QUELLON_TRY(thickness, required_length(entry, "thickness_um"));
  // make takes the geometry, colour and type; the electrical values and the optional material are
  // set on the finished layer afterwards.
  PdkLayer layer = PdkLayer::make(std::move(name), gds, datatype, z, thickness,
                                  text_or(entry, "color", "#888"), text_or(entry, "type", "metal"));
  QUELLON_TRY(er, number_or(entry, "er", 1.0));
  QUELLON_TRY(ur, number_or(entry, "ur", 1.0));
  QUELLON_TRY(tand, number_or(entry, "tand", 0.0));
  QUELLON_TRY(sigma, number_or(entry, "sigma", 0.0));
  layer.er = er;
  layer.ur = ur;
  layer.tand = tand;
  layer.sigma = sigma;
  layer.material = optional_text(entry, "material");
  return layer;
}

// A slab entry: an object with a thickness (a slab without one would have none).
Result<DielectricLayer> slab_from(const json& entry) {
  if (!entry.is_object()) return fail(refusal("a dielectrics entry is not an object"));
  QUELLON_TRY(z, length_or(entry, "z_um", 0.0));
  QUELLON_TRY(thickness, required_length(entry, "thickness_um"));
  return DielectricLayer{text_or(entry, "name", ""), text_or(entry, "material", ""), z, thickness};
}

json layer_value(const PdkLayer& l) {
  // The library takes a braced list of pairs that each begin with a string as an object, not an
  // array. Dividing by kMicron undoes the scaling of required_length, up to rounding: 2e-6 m is
  // written as 2.
  json v = {
      {"name", l.name},          {"gds", l.gds},         {"datatype", l.datatype},
      {"z_um", real(l.z / kMicron)}, {"thickness_um", real(l.thickness / kMicron)},
      {"color", l.color},        {"type", l.type},       {"er", real(l.er)},
      {"ur", real(l.ur)},        {"tand", real(l.tand)}, {"sigma", real(l.sigma)},
  };
  // An unset material leaves the key out instead of writing null, and optional_text reads the
  // absence back as unset.
  if (l.material) v["material"] = *l.material;
  return v;
}

json slab_value(const DielectricLayer& s) {
  return {{"name", s.name},
          {"material", s.material},
          {"z_um", real(s.z / kMicron)},
          {"thickness_um", real(s.thickness / kMicron)}};
}

json material_value(const StackMaterial& m) {
  return {{"kind", m.kind}, {"er", real(m.er)}, {"tand", real(m.tand)},
          {"sigma", real(m.sigma)}, {"color", m.color}};
}

}  // namespace

json to_value(const Stack& stack) {
  json root = {
      {"id", utf8::to_lower(stack.name())},
      {"name", stack.name()},
      {"description", "quellon stack: " + stack.name()},
  };
  // The summary's reals obey the same rule as every other.
  const json summary = stack.substrate_oxide_json();
  for (const auto& [key, group] : summary.items()) {
    json& out = root[key] = json::object();
    // A JSON float can hold a NaN in memory and turns into null only when printed, so get<double>
    // still works here and real makes the null explicit.
    for (const auto& [field, x] : group.items()) out[field] = real(x.get<double>());
  }
  json& layers = root["layers"] = json::array();
  for (const PdkLayer& l : stack.layers()) layers.push_back(layer_value(l));
  json& slabs = root["dielectrics"] = json::array();
  for (const DielectricLayer& s : stack.dielectrics()) slabs.push_back(slab_value(s));
  json& materials = root["materials"] = json::object();
  // Rows become keys of a sorted map, so the table's own order is not kept: collect_materials
  // returns them by name.
  for (const StackMaterial& m : stack.materials()) materials[m.name] = material_value(m);
  return root;
}

Result<StackMaterial> material_entry(std::string name, const json& value) {
  if (!value.is_object()) return fail(refusal(fmt::format("material {} is not an object", text::quoted(name))));
  QUELLON_TRY(er, number_or(value, "er", 1.0));
  QUELLON_TRY(tand, number_or(value, "tand", 0.0));
  QUELLON_TRY(sigma, number_or(value, "sigma", 0.0));
  return StackMaterial::make(std::move(name), text_or(value, "kind", "dielectric"), text_or(value, "color", "#888"),
                             er, tand, sigma);
}

Result<std::vector<StackMaterial>> collect_materials(const json& materials) {
  std::vector<StackMaterial> rows;
  // Needed before the loop, because items() walks arrays as well and gives their indices "0", "1"
  // as keys, which would then become material names.
  if (!materials.is_object()) return fail(refusal("materials is not an object"));
  // The object's map keeps its keys in ascending byte order.
  for (const auto& [name, value] : materials.items()) {
    QUELLON_TRY(row, material_entry(name, value));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<Stack> stack_from_value(const json& value) {
  // A value that is no object stops here too, reported as a missing "name".
  QUELLON_TRY(name, required(value, "name"));
  if (!name->is_string()) return fail(refusal("name is not a string"));
  QUELLON_TRY(layer_list, required(value, "layers"));
  if (!layer_list->is_array()) return fail(refusal("layers is not a list"));
  std::vector<PdkLayer> layers;
  layers.reserve(layer_list->size());
  for (const json& entry : *layer_list) {
    QUELLON_TRY(layer, layer_from(entry));
    layers.push_back(std::move(layer));
  }

  std::vector<DielectricLayer> slabs;
  // An absent list and an empty one both leave `slabs` empty and lead to the background branch
  // below. A null is present, so it is refused as no list.
  if (const json* list = member(value, "dielectrics")) {
    if (!list->is_array()) return fail(refusal("dielectrics is not a list"));
    for (const json& entry : *list) {
      QUELLON_TRY(slab, slab_from(entry));
      slabs.push_back(std::move(slab));
    }
  }
  // Adds the prefix to errors raised by Stack itself; those of the helpers already carry it from
  // refusal.
  const auto made = [](Result<Stack> stack) -> Result<Stack> {
    if (!stack) return fail(std::move(stack).error().with_context("stack JSON: "));
    return stack;
  };
  // The two branches read different keys: with slabs, "substrate" and "oxide" are not looked at;
  // without them, "materials" is neither used nor checked.
  if (!slabs.empty()) {
    std::vector<StackMaterial> materials;
    if (const json* table = member(value, "materials")) {
      QUELLON_TRY(rows, collect_materials(*table));
      materials = std::move(rows);
    }
    return made(Stack::make(name->get<std::string>(), std::move(layers), std::move(slabs), std::move(materials)));
  }

  // The background spans the layers: without any it would have no place.
  if (layers.empty()) return fail(refusal("no layers to place the background on"));
  // Takes the place of an absent group, so that each lookup below falls to its default. `sub` and
  // `ox` refer to it, so it must outlive them; being static, it does.
  static const json no_summary = json::object();
  const json* substrate = member(value, "substrate");
  const json* oxide = member(value, "oxide");
  if (substrate && !substrate->is_object()) return fail(refusal("substrate is not an object"));
  if (oxide && !oxide->is_object()) return fail(refusal("oxide is not an object"));
  const json& sub = substrate ? *substrate : no_summary;
  const json& ox = oxide ? *oxide : no_summary;
  // This default is in metres, as length_or expects: 3e-4 is 300 micrometres, the same length as a
  // written "thickness_um" of 300.
  QUELLON_TRY(t_sub, length_or(sub, "thickness_um", 3e-4));
  QUELLON_TRY(er_sub, number_or(sub, "er", 11.9));
  QUELLON_TRY(sigma_sub, number_or(sub, "sigma", 10.0));
  QUELLON_TRY(er_ox, number_or(ox, "er", 4.2));
  QUELLON_TRY(tand_ox, number_or(ox, "tand", 0.0));
  return made(Stack::with_background(name->get<std::string>(), std::move(layers), t_sub, er_sub, sigma_sub, er_ox,
                                     tand_ox));
}

}  // namespace quellon::stack_json
