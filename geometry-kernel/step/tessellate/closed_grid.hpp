#pragma once
// A sphere or torus face that no bound encloses is the whole surface: a regular grid of
// its parameters, sized by the chord rule like the edges' circles. So is a B-spline face
// that closes on itself round one direction and ends in poles (or closes) in the other.
#include <cstdint>
#include <optional>

#include "geometry-kernel/step/tessellate/context.hpp"
#include "geometry-kernel/step/tessellate/face_result.hpp"

namespace tessark::tessellate {

// The grid lines across `angle` radians at N segments per full turn,
// ceil((N · angle) / 2π) evaluated in that order in doubles, at least `least`.
double grid_lines(double n, double angle, double least);

// The grid of a whole sphere, torus or closed B-spline face, oriented by the face's
// sense; none for any other surface. A sphere's pole rows snap to the face's first vertex-loop vertex
// within `point_tol`.
std::optional<FaceResult::Faceted> closed_surface_grid(const TessContext& context, const StepFace& face);

}  // namespace tessark::tessellate
