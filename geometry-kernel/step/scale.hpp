#pragma once
// The decoded model's lengths against its extent. Every coordinate and length is
// already within the kernel's range when read; what is checked here is their spread:
// a radius or an edge far below the model's extent (a sphere of radius 1e-300 in a
// part 1 across, a vertex moved 1e29 away from the rest) leaves nothing that double
// precision can tessellate or mesh, and the mesher would chase it without end.
#include "geometry-kernel/step/entities.hpp"

namespace tessark::step {

// The first length, in ascending instance id, of the surfaces, curves and edges the
// decoder read that lies below the smallest relative feature of the model's extent, or
// the first edge with an end far off its curve, the first face with a vertex far off its
// analytic surface, or a model smaller than the kernel's smallest length: "#{}"-ready
// StepError (instance id and message). `unit_scale` takes the model's unit into the
// file's (its solids' StepBrepSolid::scale): the model's size and its vertices are
// checked in the file's unit, where the kernel meets them.
StepResult<void> check_scale(const StepDecoder& decoder, double unit_scale = 1.0);

}  // namespace tessark::step
