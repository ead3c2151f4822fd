#include "geometry-kernel/step/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "geometry-kernel/step/exchange_file.hpp"
#include "geometry-kernel/step/product_structure.hpp"
#include "geometry-kernel/step/scale.hpp"
#include "geometry-kernel/step/topology.hpp"
#include "geometry-kernel/step/tessellate/solids.hpp"
#include "geometry-kernel/step/units.hpp"

namespace tessark::step {

namespace {

std::string instance_error(std::uint32_t id, const std::string& message) { return fmt::format("#{}: {}", id, message); }

// The solids drawn in one set of units, in ascending id.
struct UnitGroup {
  StepUnits units;
  std::vector<std::uint32_t> solids;
};

}  // namespace

quellon::Result<std::vector<StepBrep>, std::string> decode_file(const Part21File& file) {
  // No default here: a file that names no length unit is read in millimetres, and says so.
  auto units = file_units(file);
  if (!units) return quellon::fail(instance_error(units.error().id, units.error().message));
  auto structure = read_product_structure(file, *units);
  if (!structure) return quellon::fail(instance_error(structure.error().id, structure.error().message));
  // Each part is read in its own context's units: the parts drawn in one set of
  // units make one model, so that its tolerances and angles are its own.
  std::vector<UnitGroup> groups;
  for (std::uint32_t id : solid_ids(file)) {
    auto own = solid_units(*structure, file, id);
    if (!own) return quellon::fail(instance_error(own.error().id, own.error().message));
    auto group = std::find_if(groups.begin(), groups.end(), [&](const UnitGroup& g) { return g.units == *own; });
    if (group == groups.end()) group = groups.insert(groups.end(), UnitGroup{*own, {}});
    group->solids.push_back(id);
  }
  std::vector<StepBrep> models;
  ShellOwners shell_owner;
  for (const UnitGroup& group : groups) {
    StepDecoder decoder(file);
    decoder.brep.unit_m = units->length_m;
    decoder.brep.unit_assumed = units->length_assumed;
    decoder.angle_unit = group.units.angle_rad;
    if (auto decoded = decode_solids(decoder, *structure, group.solids, shell_owner); !decoded)
      return quellon::fail(instance_error(decoded.error().id, decoded.error().message));
    if (auto scaled = check_scale(decoder, group.units.length_m / units->length_m); !scaled)
      return quellon::fail(instance_error(scaled.error().id, scaled.error().message));
    models.push_back(std::move(decoder.brep));
  }
  if (models.empty()) {
    StepBrep none;
    none.unit_m = units->length_m;
    none.unit_assumed = units->length_assumed;
    models.push_back(std::move(none));
  }
  return models;
}

quellon::Result<StepFile, std::string> read_step(std::string_view text) {
  auto file = part21::parse(text);
  if (!file) return quellon::fail(fmt::format("at byte {}: {}", file.error().position, file.error().message));
  auto models = decode_file(*file);
  if (!models) return quellon::fail(std::move(models).error());
  // Every placed solid by its instance id; a solid's placements stay in their order.
  std::vector<std::pair<std::uint32_t, StepSolid>> placed;
  for (const StepBrep& model : *models) {
    auto solids = tessellate::tessellate_solids(model);
    if (!solids) return quellon::fail(instance_error(solids.error().face, solids.error().message));
    for (std::size_t k = 0; k < solids->size(); ++k) placed.emplace_back(model.solids[k].id, std::move((*solids)[k]));
  }
  if (placed.empty()) return quellon::fail(std::string("no solid (MANIFOLD_SOLID_BREP) in the file"));
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  StepFile out{{}, models->front().unit_m, models->front().unit_assumed};
  out.solids.reserve(placed.size());
  for (auto& [id, solid] : placed) {
    // A solid of no triangles would give an empty model whose box is inside out.
    if (solid.solid.triangles.empty()) return quellon::fail(fmt::format("solid {} gives no triangles", out.solids.size()));
    out.solids.push_back(std::move(solid));
  }
  return out;
}

}  // namespace tessark::step
