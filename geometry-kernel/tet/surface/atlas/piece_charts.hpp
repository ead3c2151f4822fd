#pragma once
// The per-piece stage of a face's atlas: each piece's flat chart and its meshing input
// in that chart, built from the piece's facets, its share of the face's boundary, the
// cut chains around it and the pinned samples and extra points that fall in it. The
// refinement loop runs it once per pass.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces.hpp"
#include "geometry-kernel/tet/surface/atlas/records.hpp"
#include "geometry-kernel/tet/surface/chart.hpp"
#include "geometry-kernel/tet/surface/face_input.hpp"

namespace tessark::atlas {

// One piece of the atlas: its meshing input in chart coordinates, the extra points it
// holds, and its chart.
struct AtlasPiece {
  FaceInput input;
  std::vector<Vec3> points;
  AtlasChart chart;
};

// A boundary edge given to a piece, by its two sample indices.
using SamplePair = std::array<std::uint32_t, 2>;

// Each piece's share of the face's boundary: runs of its boundary loops, inner-edge
// runs inside it, and inner-edge runs between it and another piece.
struct PieceOutlines {
  std::vector<std::vector<SamplePair>> boundary_edges;
  std::vector<std::vector<SamplePair>> inner_edges;
  std::vector<std::vector<SamplePair>> shared_inner_edges;

  explicit PieceOutlines(std::size_t pieces = 0)
      : boundary_edges(pieces), inner_edges(pieces), shared_inner_edges(pieces) {}
};

// What falls in each piece, fixed once per call: its facets (ascending), the pinned
// samples and extra points nearest its facets, and the chains that border it.
struct PieceAssignment {
  std::vector<std::vector<std::uint32_t>> members;
  std::vector<std::vector<std::uint32_t>> pinned;
  std::vector<std::vector<Vec3>> extra_points;
  std::vector<std::vector<std::size_t>> chains;
};

// The corners of the facets `locals`, in that order.
std::vector<Triangle3> facet_corners(std::span<const std::uint32_t> locals, std::span<const Triangle3> corners);

// The centroid of every facet, in local order.
std::vector<Vec3> facet_centroids(std::span<const Triangle3> corners);

// A pinned sample or extra point goes to the piece of the facet whose centroid lies
// nearest it (piece 0 when there is none); a chain to its first piece and to its second
// when that differs.
PieceAssignment assign_to_pieces(const FaceFacets& facets, const Pieces& pieces, const AtlasInput& input,
                                 std::span<const CutChain> chains);

// Every piece's chart and meshing input, in piece order. Fails with "a piece without a
// chart" when a direction gives no chart frame, and with "a piece whose outline closes
// no loop" when a piece's boundary paths and chains close no loop.
quellon::Result<std::vector<AtlasPiece>, AtlasError> build_pieces(const FaceFacets& facets, const Pieces& pieces,
                                                                  const AtlasInput& input,
                                                                  const PieceAssignment& assignment,
                                                                  const PieceOutlines& outlines,
                                                                  std::span<const CutChain> chains,
                                                                  std::span<const Vec3> atlas_points);

}  // namespace tessark::atlas
