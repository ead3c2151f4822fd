#pragma once
// Third stage of B-rep recovery: the triangle sides that bound faces (and the internal
// edges: non-manifold sides inside a face and feature edges running inside one), the
// vertices where a boundary curve must end, and the boundary network cut into chains,
// one per future edge.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/brep/face_groups.hpp"

namespace tessark::build {

// Boundary vertex → its neighbours along boundary sides, one entry per side, filled from
// the boundary sides in ascending (a, b) order so no hash order reaches a walk.
using BoundaryAdjacency = std::map<std::uint32_t, std::vector<std::uint32_t>>;

struct BoundaryNetwork {
  // (a, b), a < b → the faces the side bounds, ascending, no repeats.
  VertexPairMap boundary;
  // (a, b) → the faces for which the side is interior (used twice or more).
  VertexPairMap interior;
  // The internal edges.
  VertexPairSet internal;
  BoundaryAdjacency adjacency;
  // face_surface of every face after absorption.
  std::vector<std::optional<Surface>> surfaces;
  // Each a list of complex vertices; a closed chain ends at its start.
  std::vector<std::vector<std::uint32_t>> chains;
};

// Whether a boundary curve must end at v: a degree other than 2, different faces on its
// two sides, a listed complex corner, or (where a face lacks a surface to carry the
// curve) a turn of more than about 45°.
bool is_corner(std::uint32_t v, const BoundaryNetwork& network, const Plc& plc);

// The chain from s through n, marking sides visited, up to the next corner or back at s.
std::vector<std::uint32_t> walk_chain(std::uint32_t s, std::uint32_t n, const BoundaryNetwork& network,
                                      VertexPairSet& visited, const Plc& plc);

BoundaryNetwork boundary_chains(const Plc& plc, const VertexPairMap& sides, const FaceGroups& groups, double tol);

}  // namespace tessark::build
