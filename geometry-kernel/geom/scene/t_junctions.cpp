#include "geometry-kernel/geom/scene/t_junctions.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/geom/scene/vertex_hash.hpp"

namespace tessark::scene {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Samples registering one edge in the grid. A longer edge goes to a coarser level, so
// that micrometre features beside metre-long edges do not make millions of samples.
constexpr double kMaxEdgeSamples = 64;

std::uint32_t index_u32(std::size_t i) {
  QUELLON_ASSERT(i <= std::numeric_limits<std::uint32_t>::max(), "complex indices fit in 32 bits");
  return static_cast<std::uint32_t>(i);
}

const Vec3& at(std::span<const Vec3> vertices, std::uint32_t v) {
  QUELLON_ASSERT(v < vertices.size(), "index out of bounds");
  return vertices[v];
}

PlcEdge edge_of(std::uint32_t a, std::uint32_t b) { return a < b ? PlcEdge{a, b} : PlcEdge{b, a}; }

// The distinct undirected edges of the triangles, ascending.
std::vector<PlcEdge> sorted_edges(const std::vector<PlcTriangle>& triangles) {
  std::vector<PlcEdge> edges;
  edges.reserve(3 * triangles.size());
  for (const PlcTriangle& t : triangles)
    for (int k = 0; k < 3; ++k) edges.push_back(edge_of(t[k], t[(k + 1) % 3]));
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  return edges;
}

double length(std::span<const Vec3> vertices, const PlcEdge& e) {
  const Vec3 d = vec3::sub(at(vertices, e[1]), at(vertices, e[0]));
  return std::sqrt(vec3::dot(d, d));
}

// The median edge length, 1 without edges or when it is not positive.
double median_length(std::span<const Vec3> vertices, const std::vector<PlcEdge>& edges) {
  if (edges.empty()) return 1;
  std::vector<double> lengths;
  lengths.reserve(edges.size());
  for (const PlcEdge& e : edges) lengths.push_back(length(vertices, e));
  auto mid = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2);
  std::nth_element(lengths.begin(), mid, lengths.end());
  return *mid > 0 ? *mid : 1;
}

// Edges registered at samples along them, no further apart than half a cell. Level k
// has cells of size h·2^k and takes the edges that need at most kMaxEdgeSamples samples
// there; a vertex looks at the 27 cells around it on every level. Any vertex within
// eps of an edge is then met (the cells are wider than 4·eps), so the answer does not
// depend on the grid.
class EdgeGrid {
 public:
  EdgeGrid(std::span<const Vec3> vertices, const std::vector<PlcEdge>& edges, double h) : h_(h) {
    for (std::size_t k = 0; k < edges.size(); ++k) {
      const Vec3& a = at(vertices, edges[k][0]);
      const Vec3& b = at(vertices, edges[k][1]);
      const double len = length(vertices, edges[k]);
      std::size_t level = 0;
      double cell = h_;
      while (std::ceil(2 * len / cell) > kMaxEdgeSamples && std::isfinite(cell)) {
        ++level;
        cell *= 2;
      }
      while (levels_.size() <= level) levels_.emplace_back(h_ * std::ldexp(1.0, static_cast<int>(levels_.size())));
      const auto samples = static_cast<std::size_t>(std::max(1.0, std::ceil(2 * len / cell)));
      const Vec3 d = vec3::sub(b, a);
      for (std::size_t i = 0; i <= samples; ++i)
        levels_[level].insert_once(index_u32(k), vec3::add(a, vec3::scale(d, static_cast<double>(i) / samples)));
    }
  }

  // Calls visit(edge index) for the edges registered around p, on every level.
  template <class Visit>
  void for_each_near(const Vec3& p, Visit&& visit) const {
    for (const VertexHash& level : levels_)
      level.find_first(p, [&](std::uint32_t k) {
        visit(k);
        return false;
      });
  }

 private:
  double h_;
  std::vector<VertexHash> levels_;
};

// The parameter of p along a → a + d, |d|² = l2.
double parameter(const Vec3& p, const Vec3& a, const Vec3& d, double l2) { return vec3::dot(vec3::sub(p, a), d) / l2; }

// Whether u lies inside the edge a → b: within eps of its line, its projection more
// than eps inside both ends.
bool inside(const Vec3& u, const Vec3& a, const Vec3& b, double eps) {
  const Vec3 d = vec3::sub(b, a);
  const double l2 = vec3::dot(d, d);
  if (!(l2 > 0)) return false;
  const double t = parameter(u, a, d, l2);
  const double margin = eps / std::sqrt(l2);
  if (!(margin < t && t < 1 - margin)) return false;
  const Vec3 c = vec3::cross(vec3::sub(u, a), d);
  return vec3::dot(c, c) / l2 <= eps * eps;
}

// Per edge (by its index in `edges`), the vertices of the triangles lying inside it,
// sorted along it (ties by index), without repeats. A vertex of no triangle opens no
// crack; a merged vertex is one, and counting it would merge it again in every round.
std::vector<std::vector<std::uint32_t>> find_junctions(std::span<const Vec3> vertices, double eps,
                                                       const std::vector<PlcTriangle>& triangles,
                                                       const std::vector<PlcEdge>& edges) {
  std::vector<bool> used(vertices.size(), false);
  for (const PlcTriangle& t : triangles)
    for (std::uint32_t v : t) {
      QUELLON_ASSERT(v < vertices.size(), "index out of bounds");
      used[v] = true;
    }
  std::vector<std::vector<std::uint32_t>> inner(edges.size());
  const double h = std::max(median_length(vertices, edges), 4 * eps);
  const EdgeGrid grid(vertices, edges, h);
  std::vector<std::uint32_t> tested_for(edges.size(), kNone);
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    if ((i & 4095) == 0) quellon::cancel::check();
    if (!used[i]) continue;
    const std::uint32_t u = index_u32(i);
    grid.for_each_near(vertices[i], [&](std::uint32_t k) {
      if (tested_for[k] == u) return;
      tested_for[k] = u;
      const PlcEdge& e = edges[k];
      if (u == e[0] || u == e[1]) return;
      if (inside(vertices[i], vertices[e[0]], vertices[e[1]], eps)) inner[k].push_back(u);
    });
  }
  for (std::size_t k = 0; k < edges.size(); ++k) {
    std::vector<std::uint32_t>& list = inner[k];
    if (list.size() < 2) continue;
    const Vec3& a = vertices[edges[k][0]];
    const Vec3 d = vec3::sub(vertices[edges[k][1]], a);
    const double l2 = vec3::dot(d, d);
    std::sort(list.begin(), list.end(), [&](std::uint32_t p, std::uint32_t q) {
      const auto order = std::strong_order(parameter(vertices[p], a, d, l2), parameter(vertices[q], a, d, l2));
      return order != 0 ? order < 0 : p < q;
    });
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return inner;
}

// The four triangle lists, changed together.
struct TriangleLists {
  std::vector<PlcTriangle>& triangles;
  std::vector<std::uint32_t>& sheets;
  std::vector<std::uint32_t>& faces;
  std::vector<RegionPair>& regions;
};

// Neighbours along one edge's list closer than eps merge, the larger index into the
// smaller (through earlier merges); then every corner moves to its final vertex and
// triangles repeating a vertex go. False when nothing merged.
bool merge_close_neighbours(std::span<const Vec3> vertices, double eps,
                            const std::vector<std::vector<std::uint32_t>>& inner, TriangleLists lists) {
  absl::flat_hash_map<std::uint32_t, std::uint32_t> merged_into;
  auto final_vertex = [&](std::uint32_t v) {
    for (auto it = merged_into.find(v); it != merged_into.end(); it = merged_into.find(v)) v = it->second;
    return v;
  };
  for (const std::vector<std::uint32_t>& list : inner)
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      const std::uint32_t r1 = final_vertex(list[i]), r2 = final_vertex(list[i + 1]);
      if (r1 == r2) continue;
      const Vec3 d = vec3::sub(vertices[r1], vertices[r2]);
      if (vec3::dot(d, d) < eps * eps) merged_into[std::max(r1, r2)] = std::min(r1, r2);
    }
  if (merged_into.empty()) return false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lists.triangles.size(); ++i) {
    PlcTriangle t = lists.triangles[i];
    for (std::uint32_t& v : t) v = final_vertex(v);
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
    lists.triangles[kept] = t;
    lists.sheets[kept] = lists.sheets[i];
    lists.faces[kept] = lists.faces[i];
    lists.regions[kept] = lists.regions[i];
    ++kept;
  }
  lists.triangles.resize(kept);
  lists.sheets.resize(kept);
  lists.faces.resize(kept);
  lists.regions.resize(kept);
  return true;
}

std::string triangle_text(const PlcTriangle& t) {
  return "[" + std::to_string(t[0]) + ", " + std::to_string(t[1]) + ", " + std::to_string(t[2]) + "]";
}

// Whether u lies within eps of the line through a and b (anywhere along it).
bool on_line(const Vec3& u, const Vec3& a, const Vec3& b, double eps) {
  const Vec3 d = vec3::sub(b, a);
  const double l2 = vec3::dot(d, d);
  if (!(l2 > 0)) return false;
  const Vec3 c = vec3::cross(vec3::sub(u, a), d);
  return vec3::dot(c, c) / l2 <= eps * eps;
}

// The fan replacing triangle t for the junction edge e with inner vertices `chain_inner`
// (sorted from e[0] to e[1]); empty for a sliver whose own corner lies inside e, and for
// one whose third corner lies on e's line beyond its ends: all three corners on one
// line, its fan would be slivers again, and splitting them would undo this split in the
// next round. Its neighbours along that line meet the chain once split in turn.
std::vector<PlcTriangle> fan(std::span<const Vec3> vertices, double eps, const PlcTriangle& t, const PlcEdge& e,
                             const std::vector<std::uint32_t>& chain_inner) {
  for (std::uint32_t v : t)
    if (std::find(chain_inner.begin(), chain_inner.end(), v) != chain_inner.end()) return {};
  int first = -1;
  for (int k = 0; k < 3; ++k)
    if (edge_of(t[k], t[(k + 1) % 3]) == e) first = k;
  if (first < 0)
    quellon::internal_error("internal error: entered unreachable code: split edge " + std::to_string(e[0]) + "," +
                            std::to_string(e[1]) + " not found in triangle " + triangle_text(t));
  const std::uint32_t s = t[first], end = t[(first + 1) % 3], o = t[(first + 2) % 3];
  if (on_line(at(vertices, o), at(vertices, s), at(vertices, end), eps)) return {};
  std::vector<std::uint32_t> chain;
  chain.reserve(chain_inner.size() + 2);
  chain.push_back(s);
  if (s == e[0])
    chain.insert(chain.end(), chain_inner.begin(), chain_inner.end());
  else
    chain.insert(chain.end(), chain_inner.rbegin(), chain_inner.rend());
  chain.push_back(end);
  std::vector<PlcTriangle> out;
  out.reserve(chain.size() - 1);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) out.push_back({o, chain[i], chain[i + 1]});
  return out;
}

// Splits the triangles of the junction edges, ascending; an edge waits for the next
// round when one of its triangles was split already in this one.
void split_at_junctions(std::span<const Vec3> vertices, double eps, const std::vector<PlcEdge>& edges,
                        const std::vector<std::vector<std::uint32_t>>& inner, TriangleLists lists) {
  absl::flat_hash_map<PlcEdge, std::vector<std::uint32_t>> triangles_of;
  for (std::size_t k = 0; k < edges.size(); ++k)
    if (!inner[k].empty()) triangles_of[edges[k]];
  for (std::size_t i = 0; i < lists.triangles.size(); ++i) {
    const PlcTriangle& t = lists.triangles[i];
    for (int k = 0; k < 3; ++k) {
      auto it = triangles_of.find(edge_of(t[k], t[(k + 1) % 3]));
      if (it != triangles_of.end()) it->second.push_back(index_u32(i));
    }
  }
  absl::flat_hash_map<std::uint32_t, std::vector<PlcTriangle>> replaced;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    if (inner[k].empty()) continue;
    const std::vector<std::uint32_t>& on_edge = triangles_of[edges[k]];
    if (std::any_of(on_edge.begin(), on_edge.end(), [&](std::uint32_t t) { return replaced.contains(t); })) continue;
    for (std::uint32_t t : on_edge) replaced[t] = fan(vertices, eps, lists.triangles[t], edges[k], inner[k]);
  }
  std::vector<PlcTriangle> triangles;
  std::vector<std::uint32_t> sheets, faces;
  std::vector<RegionPair> regions;
  for (std::size_t i = 0; i < lists.triangles.size(); ++i) {
    auto it = replaced.find(index_u32(i));
    const std::size_t copies = it == replaced.end() ? 1 : it->second.size();
    if (it == replaced.end())
      triangles.push_back(lists.triangles[i]);
    else
      triangles.insert(triangles.end(), it->second.begin(), it->second.end());
    sheets.insert(sheets.end(), copies, lists.sheets[i]);
    faces.insert(faces.end(), copies, lists.faces[i]);
    regions.insert(regions.end(), copies, lists.regions[i]);
  }
  lists.triangles = std::move(triangles);
  lists.sheets = std::move(sheets);
  lists.faces = std::move(faces);
  lists.regions = std::move(regions);
}

}  // namespace

quellon::Result<void, TJunctionStall> repair_t_junctions(std::span<const Vec3> vertices, double eps,
                                                         std::vector<PlcTriangle>& triangles,
                                                         std::vector<std::uint32_t>& triangle_sheets,
                                                         std::vector<std::uint32_t>& triangle_faces,
                                                         std::vector<RegionPair>& triangle_regions) {
  QUELLON_ASSERT(triangle_sheets.size() == triangles.size() && triangle_faces.size() == triangles.size() &&
                     triangle_regions.size() == triangles.size(),
                 "one entry per triangle");
  const TriangleLists lists{triangles, triangle_sheets, triangle_faces, triangle_regions};
  for (int round = 1;; ++round) {
    quellon::cancel::check();
    const std::vector<PlcEdge> edges = sorted_edges(triangles);
    const std::vector<std::vector<std::uint32_t>> inner = find_junctions(vertices, eps, triangles, edges);
    // The junction of the smallest vertex index, on the first edge holding it.
    std::uint32_t first_vertex = kNone;
    std::size_t first_edge = 0;
    for (std::size_t k = 0; k < edges.size(); ++k)
      for (std::uint32_t v : inner[k])
        if (v < first_vertex) {
          first_vertex = v;
          first_edge = k;
        }
    if (first_vertex == kNone) return {};

    std::uint32_t stalled_face = 0;
    if (round == kTJunctionRounds) {
      for (std::size_t i = 0; i < triangles.size(); ++i) {
        const PlcTriangle& t = triangles[i];
        if (edge_of(t[0], t[1]) == edges[first_edge] || edge_of(t[1], t[2]) == edges[first_edge] ||
            edge_of(t[2], t[0]) == edges[first_edge]) {
          stalled_face = triangle_faces[i];
          break;
        }
      }
    }
    if (!merge_close_neighbours(vertices, eps, inner, lists)) split_at_junctions(vertices, eps, edges, inner, lists);
    if (round == kTJunctionRounds) {
      const Vec3& p = vertices[first_vertex];
      return quellon::fail(TJunctionStall{
          stalled_face, "T-junction repair did not converge in " + std::to_string(kTJunctionRounds) +
                            " rounds, still at [" + quellon::text::record(p[0]) + ", " +
                            quellon::text::record(p[1]) + ", " + quellon::text::record(p[2]) + "]"});
    }
  }
}

}  // namespace tessark::scene
