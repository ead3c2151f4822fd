#pragma once
// The exact boolean of two faceted solids: intersection or difference (no union). Every
// triangle of both operands is cut by all the others, each piece is classified against
// the other operand by its exact centroid, and the kept pieces are rounded to doubles
// once, at the end; a computed corner that rounds within a few ulps of a corner it
// shares a piece edge with is snapped onto it, so that the sliver between them cannot
// fold. The result keeps the faces and carriers of both operands.
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/csg/classify.hpp"
#include "geometry-kernel/csg/cut.hpp"
#include "geometry-kernel/csg/facet_error.hpp"
#include "geometry-kernel/csg/triangulate.hpp"
#include "geometry-kernel/geom/faceted.hpp"

namespace tessark {

// One byte: 2 is the difference A − B; every other value is the intersection.
enum class BooleanOp : std::uint8_t { Intersection = 1, Difference = 2 };

// A ∩ B or A − B. The result's faces are A's followed by B's (B's face ids shifted by
// A's carrier count); it has no face loops, and A's points, feature segments, edge
// curves and placement. A reversed piece of B keeps B's carrier, so a Plane normal of
// such a face points into the result. Operands turned alike that touch are cut in
// their frame (turned_frame.hpp), where their common planes are exact, and the result
// brought back. Fails with the error of the lowest triangle of the combined list (A's,
// then B's) that cannot be re-triangulated, or that has a coordinate that is not
// finite; the operands are only read.
quellon::Result<FacetedSolid, FacetError> boolean_faceted(const FacetedSolid& a, const FacetedSolid& b, BooleanOp op);

// The stages after the landed cut and re-triangulation stages (arrange::find_cuts,
// arrange::retriangulate_cut_triangles on A's triangles followed by B's), in the order
// boolean_faceted runs them.
namespace faceted_boolean {

// Where each piece lies against the other operand (B for the first `na` triangles, A
// for the others), piece by piece in triangle order, from each triangle's cuts and
// pieces: the location of its exact centroid. For closed operands every point inside a
// piece lies where the centroid does, and so does every piece that touches a vertex off
// the other surface joined to it by triangles apart from that surface: such a set is
// located once, the pieces next to the intersection curves one by one, on the pool.
std::vector<classify::Location> locate_pieces(std::span<const Tri> tris, std::size_t na,
                                              std::span<const arrange::CutList> cuts,
                                              std::span<const Retriangulation> pieces);
// The result from the pieces kept by the operation, their corners numbered in piece
// order and rounded once, computed corners snapped onto neighbours within a few ulps
// (input vertices stay); pieces that round to no area are dropped.
FacetedSolid keep_pieces(const FacetedSolid& a, const FacetedSolid& b, BooleanOp op,
                         std::span<const Retriangulation> pieces, std::span<const classify::Location> where);

}  // namespace faceted_boolean

}  // namespace tessark
