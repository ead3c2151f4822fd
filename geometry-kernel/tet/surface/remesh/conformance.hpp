#pragma once
// Makes a face's remesh store agree with the shared boundary samples before the
// improvement steps: each sample becomes a vertex (found at its exact coordinates or
// inserted into the outline edge it lies on), every other outline vertex is collapsed
// away along the outline, and the face's extra points are inserted unless a fixed
// vertex already lies near. The outline is every protected edge.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "geometry-kernel/tet/surface/remesh/store.hpp"

namespace tessark::remesh {

// Target edge length at a point.
using SizeFunction = std::function<double(const Vec3&)>;

inline constexpr std::string_view kSampleOffFacets = "an edge sample off the facets";
inline constexpr std::string_view kOutlineStuck = "an outline point that would not collapse";

// Tags or inserts every sample of the loops, the paths and the isolated ids (each id
// once, ascending). Per outline edge the samples go in in order of their parameter;
// edges are visited in ascending key order. The message when a sample is neither a
// vertex nor within 1e-6 of an edge length of a protected edge.
std::optional<std::string_view> place_samples(Remesher& mesh, std::span<const std::vector<std::uint32_t>> loops,
                                              std::span<const std::vector<std::uint32_t>> paths,
                                              std::span<const std::uint32_t> isolated_ids,
                                              std::span<const Vec3> sample_points);

// Collapses free outline vertices along the outline, flipping around stuck ones, for
// at most 15 passes; the message when some remain.
std::optional<std::string_view> remove_outline_points(Remesher& mesh);

// Inserts each extra point not already within 0.1 x size of a fixed vertex, on an edge
// or inside its nearest triangle where that stays on the surface; skips it otherwise.
// Appends the inserted points to `own_points` (the new vertices' OwnPoint numbers).
void insert_extra_points(Remesher& mesh, std::span<const Vec3> extra_points, const SizeFunction& size,
                         std::vector<Vec3>& own_points);

}  // namespace tessark::remesh
