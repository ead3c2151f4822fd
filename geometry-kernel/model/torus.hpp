#pragma once
// The ring torus about an arbitrary axis: a closed grid of quads on one face carried by
// the exact torus.
#include "geometry-kernel/model/primitive.hpp"

namespace tessark {

// 2·segments·ring_segments triangles in face 0; ring i at angle 2πi/segments about the
// axis, point j at 2πj/ring_segments round the ring from the outer equator towards +axis.
PrimitiveResult build_torus(const PrimitiveSpec::Torus& torus);

}  // namespace tessark
