#pragma once
// The regions on the two sides of one piece of the scene's arrangement. A point R of the
// piece (in its facet's plane, strictly inside it) is tested against the solids from
// the last to the first, and the first solid found owns each side: so a later solid owns
// its overlap with an earlier one, and solids sharing an id form one region. R lies on
// its own solid's surface, which a ray from R and the count of surface sheets through R
// resolve; any other solid is asked where R lies.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "geometry-kernel/csg/classify.hpp"
#include "geometry-kernel/csg/planar.hpp"
#include "geometry-kernel/csg/triangulate.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"

namespace tessark::scene {

// What classification reads, shared read-only by all pieces.
struct PieceContext {
  std::span<const FacetedSolid> objects;
  std::span<const std::uint32_t> ids;
  std::span<const planar::InputFacet> facets;  // the first triangle fixes plane and front
  std::span<const FacetSource> sources;
  std::span<const Retriangulation> arranged;  // per facet, its pieces
  std::span<const classify::TriangleGrid> grids;  // per solid
  std::span<const classify::Box6> padded_boxes;   // per solid; rays end beyond them
};

// (front, back) of piece `piece` of facet `facet`, 0 for a side outside every solid. A
// piece on which no generic ray can be found fails with the classifier's message.
quellon::Result<RegionPair, std::string> classify_piece(const PieceContext& context, std::size_t facet,
                                                         std::size_t piece);

// The point of the piece's classification: the double centroid of its corners lifted
// exactly into the plane of `plane` when that point lies strictly inside the piece, else
// the piece's exact centroid.
ExactPoint representative_point(const Tri& plane, const ExactPoint& a, const ExactPoint& b, const ExactPoint& c);

}  // namespace tessark::scene
