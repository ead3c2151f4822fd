#pragma once
// Remeshing of one face directly on its facets: welds the facets into a triangle
// store, protects the outline and the curves to keep, marks creases, conforms to the
// shared boundary samples and then improves the triangles towards the face size
// (8 rounds of split, collapse, valence flip and smoothing, Delaunay sweeps, sliver
// removal). Used for composite faces and for smooth NURBS and discrete faces.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/tet/surface/face_input.hpp"
#include "geometry-kernel/tet/surface/remesh/conformance.hpp"

namespace tessark::remesh {

// The face's mesh: a key per vertex in order of first use ((0, sample id) or (1, own
// point index)), the own points (inserted extra points first, then the free vertices
// kept) and the triangles as key indices, oriented like the facets.
struct RemeshedFace {
  std::vector<LocalKey> keys;
  std::vector<Vec3> points;
  std::vector<std::array<std::uint64_t, 3>> triangles;
};

inline constexpr std::string_view kNoFacets = "no facets";
inline constexpr std::string_view kSplitsRunAway =
    "its triangles keep splitting far past the count its mesh size asks for, across a part much thinner than "
    "the size (a needle or a sliver)";

// Why a remesh failed: one of the texts above, with, for kSplitsRunAway, the midpoint
// of the edge most beyond its size when it stopped and the size there.
struct RemeshFailure {
  std::string_view detail;
  std::optional<Vec3> at;
  double size = 0.0;
};

struct RemeshInput {
  std::span<const std::array<Vec3, 3>> facets;
  std::span<const std::vector<std::uint32_t>> loops;
  std::span<const std::vector<std::uint32_t>> paths;
  std::span<const std::vector<Vec3>> curves;
  std::span<const std::uint32_t> isolated_ids;
  std::span<const Vec3> extra_points;
  std::span<const Vec3> sample_points;
};

// Marks as creases the edges of two triangles that are not protected and whose
// triangles meet at more than 60°, or at 30° to 60° with an arc radius through their
// centroids below half the size there.
void mark_creases(Remesher& mesh, const SizeFunction& size);

// Remeshes the face; one of "no facets", "an edge sample off the facets", "an outline
// point that would not collapse" and kSplitsRunAway on failure. Deterministic: the same
// input gives the same mesh. `surface`, when given, is what interior points are
// projected onto instead of the facets.
quellon::Result<RemeshedFace, RemeshFailure> remesh_face(const RemeshInput& input, const SizeFunction& size,
                                                         const std::optional<Surface>& surface);

}  // namespace tessark::remesh
