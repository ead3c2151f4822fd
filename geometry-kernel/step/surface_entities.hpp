#pragma once
// The readers of STEP surface entities: a face's surface instance into a StepSurface
// in the decoder's surface list (analytic kinds on a placement, B-spline surfaces
// refitted to degree 5 where higher, swept surfaces as the analytic or NURBS surface
// they trace).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/step/entities.hpp"
#include "geometry-kernel/step/exchange_file.hpp"

namespace tessark::step {

// The index in decoder.brep.surfaces of the surface instance id, decoded on its first
// request and remembered. A sweep whose built normal runs against the file's enters the
// reversed set. On failure the surface list and memo are unchanged.
StepResult<std::size_t> read_surface(StepDecoder& decoder, std::uint32_t id);

// The weights of a rational B-spline surface flattened row after row: each item of
// `rows` that is a list adds its items, any other adds nothing; none when an added item
// is no number (Typed numbers count).
std::optional<std::vector<double>> read_weight_rows(std::span<const Part21Value> rows);

}  // namespace tessark::step
