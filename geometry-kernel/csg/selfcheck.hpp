#pragma once
// The exact self-intersection check of an indexed triangle mesh: triangles without area
// and pairs of triangles that meet anywhere but in the vertices and the edge they share
// by index (touching counts as meeting).
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/csg/tri.hpp"

namespace tessark::selfcheck {

using TriangleIndices = std::array<std::uint32_t, 3>;
using IndexPair = std::pair<std::uint32_t, std::uint32_t>;

// (i, j), i < j, for triangles i and j that meet improperly and (t, t) for a degenerate
// triangle t (one with a coordinate that is not finite included); sorted, without
// repeats. The candidates are those of near_pairs (a sweep of the triangles' boxes along
// one axis when a coordinate is not finite), tested in parallel. A vertex index beyond
// `points` is an index error.
quellon::Result<std::vector<IndexPair>> improper_pairs(std::span<const Vec3> points,
                                                        std::span<const TriangleIndices> triangles);

// Whether triangles i and j meet anywhere but in what they share by index (no for a
// degenerate triangle or one with a coordinate that is not finite: those are reported on
// their own).
bool meets_improperly(std::span<const Vec3> points, std::span<const TriangleIndices> triangles, std::size_t i,
                      std::size_t j);

// Whether some point of `list` lies in the closed wedge at v between the rays to b and c,
// in the projection dropping `axis`.
bool any_in_wedge(std::span<const Vec3> list, const Vec3& v, const Vec3& b, const Vec3& c, Axis axis);

}  // namespace tessark::selfcheck
