#pragma once
// Distinct edges of a file that join the same two vertices along the same geometry get
// one set of points, so that faces bounded by either of them meet without a gap.
#include <span>

#include "geometry-kernel/step/tessellate/context.hpp"

namespace tessark::tessellate {

// Rewrites, in `samples` (one entry per model edge), every edge that coincides with an
// earlier edge between the same two vertices: its points become the earlier edge's
// points (reversed when it runs the other way), bit for bit, and its parameters its own
// curve's parameters of them, its end parameters kept. An edge coincides with an
// earlier one when its curve points at a quarter, half and three quarters of its
// parameter range lie on the earlier edge's stretch of curve within `point_tol`.
// Closed edges take no part.
void merge_coincident_edges(const StepBrep& model, std::span<EdgeSamples> samples, double point_tol);

}  // namespace tessark::tessellate
