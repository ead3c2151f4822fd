#pragma once
// The solver mesh of both field solvers: nodes, tetrahedra, unique edges and
// triangles with the per-tetrahedron and per-triangle tables that point into them,
// edge lengths, a triangle lookup and the face and volume tag groups.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/index.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon {

// Mesh tag -> triangle or tetrahedron numbers.
using TagMap = absl::flat_hash_map<std::int32_t, std::vector<Index>>;

struct TetMesh {
  std::vector<std::array<double, 3>> nodes;
  std::vector<std::array<Index, 2>> edges;  // (low, high), first-appearance order
  std::vector<std::array<Index, 3>> tris;   // ascending vertices, first-appearance order
  std::vector<std::array<Index, 4>> tets;
  std::vector<std::array<Index, 6>> tet_edges;  // local edges (0,1) (0,2) (0,3) (1,2) (1,3) (2,3)
  // Local triangle j is the face on the local vertices tessark::TET_TRIS[j].
  std::vector<std::array<Index, 4>> tet_tris;
  std::vector<std::array<Index, 3>> tri_edges;  // (s0,s1), (s1,s2), (s0,s2)
  std::vector<std::array<Index, 2>> tri_tets;   // lower tetrahedron first; NONE if empty
  std::vector<double> edge_lengths;
  tessark::TriangleLookup tri_index;  // ascending triple -> triangle number
  TagMap face_tags;
  TagMap volume_tags;
  double length_scale = 1.0;

  // Derives every table from the nodes and tetrahedra (taken over). Writes one warning
  // to standard error when more than two tetrahedra share a triangle.
  static TetMesh build(std::vector<std::array<double, 3>> nodes,
                       std::vector<std::array<Index, 4>> tets);

  // Unit normal of triangle `tri`, pointing into the tetrahedron beside it; none for a
  // degenerate triangle or one without a tetrahedron.
  std::optional<std::array<double, 3>> boundary_normal(Index tri) const;

  // 1 for every node on a triangle listed under one of `tags` in face_tags, else 0.
  std::vector<std::uint8_t> node_mask_of_tags(std::span<const std::int32_t> tags) const;

  // The largest extent of the nodes' bounding box along x, y or z, in metres (0 for no
  // nodes): the model's size in messages and scale checks.
  double largest_extent_m() const;
};

}  // namespace quellon
