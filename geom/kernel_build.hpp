#pragma once
// The kernel model of a geometry: every live object built, moved and combined as the
// description says, with its sizes, topology and face records. Built once per edit
// state through the geometry's cache cell; nothing is carried over between builds (a
// STEP file is read again at every build, once however many of its solids are used).
#include <cstddef>

#include "common/result.hpp"
#include "geom/geometry.hpp"
#include "geom/geometry_cache.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon {

// The geometry's built model: the cached value, or the build run now when the cell is
// empty; a stored or new failure comes back as a RuntimeError with the build's text, or
// as a ValueError where an edge cut asks for what its solid cannot give.
Result<const GeometryBuild*> built_model(const Geometry& geometry);

// The build itself, without the cell (the first failure, of the kinds above).
Result<GeometryBuild> build_kernel_model(const Geometry& geometry);

// Moves kernel sheet `sheet` (an index of model.sheets) by `op` and records the move on
// its source shape; "no sheet {}" past the list, the transform's own message when `op`
// is refused (the sheet then unchanged).
Status transform_sheet(tessark::KernelModel& model, std::size_t sheet, const tessark::TransformOp& op);

}  // namespace quellon
