#pragma once
// Faceted circular solids about an axis: cylinders and cones with rows of side quads,
// and the one-row body of revolution; the side keeps its exact Cylinder or Cone carrier,
// the flat ends are Plane faces with face loops. Their arguments are validated by the
// callers: a bad one is an internal error here.
#include <cstddef>
#include <utility>

#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::prim {

// Unit U, V with (U, V, unit axis) right-handed and orthonormal: U = unit(n × e), V = n × U,
// e the coordinate axis of the smallest |component| of n (ties to x, then y). A zero or
// undefined axis is an internal error.
std::pair<Vec3, Vec3> frame_from_axis(const Vec3& axis);

// The frustum with base centre o, top centre o + h, radii r0 (base) and r1 (top, 0 for a
// pointed cone), m points per ring and k rows. Faces: 0 the side (Cone carrier, or
// Cylinder for equal radii), then the top (only when r1 > 0) and the bottom. Triangles:
// side rows from the base up, two per segment (one in a pointed last row), the top
// fan, the bottom fan. Needs m >= 3, k >= 1, r0 > 0, r1 >= 0.
FacetedSolid cone(const Vec3& o, const Vec3& h, std::size_t m, std::size_t k, double r0, double r1);
// The cone with r0 = r1 = r > 0: always a Cylinder side and a top.
FacetedSolid cylinder(const Vec3& o, const Vec3& h, std::size_t m, std::size_t k, double r);
// The cone with a single row.
FacetedSolid revolved_body(const Vec3& o, const Vec3& h, std::size_t m, double r0, double r1);

}  // namespace tessark::prim
