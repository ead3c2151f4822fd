#include "geometry-kernel/step/reader.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "geometry-kernel/step/exchange_file.hpp"
#include "geometry-kernel/step/scale.hpp"
#include "geometry-kernel/step/topology.hpp"
#include "geometry-kernel/step/tessellate/solids.hpp"
#include "geometry-kernel/step/units.hpp"

namespace tessark::step {

namespace {

std::string instance_error(std::uint32_t id, const std::string& message) { return fmt::format("#{}: {}", id, message); }

}  // namespace

quellon::Result<StepBrep, std::string> decode_file(const Part21File& file) {
  const auto refs = context_unit_refs(file);
  // No default here: a file that names no length unit is read in millimetres, and says so.
  auto length = resolve_unit(file, refs, "LENGTH_UNIT", std::numeric_limits<double>::quiet_NaN());
  if (!length) return quellon::fail(instance_error(length.error().id, length.error().message));
  const bool unit_assumed = std::isnan(*length);
  auto angle = resolve_unit(file, refs, "PLANE_ANGLE_UNIT", 1.0);
  if (!angle) return quellon::fail(instance_error(angle.error().id, angle.error().message));
  StepDecoder decoder(file);
  decoder.brep.unit_m = unit_assumed ? 0.001 : *length;
  decoder.brep.unit_assumed = unit_assumed;
  decoder.angle_unit = *angle;
  if (auto decoded = decode_entities(decoder); !decoded)
    return quellon::fail(instance_error(decoded.error().id, decoded.error().message));
  if (auto scaled = check_scale(decoder); !scaled)
    return quellon::fail(instance_error(scaled.error().id, scaled.error().message));
  return std::move(decoder.brep);
}

quellon::Result<StepFile, std::string> read_step(std::string_view text) {
  auto file = part21::parse(text);
  if (!file) return quellon::fail(fmt::format("at byte {}: {}", file.error().position, file.error().message));
  auto model = decode_file(*file);
  if (!model) return quellon::fail(std::move(model).error());
  if (model->solids.empty()) return quellon::fail(std::string("no solid (MANIFOLD_SOLID_BREP) in the file"));
  auto solids = tessellate::tessellate_solids(*model);
  if (!solids) return quellon::fail(instance_error(solids.error().face, solids.error().message));
  // A solid of no triangles would give an empty model whose box is inside out.
  for (std::size_t k = 0; k < solids->size(); ++k)
    if ((*solids)[k].solid.triangles.empty()) return quellon::fail(fmt::format("solid {} gives no triangles", k));
  return StepFile{std::move(solids).value(), model->unit_m, model->unit_assumed};
}

}  // namespace tessark::step
