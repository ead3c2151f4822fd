#pragma once
// Sampling one edge curve into a polyline with its curve parameters: lines by their
// ends, circles and ellipses (by the larger semi-axis) by the chord rule at a uniform step, hyperbolas, parabolas
// and B-splines uniformly and then bisected where a chord strays from the curve.
#include <cstdint>
#include <optional>
#include <vector>

#include "geometry-kernel/step/tessellate/context.hpp"

namespace tessark::tessellate {

// The count + 1 parameters t0 + (t1 − t0) i / count, i = 0..count.
std::vector<double> uniform_params(double t0, double t1, std::uint64_t count);

// Segments per full turn of a circle of `radius` by the chord rule (a step whose chord
// strays `chord` from the arc, floored at 1e-6), at least `turn_segments`.
double turn_count(double radius, double chord, std::uint64_t turn_segments);

// The parameter taken into [lo, hi] when the curve is a B-spline that closes, so that
// a parameter run on past the period evaluates where it belongs instead of being
// clamped to the domain's end; other curves and parameters inside the domain are
// returned as they are.
double wrapped_param(const StepCurve& curve, double t);

// The curve point at t, wrapped as above.
Vec3 curve_point(const StepCurve& curve, double t);

// The most samples edge_samples gives `edge` at `factor` (a full turn of a circle or
// ellipse), found without evaluating the curve.
std::uint64_t most_samples(const TessContext& context, const StepEdge& edge, std::uint64_t factor);

// The samples of `edge` at refinement factor `factor` (1 at first, doubled each time
// the edge must be sampled finer). A periodic curve turns from the start vertex's
// parameter in the edge's direction to the end vertex's; a closed edge, or ends less
// than 1e-12 apart in parameter, turn fully.
EdgeSamples edge_samples(const TessContext& context, const StepEdge& edge, std::uint64_t factor);

}  // namespace tessark::tessellate
