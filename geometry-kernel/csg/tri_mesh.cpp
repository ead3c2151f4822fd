#include "geometry-kernel/csg/tri_mesh.hpp"

#include <absl/container/flat_hash_map.h>

#include "common/internal_error.hpp"

namespace tessark {

namespace {
constexpr std::size_t kNone = NONE;
}

TriMesh TriMesh::from_seeds(std::vector<Triple> seeds) {
  TriMesh m;
  m.neighbours.assign(seeds.size(), Triple{kNone, kNone, kNone});
  if (seeds.size() > 1) {
    absl::flat_hash_map<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, int>> open;
    open.reserve(3 * seeds.size());
    for (std::size_t t = 0; t < seeds.size(); ++t) {
      for (int k = 0; k < 3; ++k) {
        std::size_t a = seeds[t][k], b = seeds[t][(k + 1) % 3];
        auto it = open.find({b, a});
        if (it != open.end()) {
          auto [t2, k2] = it->second;
          open.erase(it);
          m.neighbours[t][k] = t2;
          m.neighbours[t2][k2] = t;
        } else {
          open[{a, b}] = {t, k};
        }
      }
    }
  }
  m.triangles = std::move(seeds);
  for (std::size_t t = 0; t < m.triangles.size(); ++t) m.set_vertex_triangles(t);
  m.hint = 0;
  return m;
}

void TriMesh::set_triangle(std::size_t t, const Triple& corners, const Triple& nbrs) {
  QUELLON_ASSERT(t <= triangles.size(), "index out of range");
  if (t == triangles.size()) {
    triangles.push_back(corners);
    neighbours.push_back(nbrs);
  } else {
    triangles[t] = corners;
    neighbours[t] = nbrs;
  }
  set_vertex_triangles(t);
}

void TriMesh::set_vertex_triangles(std::size_t t) {
  QUELLON_ASSERT(t < triangles.size(), "index out of range");
  for (std::size_t v : triangles[t]) {
    if (v >= vertex_triangle.size()) vertex_triangle.resize(v + 1, kNone);
    vertex_triangle[v] = t;
  }
}

int TriMesh::shared_edge(std::size_t n, std::size_t x, std::size_t y) const {
  QUELLON_ASSERT(n < triangles.size(), "index out of range");
  const Triple& c = triangles[n];
  for (int e = 0; e < 3; ++e)
    if (c[e] == x && c[(e + 1) % 3] == y) return e;
  quellon::internal_error("neighbours share their edge");
}

void TriMesh::link_neighbour(std::size_t t, int k) {
  QUELLON_ASSERT(t < triangles.size() && (k == 0 || k == 1), "index out of range");
  std::size_t n = neighbours[t][k];
  if (n == kNone) return;
  std::size_t x = triangles[t][k], y = triangles[t][k + 1];
  neighbours[n][shared_edge(n, y, x)] = t;
}

int TriMesh::corner_of(std::size_t t, std::size_t v) const {
  QUELLON_ASSERT(t < triangles.size(), "index out of range");
  const Triple& c = triangles[t];
  for (int i = 0; i < 3; ++i)
    if (c[i] == v) return i;
  quellon::internal_error("vertex of the triangle");
}

template <class Visit>
bool TriMesh::visit_fan(std::size_t v, Visit&& visit) const {
  if (v >= vertex_triangle.size() || vertex_triangle[v] == kNone) return false;
  const std::size_t t0 = vertex_triangle[v];
  // A valid fan has at most one visit per triangle; more means broken links.
  std::size_t budget = triangles.size() + 1;
  if (visit(t0)) return true;
  std::size_t g = t0;
  for (;;) {
    std::size_t next = neighbours[g][(corner_of(g, v) + 2) % 3];
    if (next == t0) return false;
    if (next == kNone) break;
    QUELLON_ASSERT(--budget > 0, "vertex fan closes");
    if (visit(next)) return true;
    g = next;
  }
  g = t0;
  for (;;) {
    std::size_t next = neighbours[g][corner_of(g, v)];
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
    if (triangles[t][(i + 1) % 3] != b) return false;
    found.emplace(t, i);
    return true;
  });
  return found;
}

bool TriMesh::fan_has_corner(std::size_t a, std::size_t b) const {
  return visit_fan(a, [&](std::size_t t) {
    const Triple& c = triangles[t];
    return c[0] == b || c[1] == b || c[2] == b;
  });
}

void TriMesh::flip(std::size_t t1, std::size_t t2, std::size_t p, std::size_t q) {
  QUELLON_ASSERT(t1 < triangles.size() && t2 < triangles.size(), "index out of range");
  auto edge_in = [&](std::size_t t, std::size_t x, std::size_t y, const char* what) {
    const Triple& c = triangles[t];
    for (int e = 0; e < 3; ++e)
      if (c[e] == x && c[(e + 1) % 3] == y) return e;
    quellon::internal_error(what);
  };
  int u = edge_in(t1, p, q, "edge of the left triangle");
  int v = edge_in(t2, q, p, "edge of the right triangle");
  std::size_t x = triangles[t1][(u + 2) % 3], y = triangles[t2][(v + 2) % 3];
  std::size_t a = neighbours[t1][(u + 2) % 3], b = neighbours[t1][(u + 1) % 3];
  std::size_t c = neighbours[t2][(v + 1) % 3], d = neighbours[t2][(v + 2) % 3];
  set_triangle(t1, {x, p, y}, {a, c, t2});
  set_triangle(t2, {y, q, x}, {d, b, t1});
  link_neighbour(t1, 1);
  link_neighbour(t2, 1);
}

void TriMesh::split_triangle(std::size_t t, std::size_t p) {
  QUELLON_ASSERT(t < triangles.size(), "index out of range");
  const Triple a = triangles[t], n = neighbours[t];
  const std::size_t T = triangles.size();
  set_triangle(t, {a[0], a[1], p}, {n[0], T, T + 1});
  set_triangle(T, {a[1], a[2], p}, {n[1], T + 1, t});
  set_triangle(T + 1, {a[2], a[0], p}, {n[2], t, T});
  link_neighbour(T, 0);
  link_neighbour(T + 1, 0);
}

void TriMesh::split_edge(std::size_t t, int e, std::size_t p) {
  QUELLON_ASSERT(t < triangles.size() && e >= 0 && e < 3, "index out of range");
  const Triple c = triangles[t], nb = neighbours[t];
  const std::size_t a = c[e], b = c[(e + 1) % 3], cc = c[(e + 2) % 3];
  const std::size_t n_b = nb[(e + 1) % 3], n_c = nb[(e + 2) % 3], n = nb[e];
  const std::size_t T = triangles.size();
  if (n == kNone) {
    set_triangle(t, {a, p, cc}, {kNone, T, n_c});
    set_triangle(T, {p, b, cc}, {kNone, n_b, t});
    link_neighbour(T, 1);
    return;
  }
  const int k = shared_edge(n, b, a);
  const std::size_t d = triangles[n][(k + 2) % 3];
  const std::size_t m1 = neighbours[n][(k + 1) % 3], m2 = neighbours[n][(k + 2) % 3];
  set_triangle(t, {a, p, cc}, {T + 1, T, n_c});
  set_triangle(T, {p, b, cc}, {n, n_b, t});
  set_triangle(n, {b, p, d}, {T, T + 1, m2});
  set_triangle(T + 1, {p, a, d}, {t, m1, n});
  link_neighbour(T, 1);
  link_neighbour(T + 1, 1);
}

}  // namespace tessark
