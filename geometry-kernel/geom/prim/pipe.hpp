#pragma once
// A round tube swept along a polyline: one ring per path point, carried by a
// rotation-minimising frame, quads between rings and flat end caps.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::prim {

// The pipe of radius r with m points per ring along `path` (used unchanged). Ring i is
// a circle about path point i perpendicular to its tangent (the bisector of the two
// segment directions at an interior point, so a corner narrows the pipe rather than
// mitring it); the first frame is frame_from_axis of the first segment, and each next
// frame is the last one turned by the rotation taking one tangent to the next. Faces:
// 0 the side (Tube carrier over a shared copy of the path), 1 the start cap and 2 the
// end cap (fitted planes). Internal errors: fewer than 2 points, r ≤ 0 or m < 3,
// repeated consecutive points, a path that doubles back on itself.
FacetedSolid pipe(std::span<const Vec3> path, double r, std::size_t m);
// The message of the internal error pipe() would raise for these arguments, if any.
std::optional<std::string> pipe_input_error(std::span<const Vec3> path, double r, std::size_t m);

}  // namespace tessark::prim
