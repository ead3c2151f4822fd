#pragma once
// Fourth stage of B-rep recovery: every boundary chain becomes an edge with its curve,
// and the chain ends become vertices, numbered in order of first use.
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/brep/boundary_chains.hpp"
#include "geometry-kernel/brep/model.hpp"

namespace tessark::build {

// The edges (co-edge lists still empty) and their vertices (face lists still empty),
// with per edge the faces its first side bounds (ascending) and whether that side is
// internal, and per complex vertex its B-rep vertex (NONE where there is none).
struct ChainEdges {
  std::vector<BrepVertex> vertices;
  std::vector<BrepEdge> edges;
  std::vector<std::vector<std::uint32_t>> edge_faces;
  std::vector<std::uint8_t> internal;
  // Per edge the faces of edge_faces its first side runs inside of (it bounds the
  // others): such a face keeps the edge in no loop.
  std::vector<std::vector<std::uint32_t>> lying_in;
  std::vector<std::uint32_t> vertex_of;
};

// The B-rep vertex of complex vertex v, appended on first use.
std::uint32_t vertex_for_point(std::uint32_t v, std::vector<std::uint32_t>& vertex_of,
                               std::vector<BrepVertex>& vertices, const Plc& plc);

// One edge per chain, in chain order. A chain of fewer than two vertices is an internal
// error.
ChainEdges chain_edges(const Plc& plc, std::span<const BrepFace> faces, const BoundaryNetwork& network, double tol);

}  // namespace tessark::build
