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

// The units geometry is read in: metres and radians per unit of the file or of one
// representation context. `length_assumed`: the file names no length unit, and the
// millimetre is taken.
struct StepUnits {
  double length_m = 0.001;
  bool length_assumed = false;
  double angle_rad = 1.0;
  bool operator==(const StepUnits&) const = default;
};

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

// The file's units: resolve_unit over the units of all its contexts (the millimetre
// when it names no length unit, the radian when it names no angle unit). An assembly's
// parts may each be drawn in their own context's units; these are the units the
// reader gives all of them in.
StepResult<StepUnits> file_units(const Part21File& file);

// The units of one representation (its parameter 2, a context): the first length and
// plane-angle units with a factor that its GLOBAL_UNIT_ASSIGNED_CONTEXT lists, each
// kind the file's (`file_wide`) where the context names none.
StepResult<StepUnits> representation_units(const Part21File& file, std::uint32_t representation,
                                           const StepUnits& file_wide);

}  // namespace tessark::step
