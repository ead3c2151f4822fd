#include "geometry-kernel/step/scale.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/overloaded.hpp"
#include "geometry-kernel/geom/magnitude.hpp"
#include "geometry-kernel/step/tessellate/context.hpp"

namespace tessark::step {
namespace {

// The memo's entries in ascending instance id, so the first finding is the same in
// every run.
std::vector<std::pair<std::uint32_t, std::size_t>> by_id(const absl::flat_hash_map<std::uint32_t, std::size_t>& memo) {
  std::vector<std::pair<std::uint32_t, std::size_t>> out(memo.begin(), memo.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The named lengths of a surface: radii, which a sphere or cylinder far smaller than
// the model turns into a point or a line.
std::vector<std::pair<const char*, double>> surface_lengths(const StepSurface& s) {
  return std::visit(quellon::Overloaded{
                        [](const StepSurface::Cylinder& c) -> std::vector<std::pair<const char*, double>> {
                          return {{"radius", c.radius}};
                        },
                        [](const StepSurface::Sphere& c) -> std::vector<std::pair<const char*, double>> {
                          return {{"radius", c.radius}};
                        },
                        [](const StepSurface::Torus& t) -> std::vector<std::pair<const char*, double>> {
                          return {{"major radius", t.major_radius}, {"minor radius", t.minor_radius}};
                        },
                        [](const auto&) -> std::vector<std::pair<const char*, double>> { return {}; },
                    },
                    s.value);
}

std::vector<std::pair<const char*, double>> curve_lengths(const StepCurve& c) {
  return std::visit(quellon::Overloaded{
                        [](const StepCurve::Circle& x) -> std::vector<std::pair<const char*, double>> {
                          return {{"radius", x.radius}};
                        },
                        [](const StepCurve::Ellipse& x) -> std::vector<std::pair<const char*, double>> {
                          return {{"semi-axis", x.semi_axis_1}, {"semi-axis", x.semi_axis_2}};
                        },
                        [](const auto&) -> std::vector<std::pair<const char*, double>> { return {}; },
                    },
                    c.value);
}

std::optional<StepError> first_small(std::uint32_t id, const std::vector<std::pair<const char*, double>>& lengths,
                                     double extent) {
  for (const auto& [what, length] : lengths)
    if (auto e = magnitude::relative_error(length, extent)) return StepError{fmt::format("the {} {}", what, *e), id};
  return std::nullopt;
}

}  // namespace

StepResult<void> check_scale(const StepDecoder& decoder) {
  const StepBrep& model = decoder.brep;
  const double extent = tessellate::model_extent(model);
  // A model of no extent at all (no vertex, or one point) is left to the
  // tessellation, which names what it lacks.
  if (auto e = magnitude::extent_error(extent); e && !model.solids.empty()) {
    const StepBrepSolid& solid = model.solids.front();
    return quellon::fail(StepError{"the model " + *e, solid.faces.empty() ? 0 : model.faces[solid.faces[0]].id});
  }
  for (const auto& [id, index] : by_id(decoder.surface_memo))
    if (auto e = first_small(id, surface_lengths(model.surfaces[index]), extent)) return quellon::fail(std::move(*e));
  for (const auto& [id, index] : by_id(decoder.edge_memo)) {
    const StepEdge& edge = model.edges[index];
    if (auto e = first_small(id, curve_lengths(model.curves[edge.curve]), extent)) return quellon::fail(std::move(*e));
    const double length = vec3::norm(vec3::sub(model.points[edge.end], model.points[edge.start]));
    if (length > 0.0)
      if (auto e = magnitude::relative_error(length, extent))
        return quellon::fail(StepError{fmt::format("the edge's length {}", *e), id});
  }
  return {};
}

}  // namespace tessark::step
