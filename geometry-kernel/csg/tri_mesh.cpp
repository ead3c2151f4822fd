/*
 * Edits a triangulation purely by index: from_seeds links a list of triples, and the splits and
 * the flip then rewrite records in place. An edit first copies the corners and neighbours it
 * needs, stores the new triangles through set_triangle, and last calls link_neighbour for outer
 * triangles whose back link names the wrong index. The fan walk behind the vertex and edge
 * searches follows these mutual links from vertex_triangle, so both must be consistent before a
 * search.
 */
#include "geometry-kernel/csg/tri_mesh.hpp"

#include <absl/container/flat_hash_map.h>

#include "common/internal_error.hpp"

namespace tessark {

namespace {

constexpr std::size_t kNone = NONE;

// A point or triangle index as the records hold it; NONE becomes kNoTriangle.
Index narrow(std::size_t i) {
  if (i == kNone) return TriMesh::kNoTriangle;
  // Keeps real indices below the sentinel, so a stored kNoTriangle cannot be mistaken for one.
  QUELLON_ASSERT(i < TriMesh::kNoTriangle, "index out of range");
  return static_cast<Index>(i);
}

}  // namespace

TriMesh TriMesh::from_seeds(std::vector<Triple> seeds) {
  TriMesh m;
  m.records.resize(seeds.size());
  for (std::size_t t = 0; t < seeds.size(); ++t)
    for (int k = 0; k < 3; ++k) {
      m.records[t].corner[k] = narrow(seeds[t][k]);
      m.records[t].neighbour[k] = kNoTriangle;
    }
  if (seeds.size() > 1) {
    // Directed edges still waiting for their reverse, with their triangle and edge number. For
    // seeds (0,1,2) and (2,1,3), edge (2,1) of triangle 1 finds (1,2) of triangle 0, which sets
    // neighbour 0 of triangle 1 and neighbour 1 of triangle 0.
    absl::flat_hash_map<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, int>> open;
    open.reserve(3 * seeds.size());
    for (std::size_t t = 0; t < seeds.size(); ++t) {
      for (int k = 0; k < 3; ++k) {
        std::size_t a = seeds[t][k], b = seeds[t][(k + 1) % 3];
        auto it = open.find({b, a});
        if (it != open.end()) {
          auto [t2, k2] = it->second;
          // A matched edge leaves the map, so a further triangle on it cannot overwrite the link
          // just made.
          open.erase(it);
          m.records[t].neighbour[k] = narrow(t2);
          m.records[t2].neighbour[k2] = narrow(t);
        } else {
          open[{a, b}] = {t, k};
        }
      }
    }
  }
  for (std::size_t t = 0; t < m.records.size(); ++t) m.set_vertex_triangles(t);
  m.hint = 0;
  return m;
}

std::vector<TriMesh::Triple> TriMesh::triangle_list() const {
  std::vector<Triple> out;
  out.reserve(records.size());
  for (std::size_t t = 0; t < records.size(); ++t) out.push_back(corners(t));
  return out;
}

void TriMesh::set_triangle(std::size_t t, const Triple& corners, const Triple& nbrs) {
  // Appending works only at the very end, so a split must store T before T + 1. Neighbour indices
  // may already name a triangle that is appended next.
  QUELLON_ASSERT(t <= records.size(), "index out of range");
  const Record r{{narrow(corners[0]), narrow(corners[1]), narrow(corners[2])},
                 {narrow(nbrs[0]), narrow(nbrs[1]), narrow(nbrs[2])}};
  if (t == records.size())
    records.push_back(r);
  else
    records[t] = r;
  set_vertex_triangles(t);
}

// Overwrites the entry of all three corners. After an edit this moves a point away from a triangle
// that no longer has it, provided another rewritten triangle does.
void TriMesh::set_vertex_triangles(std::size_t t) {
  QUELLON_ASSERT(t < records.size(), "index out of range");
  for (Index v : records[t].corner) {
    if (v >= vertex_triangle.size()) vertex_triangle.resize(std::size_t{v} + 1, kNoTriangle);
    vertex_triangle[v] = static_cast<Index>(t);
  }
}

int TriMesh::shared_edge(std::size_t n, std::size_t x, std::size_t y) const {
  QUELLON_ASSERT(n < records.size(), "index out of range");
  const auto& c = records[n].corner;
  for (int e = 0; e < 3; ++e)
    if (c[e] == x && c[(e + 1) % 3] == y) return e;
  quellon::internal_error("neighbours share their edge");
}

void TriMesh::link_neighbour(std::size_t t, int k) {
  // Edge 2 is excluded because corner[k + 1] is read below without wrapping.
  QUELLON_ASSERT(t < records.size() && (k == 0 || k == 1), "index out of range");
  const Index n = records[t].neighbour[k];
  if (n == kNoTriangle) return;
  const Index x = records[t].corner[k], y = records[t].corner[k + 1];
  records[n].neighbour[shared_edge(n, y, x)] = static_cast<Index>(t);
}

int TriMesh::corner_of(std::size_t t, std::size_t v) const {
  QUELLON_ASSERT(t < records.size(), "index out of range");
  const auto& c = records[t].corner;
  for (int i = 0; i < 3; ++i)
    if (c[i] == v) return i;
  quellon::internal_error("vertex of the triangle");
}

template <class Visit>
bool TriMesh::visit_fan(std::size_t v, Visit&& visit) const {
  const std::size_t t0 = triangle_at(v);
  if (t0 == kNone) return false;
  // A valid fan has at most one visit per triangle; more means broken links.
  std::size_t budget = records.size() + 1;
  if (visit(t0)) return true;
  std::size_t g = t0;
  for (;;) {
    // With v at corner i, edge i + 2 is the one that enters v. Crossing it repeatedly turns one
    // way round v, until the walk returns to t0 (interior vertex) or runs off the boundary.
    const std::size_t next = neighbour(g, (corner_of(g, v) + 2) % 3);
    if (next == t0) return false;
    if (next == kNone) break;
    QUELLON_ASSERT(--budget > 0, "vertex fan closes");
    if (visit(next)) return true;
    g = next;
  }
  // The first walk ended at the boundary, so the rest of the fan is reached from t0 across edge i,
  // which leaves v. The budget carries over from the first walk.
  g = t0;
  for (;;) {
    const std::size_t next = neighbour(g, corner_of(g, v));
    if (next == kNone) return false;
    QUELLON_ASSERT(--budget > 0, "vertex fan closes");
    if (visit(next)) return true;
    g = next;
  }
}

std::vector<std::size_t> TriMesh::vertex_fan(std::size_t v) const {
  std::vector<std::size_t> fan;
  vertex_fan(v, fan);
  return fan;
}

void TriMesh::vertex_fan(std::size_t v, std::vector<std::size_t>& out) const {
  out.clear();
  visit_fan(v, [&](std::size_t t) {
    out.push_back(t);
    return false;
  });
}

std::optional<std::pair<std::size_t, int>> TriMesh::find_edge(std::size_t a, std::size_t b) const {
  std::optional<std::pair<std::size_t, int>> found;
  visit_fan(a, [&](std::size_t t) {
    int i = corner_of(t, a);
    if (records[t].corner[(i + 1) % 3] != b) return false;
    found.emplace(t, i);
    return true;
  });
  return found;
}

std::optional<std::pair<std::size_t, int>> TriMesh::find_edge_into(std::size_t a, std::size_t b) const {
  std::optional<std::pair<std::size_t, int>> found;
  visit_fan(b, [&](std::size_t t) {
    const int k = (corner_of(t, b) + 2) % 3;
    if (records[t].corner[k] != a) return false;
    found.emplace(t, k);
    return true;
  });
  return found;
}

// Ignores direction, so it also finds a boundary edge stored only as (b, a), which find_edge(a, b)
// misses.
bool TriMesh::fan_has_corner(std::size_t a, std::size_t b) const {
  return visit_fan(a, [&](std::size_t t) {
    const auto& c = records[t].corner;
    return c[0] == b || c[1] == b || c[2] == b;
  });
}

void TriMesh::flip(std::size_t t1, std::size_t t2, std::size_t p, std::size_t q) {
  QUELLON_ASSERT(t1 < records.size() && t2 < records.size(), "index out of range");
  auto edge_in = [&](std::size_t t, std::size_t x, std::size_t y, const char* what) {
    const auto& c = records[t].corner;
    for (int e = 0; e < 3; ++e)
      if (c[e] == x && c[(e + 1) % 3] == y) return e;
    quellon::internal_error(what);
  };
  int u = edge_in(t1, p, q, "edge of the left triangle");
  int v = edge_in(t2, q, p, "edge of the right triangle");
  // With t1 = (p, q, x) and t2 = (q, p, y) up to rotation, a, b, c and d lie across (x, p), (q,
  // x), (p, y) and (y, q). All are read before either record is overwritten.
  std::size_t x = corner(t1, (u + 2) % 3), y = corner(t2, (v + 2) % 3);
  std::size_t a = neighbour(t1, (u + 2) % 3), b = neighbour(t1, (u + 1) % 3);
  std::size_t c = neighbour(t2, (v + 1) % 3), d = neighbour(t2, (v + 2) % 3);
  set_triangle(t1, {x, p, y}, {a, c, t2});
  set_triangle(t2, {y, q, x}, {d, b, t1});
  // The triangle across (p, y) still points to t2 and the one across (q, x) to t1, so both links
  // change; those across (x, p) and (y, q) stay right.
  link_neighbour(t1, 1);
  link_neighbour(t2, 1);
}

void TriMesh::split_triangle(std::size_t t, std::size_t p) {
  QUELLON_ASSERT(t < records.size(), "index out of range");
  const Triple a = corners(t), n = neighbours(t);
  const std::size_t T = records.size();
  // Edge 0 of each new triangle is an old outer edge and edges 1 and 2 meet at p. The neighbour
  // n[0] already points to t, so only the other two need relinking.
  set_triangle(t, {a[0], a[1], p}, {n[0], T, T + 1});
  set_triangle(T, {a[1], a[2], p}, {n[1], T + 1, t});
  set_triangle(T + 1, {a[2], a[0], p}, {n[2], t, T});
  link_neighbour(T, 0);
  link_neighbour(T + 1, 0);
}

void TriMesh::split_edge(std::size_t t, int e, std::size_t p) {
  QUELLON_ASSERT(t < records.size() && e >= 0 && e < 3, "index out of range");
  const Triple c = corners(t), nb = neighbours(t);
  const std::size_t a = c[e], b = c[(e + 1) % 3], cc = c[(e + 2) % 3];
  const std::size_t n_b = nb[(e + 1) % 3], n_c = nb[(e + 2) % 3], n = nb[e];
  const std::size_t T = records.size();
  // On the boundary there is no second triangle to split, and the mesh grows by one triangle
  // instead of two.
  if (n == kNone) {
    set_triangle(t, {a, p, cc}, {kNone, T, n_c});
    set_triangle(T, {p, b, cc}, {kNone, n_b, t});
    link_neighbour(T, 1);
    return;
  }
  // The neighbour n is (b, a, d) up to rotation, with m1 across (a, d) and m2 across (d, b).
  const int k = shared_edge(n, b, a);
  const std::size_t d = corner(n, (k + 2) % 3);
  const std::size_t m1 = neighbour(n, (k + 1) % 3), m2 = neighbour(n, (k + 2) % 3);
  set_triangle(t, {a, p, cc}, {T + 1, T, n_c});
  set_triangle(T, {p, b, cc}, {n, n_b, t});
  set_triangle(n, {b, p, d}, {T, T + 1, m2});
  set_triangle(T + 1, {p, a, d}, {t, m1, n});
  // T took over edge (b, cc) from t, and T + 1 took (a, d) from n, so n_b and m1 must point to
  // them; n_c and m2 keep their links.
  link_neighbour(T, 1);
  link_neighbour(T + 1, 1);
}

}  // namespace tessark
