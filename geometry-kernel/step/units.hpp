#pragma once
// The length and plane-angle units of a STEP file: the factor of the file's unit to
// the base unit (metres, radians), found through the units its contexts assign.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "geometry-kernel/step/exchange_file.hpp"

namespace tessark::step {

// The units named by every GLOBAL_UNIT_ASSIGNED_CONTEXT, contexts by ascending id,
// units in the order listed (repeats kept).
std::vector<std::uint32_t> context_unit_refs(const Part21File& file);

// The factor of the unit of this kind ("LENGTH_UNIT", "PLANE_ANGLE_UNIT"): the first
// of the context's units of that kind that has a factor, else the first instance of
// that kind that has one, else `default_factor`. Fails only on an SI prefix that ISO
// 10303-41 does not define.
StepResult<double> resolve_unit(const Part21File& file, std::span<const std::uint32_t> refs,
                                std::string_view kind, double default_factor);

// The factor of unit `id`: an SI unit by its prefix, a conversion-based unit through
// its measure (followed while depth <= 3) or else by its name (inch, foot, degree).
// None when the unit has neither.
StepResult<std::optional<double>> unit_factor(const Part21File& file, std::uint32_t id, int depth);

}  // namespace tessark::step
