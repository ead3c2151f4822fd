#pragma once
// Derived connectivity of a tetrahedral mesh: unique edges and faces numbered in
// order of first appearance, per-tetrahedron tables with orientation codes, the
// edges and tetrahedra of every face, and vertex-to-edge/tetrahedron rows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/topo/csr.hpp"

namespace tessark {

// All indices 32-bit; NONE_U32 marks an empty slot.
struct TetTopology {
  std::vector<std::array<std::uint32_t, 4>> tets;
  std::vector<std::array<std::uint32_t, 2>> edges;  // (low, high)
  std::vector<std::array<std::uint32_t, 3>> faces;  // ascending vertices
  std::vector<std::array<std::uint32_t, 6>> tet_edges;
  std::vector<std::array<std::int8_t, 6>> tet_edge_signs;
  std::vector<std::array<std::uint32_t, 4>> tet_faces;  // TET_FACES order
  std::vector<std::array<std::int8_t, 4>> tet_face_signs;
  std::vector<std::array<std::uint8_t, 4>> tet_face_perms;
  std::vector<std::array<std::uint32_t, 3>> face_edges;  // (s0,s1), (s1,s2), (s0,s2)
  std::vector<std::array<std::uint32_t, 2>> face_tets;   // first two tetrahedra
  Csr vertex_edges;
  Csr vertex_tets;
  std::size_t n_nodes = 0;
};

namespace tet {

// Whether the build fills the vertex rows; callers that drop them skip the work.
enum class VertexRows { Build, Skip };

// The topology of `tets` over `n_nodes` vertices. Runs on the shared pool; the result
// does not depend on the thread count. A tetrahedron naming a vertex twice or a vertex
// at or beyond n_nodes is an internal error.
TetTopology build_topology(std::size_t n_nodes, std::span<const std::array<std::uint64_t, 4>> tets,
                           VertexRows rows = VertexRows::Build);

// Number of face-tetrahedron incidences beyond two per face, counted with 8-bit
// saturating counters per face (non-manifold meshes).
std::uint64_t surplus_face_incidences(const TetTopology& topo);

}  // namespace tet
}  // namespace tessark
