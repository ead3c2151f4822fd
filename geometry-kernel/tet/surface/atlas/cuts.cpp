/*
 * Turns the piece numbers of a face's facets into cuts and settles where their ends lie. cut_graph
 * keeps the edges between two pieces, and trace_cuts splits them into paths, each edge landing in
 * exactly one. snap_cut_end then places a path's end, preferring a boundary sample and otherwise
 * making a point on the surface. Its state lives in Pinning, so a vertex where several cuts end
 * gets the same point each time. The graph and the result of vertices_on_edges must exist before a
 * Pinning and outlive it, since it holds references to them.
 */
#include "geometry-kernel/tet/surface/atlas/cuts.hpp"

#include <algorithm>
#include <compare>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/surface/grid_nearest.hpp"

namespace tessark::atlas {

namespace {

// Squared, because the callers only compare distances and the root would not change their order.
double distance2(const Vec3& a, const Vec3& b) {
  const Vec3 e = vec3::sub(a, b);
  return vec3::dot(e, e);
}

}  // namespace

bool is_cut_edge(const VertexPair& edge, std::span<const std::uint32_t> edge_facets,
                 std::span<const std::uint32_t> piece_of, const absl::flat_hash_set<VertexPair>& inner_facet_edges) {
  // The size test comes first because it guards the two index reads; an edge with one facet, or
  // with three or more, is no cut.
  return edge_facets.size() == 2 && piece_of[edge_facets[0]] != piece_of[edge_facets[1]] &&
         !inner_facet_edges.contains(edge);
}

bool CutGraph::ends_at(std::uint32_t v) const {
  const auto* neighbours = adjacency.find(v);
  // One neighbour means a loose end, three or more a junction. A vertex that no cut touches counts
  // as an end too, and the null test must precede the size.
  return neighbours == nullptr || neighbours->size() != 2 || rim_vertices.contains(v) || inner_vertices.contains(v);
}

CutGraph cut_graph(const EdgeFacets& edge_facets, std::span<const std::uint32_t> piece_of, const EdgeSets& sets) {
  CutGraph graph;
  for (const OpenFacetEdge& e : sets.open_facet_edges) graph.rim_vertices.insert(e.edge.begin(), e.edge.end());
  for (const VertexPair& e : sets.inner_facet_edges) graph.inner_vertices.insert(e.begin(), e.end());
  edge_facets.for_each([&](const VertexPair& e, std::span<const std::uint32_t> facets) {
    if (!is_cut_edge(e, facets, piece_of, sets.inner_facet_edges)) return;
    graph.edges.push_back(e);
    graph.adjacency[e[0]].push_back(e[1]);
    graph.adjacency[e[1]].push_back(e[0]);
  });
  return graph;
}

std::optional<std::uint32_t> next_cut_end(const CutGraph& graph, std::size_t& position) {
  while (position < graph.adjacency.size()) {
    // The keys are the vertices of cut edges only, so trace_cuts can look up a returned vertex
    // without a null test.
    const std::uint32_t v = graph.adjacency.key(position++);
    if (graph.ends_at(v)) return v;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> trace_cut(std::uint32_t a, std::uint32_t b, const CutGraph& graph,
                                     absl::flat_hash_set<VertexPair>& used) {
  std::vector<std::uint32_t> path{a};
  std::uint32_t previous = a, current = b;
  for (;;) {
    used.insert(vertex_pair(previous, current));
    path.push_back(current);
    // The test on a is what stops a closed loop, whose vertices all have two neighbours: entered
    // as 1, 2, the loop over 1, 2 and 3 gives 1, 2, 3, 1.
    if (current == a || graph.ends_at(current)) return path;
    // ends_at was false, so current has an entry with exactly two neighbours, and at most one of
    // them is left to walk to.
    const auto& neighbours = *graph.adjacency.find(current);
    const auto next = std::find_if(neighbours.begin(), neighbours.end(), [&](std::uint32_t w) {
      return w != previous && !used.contains(vertex_pair(current, w));
    });
    if (next == neighbours.end()) return path;
    previous = current;
    current = *next;
  }
}

std::vector<std::vector<std::uint32_t>> trace_cuts(const CutGraph& graph) {
  std::vector<std::uint32_t> ends;
  std::size_t position = 0;
  while (const auto v = next_cut_end(graph, position)) ends.push_back(*v);
  // Sorting ties the order and direction of the paths to the vertex ids instead of the order in
  // which the graph met them.
  std::sort(ends.begin(), ends.end());
  absl::flat_hash_set<VertexPair> used;
  std::vector<std::vector<std::uint32_t>> paths;
  // A path between two ends is walked from the lower one, and its edges are used up when the
  // higher one's turn comes. Cut edges 1-5, 2-5 and 3-5 give the paths 1 5, 2 5 and 3 5; vertex 5
  // then adds none.
  for (std::uint32_t u : ends)
    for (std::uint32_t w : *graph.adjacency.find(u))
      if (!used.contains(vertex_pair(u, w))) paths.push_back(trace_cut(u, w, graph, used));
  // Walks from the ends cover everything up to the next end, so an edge still unused lies on a
  // loop without ends. The loop starts at the first vertex of its earliest edge.
  for (const VertexPair& e : graph.edges)
    if (!used.contains(e)) paths.push_back(trace_cut(e[0], e[1], graph, used));
  return paths;
}

VertexOnEdge vertices_on_edges(const BrepModel& model, std::size_t face, const EdgeSets& sets) {
  VertexOnEdge on_edge;
  for (const BrepCoedge& use : model.coedges) {
    if (use.face != face) continue;
    QUELLON_ASSERT(use.edge < model.edges.size(), "atlas: co-edge of an edge beyond the edge list");
    const auto& polyline = model.edges[use.edge].points;
    // Measured in the polyline's own direction, whichever way the co-edge runs, and restarted for
    // each co-edge.
    double along = 0.0;
    for (std::size_t i = 0; i < polyline.size(); ++i) {
      if (i > 0) along += vec3::norm(vec3::sub(polyline[i], polyline[i - 1]));
      const auto v = sets.vertex_at.find(position_bits(polyline[i]));
      // Points match by exact coordinate bits, without a tolerance. The first entry stays: a
      // vertex shared by two edges keeps the earlier co-edge's edge, and the closing point of a
      // closed polyline keeps length 0.
      if (v != sets.vertex_at.end()) on_edge.try_emplace(v->second, BoundaryRefinement{use.edge, along});
    }
  }
  return on_edge;
}

Pinning::Pinning(std::span<const Vec3> samples_, std::span<const std::vector<std::uint32_t>> loops,
                 std::span<const std::vector<std::uint32_t>> inner_paths,
                 std::span<const std::vector<std::uint32_t>> edge_sample_lists_, std::span<const Vec3> positions_,
                 const CutGraph& graph_, const VertexOnEdge& vertex_on_edge_, const Surface& surface_)
    : samples(samples_),
      edge_sample_lists(edge_sample_lists_),
      positions(positions_),
      graph(graph_),
      vertex_on_edge(vertex_on_edge_),
      surface(surface_) {
  for (const auto& loop : loops) boundary_ids.insert(boundary_ids.end(), loop.begin(), loop.end());
  for (const auto& path : inner_paths) boundary_ids.insert(boundary_ids.end(), path.begin(), path.end());
  std::vector<Vec3> points_of;
  points_of.reserve(boundary_ids.size());
  // Points are added in the order of boundary_ids, so an index from the grid is a position in that
  // list and has to be mapped back to a sample id.
  for (std::uint32_t s : boundary_ids) {
    QUELLON_ASSERT(s < samples.size(), "atlas: boundary sample beyond the sample list");
    points_of.push_back(samples[s]);
  }
  sample_grid = PointGrid3<std::uint32_t>::from_points(points_of);
}

std::optional<std::uint32_t> sample_for_cut_end(const Pinning& pinning, std::uint32_t v) {
  // An end inside the face, such as a junction of three pieces, has no boundary sample to go to.
  if (!pinning.graph.rim_vertices.contains(v) && !pinning.graph.inner_vertices.contains(v)) return std::nullopt;
  const Vec3& p = pinning.positions[v];
  if (const auto on_edge = pinning.vertex_on_edge.find(v); on_edge != pinning.vertex_on_edge.end()) {
    const std::uint32_t e = on_edge->second.edge;
    QUELLON_ASSERT(e < pinning.edge_sample_lists.size(), "atlas: edge beyond the edge sample lists");
    std::optional<std::uint32_t> best;
    double best_d2 = 0.0;
    // Only this edge's samples compete, so a nearer sample of a neighbouring edge cannot draw the
    // end away. An empty list yields none.
    for (std::uint32_t s : pinning.edge_sample_lists[e]) {
      QUELLON_ASSERT(s < pinning.samples.size(), "atlas: edge sample beyond the sample list");
      const double d2 = distance2(pinning.samples[s], p);
      // strong_order is a total order on doubles, NaN included, and the strict comparison keeps
      // the earlier sample on a tie.
      if (!best || std::strong_order(d2, best_d2) < 0) {
        best = s;
        best_d2 = d2;
      }
    }
    return best;
  }
  const auto found = nearest_in_shells(pinning.sample_grid, p, 1, [&](std::uint32_t i) {
    return distance2(pinning.samples[pinning.boundary_ids[i]], p);
  });
  if (!found) return std::nullopt;
  return pinning.boundary_ids[*found];
}

SnapPoint snap_cut_end(Pinning& pinning, std::uint32_t v) {
  if (const auto sample = sample_for_cut_end(pinning, v)) {
    auto& ends = pinning.snapped_to[*sample];
    // Several cuts may end at v, which is still listed once under its sample.
    if (std::find(ends.begin(), ends.end(), v) == ends.end()) ends.push_back(v);
    return {0, *sample, pinning.samples[*sample]};
  }
  // The index is taken before the point is appended, so it names the slot that the next line
  // fills; a vertex seen before reuses its slot.
  const auto [it, fresh] = pinning.atlas_point_of.try_emplace(v, static_cast<std::uint32_t>(pinning.points.size()));
  if (fresh) pinning.points.push_back(pinning.surface.closest_point(pinning.positions[v]).point);
  return {1, it->second, pinning.points[it->second]};
}

std::optional<BoundaryRefinement> off_sample_entry(const Pinning& pinning, std::uint32_t v, std::uint32_t sample,
                                                   const FaceSize& face_size) {
  const auto on_edge = pinning.vertex_on_edge.find(v);
  if (on_edge == pinning.vertex_on_edge.end()) return std::nullopt;
  const Vec3& p = pinning.positions[v];
  // The same limit as in examine_crossings, and strict: at size 2, a distance of exactly 2e-6
  // still counts as on the sample.
  if (vec3::norm(vec3::sub(p, pinning.samples[sample])) > 1e-6 * face_size(p)) return on_edge->second;
  return std::nullopt;
}

}  // namespace tessark::atlas
