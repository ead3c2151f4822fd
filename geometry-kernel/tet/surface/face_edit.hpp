#pragma once
// Local edits of a face mesh between meshing passes: the split rounds split a face's
// boundary segment at a new edge sample, and flip or split face edges that a region's
// tetrahedralisation misses, instead of meshing the face again. Each edit works on the
// mesh's local vertices and triangles, keeps `vertex_triangles` in step, renumbers
// nothing and reads positions through surface::vertex_position with the current point
// list. A failed edit leaves the mesh as it was. An index beyond its list is an
// internal error.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/surface_mesh.hpp"

namespace tessark::surface {

// The local vertices of point ids a and b and the triangles (in the order of a's
// `vertex_triangles`) that have both as corners; none when the mesh carries either id
// on no vertex.
struct EdgeTriangles {
  std::uint64_t va = 0;
  std::uint64_t vb = 0;
  std::vector<std::uint64_t> triangles;
};
std::optional<EdgeTriangles> edge_triangles(const FaceMesh& mesh, std::uint32_t a, std::uint32_t b);

// Flips the edge va–vb of its two triangles to the edge between their far corners c
// and d, both new triangles keeping the first one's orientation: (c, va, d) and
// (d, vb, c) when the first ran from va to vb. Refused (none) unless the edge has
// exactly two triangles with distinct far corners not yet joined, and both new
// triangles face along the summed normal of the old pair. Returns (c, d).
std::optional<std::pair<std::uint64_t, std::uint64_t>> flip_edge(FaceMesh& mesh, std::uint64_t va, std::uint64_t vb,
                                                                 std::span<const Vec3> points);

// Splits the edge between point ids a and b at m with a new local vertex keyed `key`:
// each of the edge's triangles (e0, e1, r), running from e0 to e1, becomes (e0, v, r)
// and (v, e1, r). Refused (false) unless the edge has exactly `expected` triangles and
// both halves of each face the way it faced. The new vertex has no point id
// (kUnnumbered); a face point's key must name the next entry of the mesh's own points,
// where m goes, and any other key gets m as its moved position.
bool split_edge(FaceMesh& mesh, std::uint32_t a, std::uint32_t b, const Vec3& m, std::span<const Vec3> points,
                const VertexKey& key, std::uint64_t expected);

// Splits a boundary segment (one triangle) at m, then flips edges around the new vertex
// toward the Delaunay mesh: an edge with a face point at one end flips when the two
// angles facing it sum to more than π + 1e-9; at most 256 edges are looked at. False
// only when the split is refused.
bool patch_boundary_split(FaceMesh& mesh, std::uint32_t a, std::uint32_t b, const Vec3& m,
                          std::span<const Vec3> points, const VertexKey& key);

}  // namespace tessark::surface
