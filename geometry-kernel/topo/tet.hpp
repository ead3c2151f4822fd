#pragma once
// Derived connectivity of a tetrahedral mesh: unique edges and faces numbered in
// order of first appearance, per-tetrahedron tables with orientation codes, the
// edges and tetrahedra of every face, and vertex-to-edge/tetrahedron rows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/index.hpp"
#include "geometry-kernel/topo/csr.hpp"
#include "geometry-kernel/topo/triangle_lookup.hpp"

namespace tessark {

// Edge and face numbers, their tables and the tetrahedra beside each face. The
// kernel's tables are 32-bit (`TetTopology`, NONE marks an empty slot); the
// solver mesh takes the 64-bit variant, in which the orientation codes and the vertex
// rows stay empty and an empty slot holds all ones.
template <class Index>
struct BasicTetTopology {
  std::vector<std::array<std::uint32_t, 4>> tets;
  std::vector<std::array<Index, 2>> edges;  // (low, high)
  std::vector<std::array<Index, 3>> faces;  // ascending vertices
  std::vector<std::array<Index, 6>> tet_edges;
  std::vector<std::array<std::int8_t, 6>> tet_edge_signs;
  std::vector<std::array<Index, 4>> tet_faces;  // TET_FACES order
  std::vector<std::array<std::int8_t, 4>> tet_face_signs;
  std::vector<std::array<std::uint8_t, 4>> tet_face_perms;
  std::vector<std::array<Index, 3>> face_edges;  // (s0,s1), (s1,s2), (s0,s2)
  std::vector<std::array<Index, 2>> face_tets;   // first two tetrahedra
  Csr vertex_edges;
  Csr vertex_tets;
  std::size_t n_nodes = 0;
};

using TetTopology = BasicTetTopology<Index>;

// What a topology build yields besides its tables, at no extra pass: the lookup from a
// face's ascending vertices to its number, and the count `surplus_face_incidences`
// returns.
struct TopologyExtras {
  TriangleLookup face_lookup;
  std::uint64_t surplus_incidences = 0;
};

namespace tet {

// The topology of `tets` over `n_nodes` vertices. Runs on the shared pool; the result
// does not depend on the thread count. A tetrahedron naming a vertex twice or a vertex
// at or beyond n_nodes is an internal error. Fills `extras` when given.
TetTopology build_topology(std::size_t n_nodes, std::span<const std::array<std::uint64_t, 4>> tets,
                           TopologyExtras* extras = nullptr);

// The same numbering with 64-bit tables, for the solver mesh: no narrowed `tets`, no
// orientation codes, no vertex rows.
BasicTetTopology<std::uint64_t> build_wide_topology(std::size_t n_nodes,
                                                    std::span<const std::array<std::uint64_t, 4>> tets,
                                                    TopologyExtras* extras = nullptr);

// Number of face-tetrahedron incidences beyond two per face, counted with 8-bit
// saturating counters per face (non-manifold meshes).
template <class Index>
std::uint64_t surplus_face_incidences(const BasicTetTopology<Index>& topo);

}  // namespace tet
}  // namespace tessark
