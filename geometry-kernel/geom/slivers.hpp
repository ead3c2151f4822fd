#pragma once
// Slivers of a closed triangle surface split away: a triangle whose corner lies by its
// opposite side (rounding put it there, or a surface's pole lined it up) folds over its
// neighbours, and dropped alone it would leave a side without its partner.
#include <cstdint>
#include <optional>
#include <vector>

#include <absl/functional/function_ref.h>

#include "geometry-kernel/csg/tri.hpp"

namespace tessark {

// Whether corner c of a triangle lies by its opposite side a → b, strictly between its
// ends, as the caller measures "by".
using NearSide = absl::FunctionRef<bool(const Vec3& c, const Vec3& a, const Vec3& b)>;

// The point of the segment ab nearest to c when that lies strictly between its ends
// and c is neither end; none else.
std::optional<Vec3> foot_inside(const Vec3& c, const Vec3& a, const Vec3& b);

// Whether c lies within `relative` times |ab| of the segment ab, strictly between its
// ends (c equal to neither).
bool near_side(const Vec3& c, const Vec3& a, const Vec3& b, double relative);

// Each sliver goes, and the triangle across its long side, (b, a, x), becomes (b, c, x)
// and (c, a, x) with the same face id, so every side keeps its partner. Triangles are
// matched by their corners' exact coordinates; `faces` holds one face id per triangle
// and is kept alongside. Triangles are visited in order, round after round while a
// round splits one, so the result is the same on any thread count; a sliver with no
// triangle across, or with only slivers across, is left as it is.
void split_at_slivers(std::vector<Tri>& tris, std::vector<std::uint32_t>& faces, NearSide near);

}  // namespace tessark
