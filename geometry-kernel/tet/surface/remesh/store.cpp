/*
 * Holds the editable triangle mesh and the projector that ties it to the original shape. Triangles
 * live in slots that are marked dead rather than reused, while a list per vertex names its live
 * triangles; every edit must keep the slots, these lists and the edge marks in step. can_collapse
 * and flip_candidate only test an edit, and collapse_edge and apply_flip carry it out without
 * testing again, so callers ask first. Both tests use FaceProjector to refuse triangles that stray
 * from the surface or the facets.
 */
#include "geometry-kernel/tet/surface/remesh/store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/tube.hpp"

namespace tessark::remesh {

using namespace vec3;

// Zero, infinite and NaN lengths all give (0, 0, 1), so callers can always rely on a unit vector.
Vec3 unit_or_up(const Vec3& v) {
  const double length = norm(v);
  if (!(length > 0) || !std::isfinite(length)) return {0.0, 0.0, 1.0};
  return div(v, length);
}

namespace {

double distance(const Vec3& a, const Vec3& b) { return norm(sub(a, b)); }

// The length is twice the triangle's area and the direction follows the corner order, so swapping
// two corners reverses it.
Vec3 corner_normal(const std::array<Vec3, 3>& t) { return cross(sub(t[1], t[0]), sub(t[2], t[0])); }

Vec3 box_low(const std::array<Vec3, 3>& t) {
  return {std::min({t[0][0], t[1][0], t[2][0]}), std::min({t[0][1], t[1][1], t[2][1]}),
          std::min({t[0][2], t[1][2], t[2][2]})};
}
Vec3 box_high(const std::array<Vec3, 3>& t) {
  return {std::max({t[0][0], t[1][0], t[2][0]}), std::max({t[0][1], t[1][1], t[2][1]}),
          std::max({t[0][2], t[1][2], t[2][2]})};
}

}  // namespace

// Replaces everything held before. The same index names a facet in `facets`, in `facet_normals`
// and in the grid, so the three must be filled together.
void FaceProjector::set_facets(const std::vector<std::array<Vec3, 3>>& input, double cell_size) {
  facets = input;
  facet_normals.clear();
  facet_normals.reserve(facets.size());
  facet_grid = BoxGrid(cell_size);
  for (std::uint32_t f = 0; f < facets.size(); ++f) {
    facet_normals.push_back(unit_or_up(corner_normal(facets[f])));
    facet_grid.insert(f, box_low(facets[f]), box_high(facets[f]));
  }
}

// Without a surface, looks for the nearest facet in the cell of `p` and up to two shells around
// it. If none there qualifies, `p` comes back unchanged.
Vec3 FaceProjector::project(const Vec3& p, const Vec3& n) const {
  if (surface) return surface->closest_point(p).point;
  Vec3 result = p;
  double best = std::numeric_limits<double>::infinity();
  const double h = facet_grid.cell_size();
  const auto cell = facet_grid.cell_of(p);
  for (std::int64_t k = 0; k <= 2; ++k) {
    if (k >= 1 && best <= static_cast<double>(k) * h) break;
    facet_grid.for_each_in_shell(cell, k, [&](std::uint32_t f) {
      // Facets turned 90 degrees or more from `n` are ignored, so a point on one side of a thin
      // part is not pulled to the other side.
      if (!(dot(facet_normals[f], n) > 0)) return;
      const auto& t = facets[f];
      const Vec3 q = geom::closest_point_on_triangle(p, t[0], t[1], t[2]);
      const double d = distance(p, q);
      if (d < best) {
        best = d;
        result = q;
      }
    });
  }
  return result;
}

// Judges the triangle by its centroid and normal alone: the centroid must lie within a quarter of
// the longest side, and the normal within 60 degrees. With a longest side of 2 the centroid may be
// 0.5 away. A triangle without area fails.
bool FaceProjector::triangle_on_surface(const std::array<Vec3, 3>& t) const {
  const Vec3 big_n = corner_normal(t);
  const double length2 = dot(big_n, big_n);
  if (!(length2 > 0)) return false;
  const Vec3 n = div(big_n, std::sqrt(length2));
  const Vec3 g = div(add(add(t[0], t[1]), t[2]), 3.0);
  const double tol = 0.25 * std::max({distance(t[0], t[1]), distance(t[1], t[2]), distance(t[2], t[0])});
  if (surface) {
    const Surface::Foot foot = surface->closest_point(g);
    // `sign` turns the surface normal to the side the facets face.
    return distance(g, foot.point) <= tol && sign * dot(foot.normal, n) >= 0.5;
  }
  auto fits = [&](std::uint32_t f) {
    if (!(dot(facet_normals[f], n) >= 0.5)) return false;
    const auto& s = facets[f];
    return distance(g, geom::closest_point_on_triangle(g, s[0], s[1], s[2])) <= tol;
  };
  // Cells to search in each direction. With a tolerance of 2.5 and cells of 1 this is 3 + 1 = 4, a
  // cube of 9 * 9 * 9 = 729 cells.
  const double reach = std::ceil(tol / facet_grid.cell_size()) + 1.0;
  const auto cell = facet_grid.cell_of(g);
  const double cube = (2.0 * reach + 1.0) * (2.0 * reach + 1.0) * (2.0 * reach + 1.0);
  bool found = false;
  // Negated so that a NaN also takes this branch. It also keeps a huge or infinite reach away from
  // the integer cast further down.
  if (!(cube <= static_cast<double>(facet_grid.grid.cells.size() + facet_grid.spanning.size()))) {
    // The search cube has more cells than the grid holds: visit the occupied cells
    // within reach instead (the answer does not depend on the visiting order).
    const double r = std::isfinite(reach) ? reach : std::numeric_limits<double>::max();
    // Subtracts as doubles, since the difference of two far apart cell indices could overflow an
    // integer.
    auto within = [&](std::int64_t a, std::int64_t b) { return std::abs(static_cast<double>(a) - static_cast<double>(b)) <= r; };
    for (const auto& [c, items] : facet_grid.grid.cells) {
      if (!(within(c[0], cell[0]) && within(c[1], cell[1]) && within(c[2], cell[2]))) continue;
      for (std::uint32_t f : items)
        if (fits(f)) return true;
    }
    // Spanning items carry a range of cells, so the range is widened by the reach and tested
    // against the centroid's cell.
    for (const auto& s : facet_grid.spanning) {
      bool near = true;
      for (int k = 0; k < 3; ++k)
        near = near && static_cast<double>(s.first[k]) - r <= static_cast<double>(cell[k]) &&
               static_cast<double>(cell[k]) <= static_cast<double>(s.last[k]) + r;
      if (near && fits(s.item)) return true;
    }
    return false;
  }
  const auto shells = static_cast<std::int64_t>(reach);
  for (std::int64_t k = 0; k <= shells && !found; ++k)
    facet_grid.for_each_in_shell(cell, k, [&](std::uint32_t f) { found = found || fits(f); });
  return found;
}

void Remesher::check_vertex(std::uint32_t v) const {
  QUELLON_ASSERT(v < points.size(), "remesher vertex index out of range");
}

std::uint32_t Remesher::add_vertex(const Vec3& p, VertexOrigin origin) {
  const auto v = static_cast<std::uint32_t>(points.size());
  points.push_back(p);
  origins.push_back(origin);
  vertex_triangles.emplace_back();
  // Empty flags mean that protection is still looked up from the edges; once filled, they must
  // keep one entry per vertex.
  if (!protected_flags.empty()) protected_flags.push_back(0);
  return v;
}

// Slots are only ever appended, so a triangle index held by a caller keeps its meaning. The corner
// order sets the orientation.
std::uint32_t Remesher::add_triangle(const Tri& t) {
  for (std::uint32_t v : t) check_vertex(v);
  const auto index = static_cast<std::uint32_t>(triangles.size());
  triangles.push_back(t);
  live.push_back(1);
  for (std::uint32_t v : t) vertex_triangles[v].push_back(index);
  return index;
}

// The slot keeps its corners and is only marked dead, but it leaves the vertex lists, so walks
// through those lists meet live triangles only. Removing a triangle twice has no further effect.
void Remesher::remove_triangle(std::uint32_t t) {
  QUELLON_ASSERT(t < triangles.size(), "remesher triangle index out of range");
  live[t] = 0;
  for (std::uint32_t v : triangles[t]) {
    auto& list = vertex_triangles[v];
    const auto it = std::find(list.begin(), list.end(), t);
    if (it != list.end()) list.erase(it);
  }
}

// Empty when no live triangle joins the two vertices, which is how callers notice that an edge has
// gone.
std::vector<std::uint32_t> Remesher::edge_triangles(std::uint32_t a, std::uint32_t b) const {
  check_vertex(a);
  std::vector<std::uint32_t> out;
  for (std::uint32_t t : vertex_triangles[a]) {
    const Tri& c = triangles[t];
    if (c[0] == b || c[1] == b || c[2] == b) out.push_back(t);
  }
  return out;
}

// Sorted and free of duplicates; can_collapse and flip_candidate depend on that for their set
// intersection and binary search.
std::vector<std::uint32_t> Remesher::neighbours(std::uint32_t v) const {
  check_vertex(v);
  std::vector<std::uint32_t> out;
  for (std::uint32_t t : vertex_triangles[v])
    for (std::uint32_t u : triangles[t])
      if (u != v) out.push_back(u);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Returns a copy, so callers may edit the mesh while walking it. The sorted order makes the
// sequence of edits repeatable.
std::vector<EdgeKey> Remesher::unique_edges() const {
  std::vector<EdgeKey> out;
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    if (!live[t]) continue;
    const Tri& c = triangles[t];
    for (int i = 0; i < 3; ++i) out.push_back(edge_key(c[i], c[(i + 1) % 3]));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Vec3 Remesher::triangle_normal(const Tri& t) const { return corner_normal(triangle_points(t)); }

std::array<Vec3, 3> Remesher::triangle_points(const Tri& t) const {
  for (std::uint32_t v : t) check_vertex(v);
  return {points[t[0]], points[t[1]], points[t[2]]};
}

bool Remesher::is_protected_vertex(std::uint32_t v) const {
  // The flags answer directly once filled; before that, a vertex is protected if an edge to some
  // neighbour is.
  if (v < protected_flags.size()) return protected_flags[v] != 0;
  for (std::uint32_t u : neighbours(v))
    if (is_protected(v, u)) return true;
  return false;
}

// The first match wins: samples, own points and protected vertices are Fixed even when a crease
// passes through them.
VertexMobility Remesher::vertex_mobility(std::uint32_t v) const {
  if (!origins[v].is_free() || is_protected_vertex(v)) return VertexMobility::Fixed;
  for (std::uint32_t u : neighbours(v))
    if (is_crease(v, u)) return VertexMobility::Crease;
  return VertexMobility::Free;
}

namespace {

// Moves the mark of `edge` from (a, b) to (a, m) and (m, b).
void split_mark(absl::flat_hash_set<EdgeKey>& set, std::uint32_t a, std::uint32_t b, std::uint32_t m) {
  if (set.erase(edge_key(a, b)) == 0) return;
  set.insert(edge_key(a, m));
  set.insert(edge_key(m, b));
}

}  // namespace

// Cuts every triangle on the edge in two, however many there are, and hands the edge's marks to
// both halves. If no triangle has the edge, the new vertex is still added, without triangles.
std::uint32_t Remesher::split_edge(std::uint32_t a, std::uint32_t b, const Vec3& point, VertexOrigin origin) {
  const std::vector<std::uint32_t> around = edge_triangles(a, b);
  const std::uint32_t m = add_vertex(point, origin);
  for (std::uint32_t t : around) {
    // A copy, because add_triangle may move the array.
    const Tri c = triangles[t];
    int i = 0;
    while (i < 3 && !((c[i] == a && c[(i + 1) % 3] == b) || (c[i] == b && c[(i + 1) % 3] == a))) ++i;
    QUELLON_ASSERT(i < 3, "remesher split of an edge its triangle lacks");
    // Reading the edge in the triangle's own direction keeps the orientation. Splitting edge (2,
    // 5) of {5, 2, 9} at vertex 12 gives {5, 12, 9} and {12, 2, 9}.
    const std::uint32_t u = c[i], v = c[(i + 1) % 3], x = c[(i + 2) % 3];
    remove_triangle(t);
    add_triangle({u, m, x});
    add_triangle({m, v, x});
  }
  split_mark(protected_edges, a, b, m);
  split_mark(crease_edges, a, b, m);
  return m;
}

// Tests moving `v` onto `w` without changing anything. An infinite `max_dev` switches off both the
// surface test and the distance test.
bool Remesher::can_collapse(std::uint32_t v, std::uint32_t w, double min_dot, double max_len, double max_dev) const {
  const std::vector<std::uint32_t> around = edge_triangles(v, w);
  if (around.empty()) return false;
  std::vector<std::uint32_t> opposite;
  for (std::uint32_t t : around)
    for (std::uint32_t u : triangles[t])
      if (u != v && u != w) opposite.push_back(u);
  std::sort(opposite.begin(), opposite.end());
  opposite.erase(std::unique(opposite.begin(), opposite.end()), opposite.end());
  const std::vector<std::uint32_t> nv = neighbours(v), nw = neighbours(w);
  std::vector<std::uint32_t> common;
  std::set_intersection(nv.begin(), nv.end(), nw.begin(), nw.end(), std::back_inserter(common));
  // The ends may share no neighbours but the corners opposite the edge. With another one in
  // common, the collapse would fold two separate edges into one and pinch the mesh.
  if (common != opposite) return false;

  const bool bounded = std::isfinite(max_dev);
  double d = std::numeric_limits<double>::infinity();
  for (std::uint32_t t : vertex_triangles[v]) {
    const Tri& c = triangles[t];
    // Triangles on the edge itself vanish in the collapse, so only the others are checked with `w`
    // in place of `v`.
    if (c[0] == w || c[1] == w || c[2] == w) continue;
    Tri moved = c;
    for (std::uint32_t& u : moved)
      if (u == v) u = w;
    const Vec3 n_old = triangle_normal(c), n_new = triangle_normal(moved);
    const double l_old = norm(n_old), l_new = norm(n_new);
    if (l_new <= 1e-12 * l_old) return false;
    if (dot(n_old, n_new) < min_dot * l_old * l_new) return false;
    for (std::uint32_t u : c)
      if (u != v && distance(points[u], points[w]) > max_len) return false;
    const auto corners = triangle_points(moved);
    if (bounded && !projector.triangle_on_surface(corners)) return false;
    d = std::min(d, distance(points[v], geom::closest_point_on_triangle(points[v], corners[0], corners[1], corners[2])));
  }
  // `d` is the distance from the old position of `v` to the nearest changed triangle. If no
  // triangle remains it stays infinite, and a bounded collapse is refused.
  return !bounded || d <= max_dev;
}

// Expects can_collapse to have agreed. The ring is read first, because the marks at the end are
// found through the old neighbours.
void Remesher::collapse_edge(std::uint32_t v, std::uint32_t w) {
  const std::vector<std::uint32_t> ring = neighbours(v);
  for (std::uint32_t t : edge_triangles(v, w)) remove_triangle(t);
  std::vector<std::uint32_t> moved;
  // Leaves `v` with an empty list; its point stays in the array so that other indices do not
  // shift.
  moved.swap(vertex_triangles[v]);
  for (std::uint32_t t : moved) {
    for (std::uint32_t& u : triangles[t])
      if (u == v) u = w;
    vertex_triangles[w].push_back(t);
  }
  for (auto* set : {&protected_edges, &crease_edges})
    for (std::uint32_t u : ring)
      if (set->erase(edge_key(v, u)) != 0 && u != w) set->insert(edge_key(u, w));
}

// Checks whether the edge can be replaced by the one joining its opposite corners, and returns
// what apply_flip needs. The edge must have exactly two triangles that run along it in opposite
// directions.
std::optional<FlipCandidate> Remesher::flip_candidate(std::uint32_t a, std::uint32_t b, double min_dot,
                                                      double max_dev, bool ignore_crease) const {
  if (is_protected(a, b) || (!ignore_crease && is_crease(a, b))) return std::nullopt;
  const std::vector<std::uint32_t> around = edge_triangles(a, b);
  if (around.size() != 2) return std::nullopt;
  // The third corner of t when t holds the directed edge from -> to.
  auto third_after = [&](std::uint32_t t, std::uint32_t from, std::uint32_t to) -> std::optional<std::uint32_t> {
    const Tri& c = triangles[t];
    for (int i = 0; i < 3; ++i)
      if (c[i] == from && c[(i + 1) % 3] == to) return c[(i + 2) % 3];
    return std::nullopt;
  };
  FlipCandidate cand;
  if (auto l = third_after(around[0], a, b); l && third_after(around[1], b, a)) {
    cand = {around[0], around[1], *l, *third_after(around[1], b, a)};
  } else if (auto l2 = third_after(around[1], a, b); l2 && third_after(around[0], b, a)) {
    cand = {around[1], around[0], *l2, *third_after(around[0], b, a)};
  } else {
    return std::nullopt;
  }
  const std::uint32_t l = cand.l, m = cand.m;
  if (l == m) return std::nullopt;
  const std::vector<std::uint32_t> nl = neighbours(l);
  // If the opposite corners are already joined, the flip would create a second edge between them.
  if (std::binary_search(nl.begin(), nl.end(), m)) return std::nullopt;

  const Vec3 n = unit_or_up(add(triangle_normal({a, b, l}), triangle_normal({b, a, m})));
  const bool bounded = std::isfinite(max_dev);
  // These are the triangles apply_flip will add, up to the corner they start from, so the two must
  // be changed together.
  for (const Tri& t : {Tri{l, a, m}, Tri{m, b, l}}) {
    const Vec3 big_n = triangle_normal(t);
    if (!(dot(big_n, big_n) > 0) || dot(n, big_n) < min_dot * norm(big_n)) return std::nullopt;
    if (bounded && !projector.triangle_on_surface(triangle_points(t))) return std::nullopt;
  }
  if (bounded) {
    const Vec3 ab = sub(points[b], points[a]);
    const Vec3 across = cross(ab, sub(points[m], points[l]));
    const double len2 = dot(across, across);
    // Distance between the lines of the old and new diagonals. For a = (0, 0, 0), b = (2, 0, 0), l
    // = (1, 1, 0.2) and m = (1, -1, 0.2) it is 0.8 / 4 = 0.2, refused when `max_dev` is 0.1.
    if (len2 > 0 && std::abs(dot(sub(points[l], points[a]), across)) / std::sqrt(len2) > max_dev) return std::nullopt;
  }
  return cand;
}

// The candidate must be fresh, as any edit in between may have killed its triangles. Marks are not
// touched, so whoever flips a crease has to erase its mark.
void Remesher::apply_flip(const FlipCandidate& c) {
  const Tri first = triangles[c.t_ab];
  std::uint32_t a = 0, b = 0;
  for (int i = 0; i < 3; ++i)
    if (first[(i + 2) % 3] == c.l) {
      a = first[i];
      b = first[(i + 1) % 3];
    }
  remove_triangle(c.t_ab);
  remove_triangle(c.t_ba);
  add_triangle({c.l, a, c.m});
  add_triangle({c.m, b, c.l});
}

}  // namespace tessark::remesh
