#pragma once
// Conventions of the reference tetrahedron shared by the mesher and both field
// solvers: local edge and face order, face parities and face permutation codes.
#include <array>
#include <cstdint>

namespace tessark {

// "No index" in the kernel's 32-bit topology tables.
inline constexpr std::uint32_t NONE_U32 = 0xFFFFFFFFu;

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

namespace convention {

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
}  // namespace tessark
