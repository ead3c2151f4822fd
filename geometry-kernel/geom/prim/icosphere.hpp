#pragma once
// A faceted sphere: a regular icosahedron subdivided L times (flat midpoints), every
// corner projected onto the sphere at the end, all on one Sphere carrier.
#include <cstddef>

#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::prim {

// 20·4^L triangles facing out, face 0 with the Sphere carrier (centre c, axis z,
// reference y, radius r); each triangle keeps its own corners. Level L's first triangle
// is the corner triangle at base vertex 0 of base face (0, 11, 5). A radius that is not
// positive is an internal error; L is not bounded here.
FacetedSolid icosphere(const Vec3& c, std::size_t levels, double r);

}  // namespace tessark::prim
