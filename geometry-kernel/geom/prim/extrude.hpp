#pragma once
// Prisms: a 2-D polygon with holes, placed by a plane frame, swept along a vector. The
// one-face planar sheet of the same polygon is FacetedSolid::planar_sheet (built beside
// it).
#include <span>
#include <vector>

#include "geometry-kernel/geom/faceted.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::prim {

// The prism of the polygon (outer loop, holes) lifted by o + x u + y v and swept by h,
// with the loops oriented first (outer counter-clockwise, holes clockwise in (u, v)).
// Faces: 0 the bottom (normal −u × v), 1 the top, then one Plane side per loop edge,
// outer loop first, in edge order. Internal errors: (u × v) · h not positive, a loop of
// zero area or too few points.
FacetedSolid extrude(std::span<const Point2> outer, std::span<const std::vector<Point2>> holes, const Vec3& o,
                     const Vec3& u, const Vec3& v, const Vec3& h);

}  // namespace tessark::prim
