#pragma once
// The meshing input of one face (or one chart piece of a curved face) in chart
// coordinates: its vertices with the keys that say where each comes from, the
// constraint segments between them, the boundary loops and the extra 3-D points the
// chart makes. The face's driver and the chart builders fill it; planar meshing reads
// it. Two boundary samples become one vertex only when they carry the same key and
// their chart coordinates agree to a relative 1e-9.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/stable_hash.hpp"

namespace tessark {

// Where a vertex comes from, chosen by the caller: (0, i) sample i of the block's
// samples, (1, j) point j of the input's own `points3`.
using LocalKey = std::array<std::uint32_t, 2>;

// A sample of a boundary loop or path handed to add_boundary_loop / add_boundary_path.
struct BoundarySample {
  LocalKey key{};
  Point2 uv{};
};

struct FaceInput {
  // Chart coordinates of each vertex; a vertex is its index here.
  std::vector<Point2> uv;
  // The key of each vertex, parallel to `uv`.
  std::vector<LocalKey> keys;
  // Extra 3-D points of the face (keys (1, j)).
  std::vector<Vec3> points3;
  // The boundary loops as their samples' coordinates (not snapped to the vertices).
  std::vector<std::vector<Point2>> loops;
  // Constraint segments, smaller vertex index first.
  StableHashSet<Edge2> segments;
  // The vertices of each key, in the order they were added.
  StableHashMap<LocalKey, std::vector<std::size_t>> key_map;
};

namespace surface {

// The vertex for a sample: the first vertex of `key` whose coordinates agree with `uv`
// within max(m, 1e-300) * 1e-9 per axis (m the largest magnitude among both points and
// the input's first vertex), else a new vertex.
std::size_t vertex_for_key(FaceInput& input, const LocalKey& key, const Point2& uv);

// Adds a closed loop: a vertex per sample, a segment between consecutive distinct
// vertices (the last to the first included), and the samples' coordinates as a loop.
void add_boundary_loop(FaceInput& input, std::span<const BoundarySample> samples);

// As add_boundary_loop without the closing segment and without recording a loop.
void add_boundary_path(FaceInput& input, std::span<const BoundarySample> samples);

// Appends p to `points3`; its index, truncated to 32 bits.
std::uint32_t push_point(FaceInput& input, const Vec3& p);

// Traces the segment graph into closed loops, after pruning dangling chains, and
// appends every loop of three or more vertices to `loops`. Loops start at their
// smallest vertex, in ascending order of it. Where a vertex has more than two
// neighbours, the loops follow the segments' iteration order, which repeats.
void group_linked(FaceInput& input);

}  // namespace surface
}  // namespace tessark
