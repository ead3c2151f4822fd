#pragma once
// The Nedelec order of every tetrahedron (1 or 2) and the orders that follow for
// edges and faces: an entity takes the smallest order of the tetrahedra around it.
#include <cstdint>
#include <vector>

#include "core/core.hpp"

namespace quellon::fd {

struct ElementOrder {
  std::vector<std::uint8_t> per_tet;   // 1 or 2, mesh order
  std::vector<std::uint8_t> per_edge;  // 255 for an edge in no tetrahedron
  std::vector<std::uint8_t> per_face;  // 255 for a face in no tetrahedron
};

namespace order {

inline constexpr std::uint8_t kMinOrder = 1;
inline constexpr std::uint8_t kMaxOrder = 2;

// Every tetrahedron at order p (1 or 2; anything else is an internal error).
ElementOrder uniform(const TetMesh& mesh, std::uint8_t p);

// Orders from one entry per tetrahedron, each 1 or 2 (internal error otherwise).
ElementOrder from_per_tet(const TetMesh& mesh, std::vector<std::uint8_t> per_tet);

}  // namespace order
}  // namespace quellon::fd
