#pragma once
// The last resort for an open face the apex search and the new-point step both give
// up on: the built tetrahedra at its corners are taken back and the hole they leave is
// filled again from one new point that sees every face the hole opened. Where the
// front has folded into a shrinking pocket, new points in front of single faces only
// shrink the pocket; a fresh star over the whole neighbourhood removes it.
#include <cstdint>
#include <optional>

#include "geometry-kernel/tet/volume/cdt_front.hpp"

namespace tessark::cdt {

// Takes back the tetrahedra touching the face's corners (failing that, up to two more
// rings of tetrahedra around them) and closes every face that opened with one new
// point: the centre of the ring's corners or of its volume, the ring grown until that
// point sees every opened face strictly, each new tetrahedron accepted by the front.
// A second pass also takes in the tetrahedron behind an open face that crosses a new
// one. Returns the new point; none, with the front as it was, when every try fails,
// the work budget is spent or the call already refilled max(n / 16, 64) times. Rings
// and faces are taken in the order the tetrahedra were built.
std::optional<std::uint32_t> refill_around(CdtFront& front, const Triple& face);

}  // namespace tessark::cdt
