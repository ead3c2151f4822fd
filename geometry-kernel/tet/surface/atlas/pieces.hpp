#pragma once
// The pieces of an atlas: a curved face's facets split into edge-connected pieces that
// each project onto one plane across the piece's direction without folding over. Pieces
// grow breadth-first from seed facets within 50 degrees of the seed's normal; small
// pieces and the pieces around short boundary loops are then merged into neighbours
// within 60 degrees where the projection stays free of overlaps, and the survivors are
// numbered 0, 1, 2, ... The stage ends with the facet-edge sets the cuts are traced on.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/tet/surface/atlas/edge_facets.hpp"
#include "geometry-kernel/tet/surface/atlas/records.hpp"
#include "geometry-kernel/tet/surface/chart_queries.hpp"

namespace tessark::atlas {

// The face's facets in the order of its facet list (a facet's local index is its
// position there): complex vertex ids, corners in vertex order, and unit normals
// turned to the face's side ((0, 0, 1) for a degenerate facet).
struct FaceFacets {
  std::vector<std::array<std::uint32_t, 3>> vertices;
  std::vector<Triangle3> corners;
  std::vector<Vec3> normals;
  // The mean length of the facets' first edges (corner 0 to 1), at least 1e-300: the
  // cell size of every projection of the face.
  double mean_edge = 1e-300;
};

// The facets of face `face`; empty lists when the face has none. A face or vertex
// index out of range is an internal error.
FaceFacets read_facets(const Plc& plc, const BrepModel& model, std::size_t face);

// Each facet edge with the local facets that have it, in facet order; a facet adds its
// edges (v0, v1), (v1, v2), (v2, v0). Iterates in the order edges were first met.
EdgeFacets edge_facets_of(const FaceFacets& facets);

inline constexpr std::uint32_t kUnassigned = 0xFFFFFFFFu;

// The piece of every facet, the direction (seed normal) of every piece, and each
// piece's facets (empty once merged away).
struct Pieces {
  std::vector<std::uint32_t> piece_of;
  std::vector<Vec3> directions;
  std::vector<std::vector<std::uint32_t>> members;
};

// Pieces grown from seeds taken in local order: breadth first over shared edges
// (edges in facet order, facets in list order), taking an unassigned facet whose
// normal lies within 50 degrees of the seed's (cos >= 0.6427876096865394) and whose
// projection overlaps nothing the piece holds.
Pieces grow_pieces(const FaceFacets& facets, const EdgeFacets& edge_facets);

// Merges every small piece (twice its area over its outline length below half the
// face size at its centre) into the first neighbour, by shared outline length
// descending (lower index on ties), whose direction lies within 60 degrees of all its
// normals and whose projection takes it without overlaps. Pieces go in ascending
// order of their area before any merge. A target's projection is built once and grows
// with each merge, so a large piece among many slivers costs no more than its size.
void merge_small_pieces(Pieces& pieces, const FaceFacets& facets, const EdgeFacets& edge_facets,
                        const FaceSize& face_size);

// For every boundary loop shorter than four face sizes: the pieces with an open facet
// edge and a corner near the loop merge into the one with the most facets (higher index
// on ties) when all their normals lie within 60 degrees of its direction and its
// projection takes them without overlaps.
void merge_short_loops(Pieces& pieces, const FaceFacets& facets, const EdgeFacets& edge_facets,
                       std::span<const Vec3> samples, std::span<const std::vector<std::uint32_t>> loops,
                       const FaceSize& face_size);

// Numbers the pieces that kept facets 0, 1, 2, ... in their order and drops `members`.
void renumber(Pieces& pieces);

// The exact bits of a position, the key of `vertex_at`.
using PositionBits = std::array<std::uint64_t, 3>;
PositionBits position_bits(const Vec3& p);

// An edge of exactly one facet.
struct OpenFacetEdge {
  VertexPair edge{};
  std::uint32_t facet = 0;
};

// The facet-edge sets the cuts and outlines read.
struct EdgeSets {
  // The edges of one facet, in the order of edge_facets.
  std::vector<OpenFacetEdge> open_facet_edges;
  // Corner position -> vertex id (the last facet corner with those bits).
  absl::flat_hash_map<PositionBits, std::uint32_t> vertex_at;
  // Facet edges along the polylines of the face's inner edges (edges the face uses
  // outside its loops).
  absl::flat_hash_set<VertexPair> inner_facet_edges;
  // Per inner B-rep edge, its facet edges in polyline order.
  absl::flat_hash_map<std::uint32_t, std::vector<VertexPair>> facet_edges_by_edge;
};

EdgeSets edge_sets(const FaceFacets& facets, const EdgeFacets& edge_facets, const BrepModel& model,
                   std::size_t face);

}  // namespace tessark::atlas
