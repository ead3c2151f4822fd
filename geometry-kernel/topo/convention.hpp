#pragma once
// The conventions of the reference tetrahedron, the one place that fixes them for the
// mesher, the solver mesh and both field solvers: local edge order, the two local
// face orders (the topology's and the solver mesh's), a triangle's local edges, edge
// signs, face parities and face permutation codes. Basis functions that carry an
// orientation (the Nedelec edge and face functions) take their signs from here.
#include <array>
#include <cstdint>

#include "geometry-kernel/index.hpp"

namespace tessark {

// Local edges as pairs of local vertices.
inline constexpr std::array<std::array<std::uint8_t, 2>, 6> TET_EDGES{
    {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};

// Local faces: face i lies opposite local vertex i; for a positive tetrahedron the
// right-hand rule on each triple gives the outward normal.
inline constexpr std::array<std::array<std::uint8_t, 3>, 4> TET_FACES{
    {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}}};

// Local edge number of the pair of local vertices (a, b), a != b.
inline constexpr std::array<std::array<std::uint8_t, 4>, 4> LOCAL_EDGE_OF{
    {{0xFF, 0, 1, 2}, {0, 0xFF, 3, 4}, {1, 3, 0xFF, 5}, {2, 4, 5, 0xFF}}};

// The solver mesh's local triangles (`TetMesh::tet_tris`): local triangle j is
// topology face TET_TRI_FACE[j], the face opposite local vertex 3, 1, 2, 0, ...
inline constexpr std::array<std::uint8_t, 4> TET_TRI_FACE{3, 1, 2, 0};
// ... that is the local vertex sets {0,1,2}, {0,2,3}, {0,1,3}, {1,2,3}, ascending.
inline constexpr std::array<std::array<std::uint8_t, 3>, 4> TET_TRIS{
    {{0, 1, 2}, {0, 2, 3}, {0, 1, 3}, {1, 2, 3}}};

// Local edges of a triangle, as pairs of its corners: (0,1), (1,2), (0,2). A mesh
// face lists its edges in this order over its ascending vertices.
inline constexpr std::array<std::array<std::uint8_t, 2>, 3> TRI_EDGES{{{0, 1}, {1, 2}, {0, 2}}};

namespace convention {

// +1 when a local edge whose ends carry the global vertices a, b runs from the lower
// to the higher number (the direction of the global edge), else -1.
constexpr std::int8_t edge_sign(std::uint64_t a, std::uint64_t b) { return a <= b ? 1 : -1; }

// Parity (+1 even, -1 odd) of the permutation that sorts (a, b, c) ascending.
inline std::int8_t face_parity(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  int s = 1;
  if (a > b) s = -s;
  if ((a > b ? a : b) > c) s = -s;
  if (c < (a < b ? a : b)) s = -s;
  return static_cast<std::int8_t>(s);
}

// Permutation code 0..5 of a face whose local corners carry the global vertices
// a, b, c: codes 0-2 are the even permutations, 3-5 the odd ones. Two equal
// vertices are a broken invariant ("a permutation of three distinct vertices").
std::uint8_t perm_code(std::uint32_t a, std::uint32_t b, std::uint32_t c);

}  // namespace convention

namespace detail {
// The two face orders name the same faces: triangle j is the sorted topology face
// TET_TRI_FACE[j], and lies opposite the one local vertex it lacks.
constexpr bool tet_tris_match_faces() {
  for (int j = 0; j < 4; ++j) {
    auto f = TET_FACES[TET_TRI_FACE[j]];
    for (int a = 0; a < 3; ++a)
      for (int b = a + 1; b < 3; ++b)
        if (f[b] < f[a]) {
          auto t = f[a];
          f[a] = f[b];
          f[b] = t;
        }
    if (f != TET_TRIS[j]) return false;
    for (auto v : TET_TRIS[j])
      if (v == TET_TRI_FACE[j]) return false;
  }
  return true;
}
static_assert(tet_tris_match_faces());
}  // namespace detail
}  // namespace tessark
