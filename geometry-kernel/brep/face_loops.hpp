#pragma once
// Fifth and sixth stages of B-rep recovery: each face's edges linked into loops (the
// longest first) with one co-edge per use, each face's final surface, the co-edges of
// internal edges (in no loop), and the faces around every vertex.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "geometry-kernel/brep/boundary_chains.hpp"
#include "geometry-kernel/brep/chain_edges.hpp"
#include "geometry-kernel/brep/model.hpp"

namespace tessark::build {

// A loop as walked: (edge, forward) per step.
using WalkedLoop = std::vector<std::pair<std::uint32_t, bool>>;

// The loops of a face from its edges (`face_edges`, in edge order): each walk starts at
// the next unused edge's start and follows, at every vertex, the first unused edge
// there, until none is left; it does not check that it closes. Longest loop first
// (order_loops).
std::vector<WalkedLoop> walk_loops(std::span<const std::uint32_t> face_edges, std::span<const BrepEdge> edges);

// The face's final surface: its own plane where its facets keep to it within tol, the
// carrier's surface for curved carriers, else a discrete surface of its own triangles
// (a Plane face that strays writes the DEBUG record "face {f} leaves its plane, carried
// by its facets" under "brep.plane"). Facet-less faces take their frame from their
// first loop.
Surface final_surface(std::uint32_t f, const BrepFace& face, std::span<const WalkedLoop> loops,
                      std::span<const BrepEdge> edges, const Plc& plc, double tol);

// Loops, co-edges and surfaces of every face, in face order: each face's `loops` and
// `surface` (= its index) are set, each edge's `coedges` filled.
struct LoopsAndSurfaces {
  std::vector<BrepCoedge> coedges;
  std::vector<Surface> surfaces;
};
LoopsAndSurfaces face_loops(const Plc& plc, std::vector<BrepFace>& faces, ChainEdges& chains, double tol);

// A co-edge (forward, in no loop) for every face an internal edge lies in that it has
// none for yet: its faces and those of the interior sides along its chain.
void internal_coedges(std::vector<BrepCoedge>& coedges, ChainEdges& chains, const BoundaryNetwork& network);

// Every vertex's faces: the faces of the triangles it is a corner of, in triangle order.
void vertex_faces(ChainEdges& chains, const Plc& plc, std::span<const std::uint32_t> triangle_face);

}  // namespace tessark::build
