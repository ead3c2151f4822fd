#pragma once
// The cuts of an atlas: the facet-mesh edges where two pieces meet (inner B-rep edges
// excepted), traced into paths between end vertices and into closed loops, with each
// path's two ends pinned to an existing boundary sample or to a new point of the
// atlas on the face's surface.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/tet/surface/atlas/insertion_map.hpp"
#include "geometry-kernel/tet/surface/atlas/pieces.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"

namespace tessark::atlas {

// Whether a facet edge with these facets is a cut: exactly two facets in different
// pieces, and not an edge along an inner B-rep edge.
bool is_cut_edge(const VertexPair& edge, std::span<const std::uint32_t> edge_facets,
                 std::span<const std::uint32_t> piece_of, const absl::flat_hash_set<VertexPair>& inner_facet_edges);

// The cut edges in the order of edge_facets, each vertex's cut neighbours in that
// order, and the vertices of the open facet edges (rim) and of the inner edges.
struct CutGraph {
  std::vector<VertexPair> edges;
  InsertionMap<std::uint32_t, std::vector<std::uint32_t>> adjacency;
  absl::flat_hash_set<std::uint32_t> rim_vertices;
  absl::flat_hash_set<std::uint32_t> inner_vertices;

  // Where a traced cut stops: not two cut neighbours, or on the rim or an inner edge.
  bool ends_at(std::uint32_t v) const;
};

CutGraph cut_graph(const EdgeFacets& edge_facets, std::span<const std::uint32_t> piece_of, const EdgeSets& sets);

// From adjacency entry `position` on, the next vertex where cuts end, with `position`
// moved past it; none when the entries are exhausted.
std::optional<std::uint32_t> next_cut_end(const CutGraph& graph, std::size_t& position);

// The cut walked from a through b over unused edges (marking them used) until it meets
// a cut end, returns to a (a closed loop repeats a at its end) or finds no unused edge.
std::vector<std::uint32_t> trace_cut(std::uint32_t a, std::uint32_t b, const CutGraph& graph,
                                     absl::flat_hash_set<VertexPair>& used);

// Every cut: first from each end vertex (ascending) along each unused neighbour edge,
// then the closed loops left, from each unused cut edge in order.
std::vector<std::vector<std::uint32_t>> trace_cuts(const CutGraph& graph);

// Facet-mesh vertex -> the first B-rep edge of the face (co-edges in order) whose
// polyline passes through it, with the chord length along the polyline up to it.
using VertexOnEdge = absl::flat_hash_map<std::uint32_t, BoundaryRefinement>;
VertexOnEdge vertices_on_edges(const BrepModel& model, std::size_t face, const EdgeSets& sets);

// What pinning cut ends reads and the state it keeps: the samples cut ends were pinned
// to (in first-pinned order), the vertices that became atlas points, and those points.
struct Pinning {
  std::span<const Vec3> samples;
  std::span<const std::vector<std::uint32_t>> edge_sample_lists;
  std::span<const Vec3> positions;
  const CutGraph& graph;
  const VertexOnEdge& vertex_on_edge;
  const Surface& surface;
  // The samples of the face's loops, then of its inner paths, and a grid of their
  // points holding positions in that list.
  std::vector<std::uint32_t> boundary_ids;
  PointGrid3<std::uint32_t> sample_grid;

  InsertionMap<std::uint32_t, std::vector<std::uint32_t>> snapped_to;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> atlas_point_of;
  std::vector<Vec3> points;

  Pinning(std::span<const Vec3> samples, std::span<const std::vector<std::uint32_t>> loops,
          std::span<const std::vector<std::uint32_t>> inner_paths,
          std::span<const std::vector<std::uint32_t>> edge_sample_lists, std::span<const Vec3> positions,
          const CutGraph& graph, const VertexOnEdge& vertex_on_edge, const Surface& surface);
};

// The boundary sample nearest a cut end on the rim or an inner edge: among the samples
// of its B-rep edge when it lies on one, else in the sample grid; none otherwise.
std::optional<std::uint32_t> sample_for_cut_end(const Pinning& pinning, std::uint32_t v);

// The pinned point of cut end v: its boundary sample (v noted under it), else the
// atlas point made for v at the surface point nearest it (once per vertex).
SnapPoint snap_cut_end(Pinning& pinning, std::uint32_t v);

// v's edge position when v lies farther than 1e-6 s(v) from the point of `sample`.
std::optional<BoundaryRefinement> off_sample_entry(const Pinning& pinning, std::uint32_t v, std::uint32_t sample,
                                                   const FaceSize& face_size);

}  // namespace tessark::atlas
