#pragma once
// The mesh edges where the field is singular: a conductor's edge that juts into the
// field (the field's sector around it wider than 243 degrees: the corners of a post,
// the rim of a sheet), and an edge where materials meet in a corner (a medium that
// takes a sector other than half of what the walls around the edge leave: the corners
// of a dielectric post; a flat interface, also one that meets a wall square, is none).
// A curved conductor or interface meshed with facets of 60 degrees or less is smooth
// here. The field near such edges varies as a fractional power of the distance, which
// small elements of order 1 follow worst.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/core.hpp"

namespace quellon::fd {

struct SingularEdges {
  std::size_t conductor_edges = 0;
  std::size_t material_edges = 0;
  std::vector<std::uint8_t> node_mask;  // 1 for every node on such an edge
};

// `conductor_faces` marks the mesh faces of conductors (one entry per face; perfect or
// surface-impedance walls, outer or inside the mesh); `medium` names the material of
// every tetrahedron (equal numbers, equal media). Outer faces bound the field too.
SingularEdges singular_edges(const TetMesh& mesh, std::span<const std::uint8_t> conductor_faces,
                             std::span<const std::uint32_t> medium);

}  // namespace quellon::fd
