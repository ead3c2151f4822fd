#pragma once
// The sampling of the atlas cuts into chains of points at the face's size: a cut gets
// about one segment per local size, at least three when it closes on itself and two
// when both its ends are boundary samples or another cut joins the same two ends, so
// that no two chains coincide. The refinement of the atlas samples again with higher
// division counts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/tet/surface/atlas/records.hpp"

namespace tessark::atlas {

// One chain per cut, in cut order. Cuts `points` back to its first n0 entries (the
// pinned cut ends) and appends every chain's interior points to it. Cut k gets
// max(least, ceil(L / h)) times divisions[k] segments (L its length, h the size at its
// middle vertex); a cut sampled at least as finely as its own path, with divisions of
// 2 or more, keeps its path's vertices as they are. Other interior points are the
// surface points nearest the evenly spaced points along the path.
std::vector<CutChain> sample_cuts(std::span<const CutPath> cuts, std::span<const std::uint64_t> divisions,
                                  std::vector<Vec3>& points, std::size_t n0, const Surface& surface,
                                  const FaceSize& face_size);

}  // namespace tessark::atlas
