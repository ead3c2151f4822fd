#pragma once
// The first half of a face's atlas: read the face's facets, grow, merge and number its
// pieces, trace the cuts between them, pin the cut ends and sample the cuts once. The
// per-piece outlines, charts and the refinement loop continue from the result.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/tet/surface/atlas/cuts.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces.hpp"
#include "geometry-kernel/tet/surface/atlas/records.hpp"
#include "geometry-kernel/tet/surface/atlas/sample_cuts.hpp"

namespace tessark::atlas {

// Everything the later stages of the atlas read. `pieces.members` is dropped; facet
// indices are local to the face. `points` holds the atlas's own points: the pinned cut
// ends (the first n0) and then the chains' interior points.
struct AtlasCuts {
  FaceFacets facets;
  EdgeFacets edge_facets;
  Pieces pieces;
  EdgeSets sets;
  std::vector<CutPath> cuts;
  VertexOnEdge vertex_on_edge;
  std::vector<Vec3> points;
  std::size_t n0 = 0;
  // Per cut, the factor of its segment count (1 here; the refinement doubles it).
  std::vector<std::uint64_t> divisions;
  std::vector<CutChain> chains;
};

// The pieces and cuts of face `input.face`. Fails with "no facets" for a face without
// facets, and asks for boundary samples (logged under "surface.refine" as "face {}: {}
// cut ends snapped together") where cut ends more than 1e-6 of the size apart on a
// B-rep edge were pinned to one sample. Runs on the calling thread; the same input
// always gives the same result.
quellon::Result<AtlasCuts, AtlasError> pieces_and_cuts(const AtlasInput& input);

}  // namespace tessark::atlas
