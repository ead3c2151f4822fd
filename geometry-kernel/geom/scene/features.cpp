/*
 * Ties what the objects were drawn with to the vertices and edges that the complex ended up with.
 * The edge pass builds a neighbour table from the triangles, finds the vertices at a segment's two
 * ends through a spatial hash, and walks from one to the other along triangle edges. The corner
 * pass looks up the nearest vertex for each object point in a hash of its own. Both passes
 * consider only vertices that some triangle uses, and both sort their result and drop repeats, so
 * the vertices and triangles must be in place beforehand.
 */
#include "geometry-kernel/geom/scene/features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/geom/scene/vertex_hash.hpp"

namespace tessark::scene {

namespace {

// Floor for the hash's cell size in the edge pass, so that an eps of 0 still gives a positive
// cell.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// For each vertex, the vertices sharing a triangle edge with it, ascending without
// repeats, as offsets into one list (a vertex of no triangle has an empty range).
struct Adjacency {
  // The neighbours of v sit at first[v] up to, not including, first[v + 1]; the extra entry spares
  // the last vertex a special case.
  std::vector<std::size_t> first;  // vertex count + 1 entries
  std::vector<std::uint32_t> neighbours;

  std::span<const std::uint32_t> of(std::uint32_t v) const {
    return std::span(neighbours).subspan(first[v], first[v + 1] - first[v]);
  }
  bool used(std::uint32_t v) const { return first[v + 1] > first[v]; }
};

// Enters every triangle edge in both directions, so that sorting the pairs groups them by vertex
// with the neighbours ascending. An edge shared by two triangles comes up twice and is reduced to
// one.
Adjacency adjacency(const Plc& plc) {
  std::vector<PlcEdge> directed;
  directed.reserve(6 * plc.triangles.size());
  for (const PlcTriangle& t : plc.triangles)
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = t[k], b = t[(k + 1) % 3];
      QUELLON_ASSERT(a < plc.vertices.size() && b < plc.vertices.size(), "index out of bounds");
      directed.push_back({a, b});
      directed.push_back({b, a});
    }
  std::sort(directed.begin(), directed.end());
  directed.erase(std::unique(directed.begin(), directed.end()), directed.end());
  Adjacency adj;
  adj.first.assign(plc.vertices.size() + 1, 0);
  adj.neighbours.reserve(directed.size());
  for (const PlcEdge& e : directed) {
    // Counts go one slot up, so that the running sum below turns them into start offsets: counts
    // 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5, which leaves vertex 1 an empty
    // range.
    ++adj.first[e[0] + 1];
    adj.neighbours.push_back(e[1]);
  }
  for (std::size_t v = 0; v < plc.vertices.size(); ++v) adj.first[v + 1] += adj.first[v];
  return adj;
}

// The chain of complex edges from i to j along the segment p → q, each step to the
// neighbour nearest ahead within tol of the line; empty when the walk gets stuck.
std::vector<PlcEdge> trace_segment(const Plc& plc, const Adjacency& adj, std::uint32_t i, std::uint32_t j,
                                   const Vec3& p, const Vec3& d, double l2, double tol) {
  std::vector<PlcEdge> chain;
  std::uint32_t current = i;
  double t_current = 0;
  while (current != j) {
    std::uint32_t best = 0;
    double t_best = std::numeric_limits<double>::infinity();
    bool found = false;
    for (std::uint32_t n : adj.of(current)) {
      const Vec3 w = vec3::sub(plc.vertices[n], p);
      const double t = vec3::dot(w, d) / l2;
      // Progress must grow strictly, so no vertex is visited twice and the walk ends. The slack
      // above 1 absorbs rounding at the far end, and the negated test also rejects NaN.
      if (!(t <= 1.000000001 && t > t_current)) continue;
      const Vec3 off = vec3::sub(w, vec3::scale(d, t));
      if (!(std::sqrt(vec3::dot(off, off)) <= tol)) continue;
      // The smallest step ahead wins, so a long edge does not jump over a vertex that lies on the
      // segment.
      if (!found || t < t_best) {
        best = n;
        t_best = t;
        found = true;
      }
    }
    // A partial chain is dropped whole: the segment then adds no edges at all.
    if (!found) return {};
    chain.push_back({std::min(current, best), std::max(current, best)});
    current = best;
    t_current = t_best;
  }
  return chain;
}

void attach_feature_edges(Plc& plc, double eps, const Scene& scene) {
  const Adjacency adj = adjacency(plc);
  VertexHash hash(std::max(eps, kSmallestNormal));
  // A vertex without triangles has no neighbours, so a walk starting there would be stuck at once.
  for (std::size_t v = 0; v < plc.vertices.size(); ++v)
    if (adj.used(static_cast<std::uint32_t>(v))) hash.insert(static_cast<std::uint32_t>(v), plc.vertices[v]);
  std::vector<PlcEdge> edges;
  for_each_object(scene, [&](const FacetedSolid& object, const ObjectRef&) {
    quellon::cancel::check();
    for (const FeatureSegment& s : object.feature_segments) {
      const std::optional<std::uint32_t> i = find_vertex(hash, plc.vertices, s.a, eps);
      const std::optional<std::uint32_t> j = find_vertex(hash, plc.vertices, s.b, eps);
      if (!i || !j || *i == *j) continue;
      const Vec3 d = vec3::sub(s.b, s.a);
      const double l2 = vec3::dot(d, d);
      // The walk divides by l2, so a segment of zero length must not reach it.
      if (!(l2 > 0)) continue;
      // The allowance grows with the segment: at length 1000 it is 1e-6 plus eps.
      const std::vector<PlcEdge> chain = trace_segment(plc, adj, *i, *j, s.a, d, l2, std::sqrt(l2) * 1e-9 + eps);
      edges.insert(edges.end(), chain.begin(), chain.end());
    }
  });
  // Objects that share a segment yield the same edges; with the smaller vertex first these are
  // equal pairs, which sorting brings together.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  plc.feature_edges = std::move(edges);
}

// Per point, the used vertex nearest to it within eps (the first met on a tie).
void attach_corners(Plc& plc, double eps, const Scene& scene) {
  std::vector<bool> used(plc.vertices.size(), false);
  for (const PlcTriangle& t : plc.triangles)
    for (std::uint32_t v : t) {
      QUELLON_ASSERT(v < plc.vertices.size(), "index out of bounds");
      used[v] = true;
    }
  VertexHash hash(4 * std::max(eps, 1e-300));
  for (std::size_t v = 0; v < plc.vertices.size(); ++v)
    if (used[v]) hash.insert(static_cast<std::uint32_t>(v), plc.vertices[v]);
  std::vector<std::uint32_t> corners;
  for_each_object(scene, [&](const FacetedSolid& object, const ObjectRef&) {
    quellon::cancel::check();
    for (const Vec3& p : object.points) {
      std::optional<std::uint32_t> best;
      double best_distance = eps;
      hash.find_first(p, [&](std::uint32_t v) {
        const Vec3 d = vec3::sub(plc.vertices[v], p);
        const double distance = std::sqrt(vec3::dot(d, d));
        // Starting from eps, the first candidate may lie exactly at eps, while a later one has to
        // be strictly nearer.
        if (distance <= best_distance && (!best || distance < best_distance)) {
          best = v;
          best_distance = distance;
        }
        // Returning false keeps the search going, since the nearest vertex need not be the first
        // one met.
        return false;
      });
      if (best) corners.push_back(*best);
    }
  });
  std::sort(corners.begin(), corners.end());
  corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
  plc.corners = std::move(corners);
}

}  // namespace

void attach_features(Plc& plc, double eps, const Scene& scene) {
  attach_feature_edges(plc, eps, scene);
  attach_corners(plc, eps, scene);
  // The other two lists are assigned whole, but this one is appended to, so it has to start empty.
  plc.edge_curves.clear();
  for_each_object(scene, [&](const FacetedSolid& object, const ObjectRef&) {
    plc.edge_curves.insert(plc.edge_curves.end(), object.edge_curves.begin(), object.edge_curves.end());
  });
}

}  // namespace tessark::scene
