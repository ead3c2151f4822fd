#pragma once
// The axis-aligned block primitives: the box, built face by face with exact planes and
// face loops, and the wedge, a prism of a trapezoid in the xz-plane swept along +y.
#include "geometry-kernel/model/primitive.hpp"

namespace tessark {

// Faces −z, +z, −y, +y, −x, +x, two triangles each; "box must have positive extent"
// unless min < max on every axis, "box must be finite" for an infinite corner.
PrimitiveResult build_box(const PrimitiveSpec::Box& box);
// The extruded profile (0, 0), (dx, 0), (top_x, dz), (0, dz) in (x, z), the last but one
// point dropped for top_x = 0; faces as the extruder makes them.
PrimitiveResult build_wedge(const PrimitiveSpec::Wedge& wedge);

}  // namespace tessark
