#pragma once
// Second stage of B-rep recovery, "brep.absorb": faces no wider than the faceting error
// around them (slivers a faceted curved surface leaves beside its neighbours) merge into
// the neighbour whose exact surface they follow; then pieces of one complex face that a
// sliver kept apart merge. The choice of neighbour is build.hpp's.
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/brep/face_groups.hpp"

namespace tessark::build {

// The distance of each triangle's centroid from the recovery surface of its face (0 for
// a face without one), computed in parallel, in triangle order.
std::vector<double> facet_deviations(const Plc& plc, std::span<const std::uint32_t> triangle_face,
                                     std::span<const std::optional<Surface>> surfaces);

// The faces after absorption and merging. Unchanged (faces, order and map) when nothing
// merges; otherwise faces are renumbered in the order of their surviving roots.
FaceGroups absorb_thin_faces(const Plc& plc, const VertexPairMap& sides, FaceGroups groups, double tol);

}  // namespace tessark::build
