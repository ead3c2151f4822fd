#pragma once
// Plane polygons given by 2-D vertex loops (closed implicitly: the last point connects
// back to the first, which is not repeated): the exact orientation of a loop, and the
// triangulation of a polygon with holes by the even-odd rule. Both keep no state.
#include <array>
#include <span>
#include <vector>

#include "geometry-kernel/exact/sign.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::polygon {

using Loop = std::vector<Point2>;
using Triangle2 = std::array<Point2, 3>;

// The exact sign of twice the loop's signed area, sum of x_i y_(i+1) - x_(i+1) y_i:
// Positive when counter-clockwise; Zero for the empty loop and for any loop whose
// area cancels exactly.
Sign orientation2d(std::span<const Point2> points);

// The triangles inside the polygon by the even-odd rule over the outer loop and the
// holes together, each counter-clockwise, with every loop edge a union of triangle
// edges and no vertex moved or added (for loops that do not cross). The order is the
// constrained triangulation's and the same on every run. An outer loop of fewer than 3
// vertices and loops that cross where a kept triangle meets the crossing are internal
// errors: callers validate their loops first.
std::vector<Triangle2> triangulate(std::span<const Point2> outer, std::span<const Loop> holes);

// Whether two edges of the loops (the outer loop and the holes together) cross at a
// point inside both, decided exactly; edges that only touch or overlap do not count.
bool loops_cross(std::span<const Point2> outer, std::span<const Loop> holes);

}  // namespace tessark::polygon
