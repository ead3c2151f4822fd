#pragma once
// The atlas of a curved face: pieces and cuts, each piece's share of the boundary, and
// the refinement loop that builds every piece's chart and meshing input, samples the
// cuts more finely where a piece's chords cross and asks for boundary samples where a
// crossing starts at a cut end pinned too far from its true place.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/tet/surface/atlas/piece_charts.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces_and_cuts.hpp"
#include "geometry-kernel/tet/surface/atlas/records.hpp"

namespace tessark::atlas {

// The atlas's own surface points (keys (1, j)) and its pieces in piece order.
struct FaceAtlas {
  std::vector<Vec3> points;
  std::vector<AtlasPiece> pieces;
};

// What one refinement pass found in the pieces' chords: the boundary samples to ask
// for, how many chords cross, and whether a chain was doubled.
struct PassFindings {
  std::vector<BoundaryRefinement> off_samples;
  std::size_t crossings = 0;
  bool resample = false;
};

// Looks at every piece's crossing chords: a crossing at a cut end pinned to a sample
// farther than 1e-6 of the size from the end's place on a B-rep edge asks for a sample
// there; any other crossing on a chain doubles that chain's divisions (once per
// crossing chord), unless the chain already uses all its path's vertices.
PassFindings examine_crossings(const AtlasInput& input, AtlasCuts& cuts, std::span<const AtlasPiece> pieces);

// Twice a chain's division counter saturates instead of wrapping, so
// that many crossings in one pass cannot turn it into 0.
std::uint64_t doubled(std::uint64_t divisions);

// The atlas of face `input.face`, or why it has none: a fixed text ("no facets", "a
// piece without a chart", "a piece whose outline closes no loop", "an outline without
// facets") or boundary samples to add before the next try (logged at DEBUG under
// "surface.refine"). Crossing chords that no refinement can remove are left in place
// with a WARN naming the face and their count. Runs on the calling thread; the same
// input always gives the same atlas.
quellon::Result<FaceAtlas, AtlasError> build(const AtlasInput& input);

}  // namespace tessark::atlas
