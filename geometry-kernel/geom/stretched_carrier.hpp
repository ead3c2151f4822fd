#pragma once
// The carrier of a curved face after an affine map that is not a similarity (a stretch
// by unequal factors): the exact image, in a form the mesher reads the curvature of.
// A cylinder or an extrusion stays an extrusion (of the mapped profile, an ellipse for
// a cylinder); a sphere, a cone, a torus or a revolution becomes the rational NURBS
// surface of its revolution, mapped point by point (the image of a NURBS surface under
// an affine map is the surface of the mapped control net). A tube has no such form: it
// is carried by its mapped facets as a triangle-mesh surface.
#include <optional>
#include <span>

#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/geom/faceted.hpp"

namespace tessark {

// The image of the curved analytic carrier `c` (cylinder, sphere, cone, torus,
// extrusion, tube, revolution) under `map`; none for the other kinds, which
// FacetedSolid::map_affine maps exactly. `face_points` are the corners of the face's
// facets before the map (a cone's surface covers their heights along its axis),
// `face_triangles` the face's facets after it (a tube's new carrier).
std::optional<Carrier> stretched_carrier(const Carrier& c, const Transform& map, std::span<const Vec3> face_points,
                                         std::span<const Tri> face_triangles);

}  // namespace tessark
