#pragma once
// The ruled solid between two closed rings of equal length, corner i joined to corner i.
#include "geometry-kernel/model/primitive.hpp"

namespace tessark {

// Faces: the cap at `a` (fitted to the reversed ring), the cap at `b`, the ruled side
// (Facets); 4n triangles, the caps fanned from their centroids, every triangle turned
// when the enclosed volume comes out negative.
PrimitiveResult build_loft(const PrimitiveSpec::Loft& loft);

}  // namespace tessark
