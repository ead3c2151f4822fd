/*
 * Edits a face mesh in place: flips an edge shared by two triangles, or splits an edge at a given
 * point, and can follow a split with flips around the new vertex. Edges given by point ids are
 * first mapped to local vertices, and an edge's triangles are then found through the vertex
 * triangle lists, so these lists must match the triangle array at every step. Flip and split do
 * their tests before their first write, which is why a refusal changes nothing. Existing triangles
 * keep their index when rewritten, and new vertices and triangles are appended.
 */
#include "geometry-kernel/tet/surface/face_edit.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/internal_error.hpp"

namespace tessark::surface {

namespace {

// π + 1e-9: two opposite angles must sum to more than this for the edge to flip.
constexpr double FLIP_ANGLE_SUM = 3.141592654589793;
constexpr std::size_t FLIP_PAIR_LIMIT = 256;

using EditTriangle = std::array<std::uint64_t, 3>;

const EditTriangle& edit_triangle(const FaceMesh& mesh, std::uint64_t t) {
  QUELLON_ASSERT(t < mesh.triangles.size(), "triangle beyond the face mesh");
  return mesh.triangles[t];
}

std::vector<std::uint64_t>& triangles_at(FaceMesh& mesh, std::uint64_t v) {
  QUELLON_ASSERT(v < mesh.vertex_triangles.size(), "local vertex beyond the vertex triangle lists");
  return mesh.vertex_triangles[v];
}

bool edit_has_corner(const EditTriangle& t, std::uint64_t v) { return t[0] == v || t[1] == v || t[2] == v; }

// Whether b follows a in the triangle's cyclic corner order.
bool runs_from(const EditTriangle& t, std::uint64_t a, std::uint64_t b) {
  // The modulo covers the closing side: in (5, 8, 2), 2 runs to 5 as well as 5 to 8.
  for (int k = 0; k < 3; ++k)
    if (t[k] == a && t[(k + 1) % 3] == b) return true;
  return false;
}

// The first corner that is neither u nor v.
std::optional<std::uint64_t> far_corner(const EditTriangle& t, std::uint64_t u, std::uint64_t v) {
  // Empty when the triangle has no corner besides u and v, as with a repeated corner; callers
  // treat that as a refusal or skip the edge.
  for (std::uint64_t c : t)
    if (c != u && c != v) return c;
  return std::nullopt;
}

// The triangles of `vertex_triangles`[u], in order, that have v as a corner.
std::vector<std::uint64_t> triangles_of_edge(const FaceMesh& mesh, std::uint64_t u, std::uint64_t v) {
  QUELLON_ASSERT(u < mesh.vertex_triangles.size(), "local vertex beyond the vertex triangle lists");
  std::vector<std::uint64_t> out;
  // The list order carries over to the result, and flip_edge takes its orientation from the first
  // triangle.
  for (std::uint64_t t : mesh.vertex_triangles[u])
    if (edit_has_corner(edit_triangle(mesh, t), v)) out.push_back(t);
  return out;
}

// Does nothing when t is not in the list, and keeps the order of the other entries.
void remove_triangle(std::vector<std::uint64_t>& list, std::uint64_t t) { std::erase(list, t); }

Vec3 edit_cross(const Vec3& p, const Vec3& q, const Vec3& r) { return vec3::cross(vec3::sub(q, p), vec3::sub(r, p)); }

// Not normalised: its length is twice the triangle's area, so sums of these normals are weighted
// by area.
Vec3 edit_normal(const FaceMesh& mesh, const EditTriangle& t, std::span<const Vec3> points) {
  return edit_cross(vertex_position(mesh, t[0], points), vertex_position(mesh, t[1], points),
                   vertex_position(mesh, t[2], points));
}

// The angle at p between q and s, its cosine clamped to [−1, 1].
double edit_corner_angle(const Vec3& p, const Vec3& q, const Vec3& s) {
  const Vec3 a = vec3::sub(q, p), b = vec3::sub(s, p);
  // The floor avoids dividing by zero: when q or s coincides with p, the cosine becomes 0 and the
  // angle π/2.
  const double lengths = std::fmax(std::sqrt(vec3::dot(a, a) * vec3::dot(b, b)), 1e-300);
  return std::acos(std::clamp(vec3::dot(a, b) / lengths, -1.0, 1.0));
}

bool is_face_point(const FaceMesh& mesh, std::uint64_t v) {
  QUELLON_ASSERT(v < mesh.vertices.size(), "local vertex beyond the face mesh");
  return std::holds_alternative<VertexKey::FacePoint>(mesh.vertices[v].value);
}

// One triangle of a split: its corners (e0, e1) along the split edge and its far corner.
struct SplitSide {
  std::uint64_t triangle = 0;
  std::uint64_t e0 = 0;
  std::uint64_t e1 = 0;
  std::uint64_t r = 0;
};

}  // namespace

// Looks up point ids, so a vertex made by split_edge is not found here until vertex_of_point has
// an entry for it.
std::optional<EdgeTriangles> edge_triangles(const FaceMesh& mesh, std::uint32_t a, std::uint32_t b) {
  const auto ia = mesh.vertex_of_point.find(a);
  const auto ib = mesh.vertex_of_point.find(b);
  if (ia == mesh.vertex_of_point.end() || ib == mesh.vertex_of_point.end()) return std::nullopt;
  return EdgeTriangles{ia->second, ib->second, triangles_of_edge(mesh, ia->second, ib->second)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> flip_edge(FaceMesh& mesh, std::uint64_t va, std::uint64_t vb,
                                                                 std::span<const Vec3> points) {
  const std::vector<std::uint64_t> pair = triangles_of_edge(mesh, va, vb);
  if (pair.size() != 2) return std::nullopt;
  const std::uint64_t t0 = pair[0], t1 = pair[1];
  const EditTriangle old0 = edit_triangle(mesh, t0), old1 = edit_triangle(mesh, t1);
  const std::optional<std::uint64_t> c = far_corner(old0, va, vb), d = far_corner(old1, va, vb);
  if (!c || !d || *c == *d) return std::nullopt;
  // If c and d already share a triangle, the edge between them exists, and the flip would hang
  // further triangles on it.
  for (std::uint64_t t : triangles_at(mesh, *c))
    if (edit_has_corner(edit_triangle(mesh, t), *d)) return std::nullopt;

  // Example: (0, 1, 2) and (1, 0, 3) with va = 0, vb = 1 give c = 2, d = 3 and the new triangles
  // (2, 0, 3) and (3, 1, 2).
  const bool along = runs_from(old0, va, vb);
  const EditTriangle new0 = along ? EditTriangle{*c, va, *d} : EditTriangle{*c, *d, va};
  const EditTriangle new1 = along ? EditTriangle{*d, vb, *c} : EditTriangle{*d, *c, vb};
  const Vec3 summed = vec3::add(edit_normal(mesh, old0, points), edit_normal(mesh, old1, points));
  // Written as a negated comparison so that a NaN normal is refused too, like a new triangle
  // without area.
  if (!(vec3::dot(edit_normal(mesh, new0, points), summed) > 0) ||
      !(vec3::dot(edit_normal(mesh, new1, points), summed) > 0))
    return std::nullopt;

  // The lists of va and c were already range-checked by the edge query and the loop above.
  triangles_at(mesh, vb);  // checked before anything changes
  triangles_at(mesh, *d);
  mesh.triangles[t0] = new0;
  mesh.triangles[t1] = new1;
  // t0 keeps va and c, trades vb for d; t1 keeps vb and d, trades va for c. The four list updates
  // follow exactly that.
  remove_triangle(triangles_at(mesh, va), t1);
  remove_triangle(triangles_at(mesh, vb), t0);
  triangles_at(mesh, *c).push_back(t1);
  triangles_at(mesh, *d).push_back(t0);
  return std::pair{*c, *d};
}

bool split_edge(FaceMesh& mesh, std::uint32_t a, std::uint32_t b, const Vec3& m, std::span<const Vec3> points,
                const VertexKey& key, std::uint64_t expected) {
  const std::optional<EdgeTriangles> edge = edge_triangles(mesh, a, b);
  if (!edge || edge->triangles.size() != expected) return false;
  // The index the new vertex will get; it holds only because no vertex is added before the push
  // below.
  const std::uint64_t v = mesh.vertices.size();

  std::vector<SplitSide> sides;
  for (std::uint64_t t : edge->triangles) {
    const EditTriangle& corners = edit_triangle(mesh, t);
    SplitSide side{t, edge->va, edge->vb, 0};
    // Orders the ends as this triangle runs through them, so both halves inherit its orientation;
    // two neighbours usually run opposite ways.
    if (!runs_from(corners, edge->va, edge->vb)) std::swap(side.e0, side.e1);
    const std::optional<std::uint64_t> r = far_corner(corners, edge->va, edge->vb);
    if (!r) return false;
    side.r = *r;
    const Vec3 p0 = vertex_position(mesh, side.e0, points), p1 = vertex_position(mesh, side.e1, points),
               pr = vertex_position(mesh, side.r, points);
    const Vec3 n = edit_cross(p0, p1, pr);
    // Example: with p0 = (0, 0, 0), p1 = (2, 0, 0), pr = (0, 1, 0), the point m = (3, 0, 0) passes
    // the first test but turns the second half over, so the split is refused.
    if (!(vec3::dot(edit_cross(p0, m, pr), n) > 0) || !(vec3::dot(edit_cross(m, p1, pr), n) > 0)) return false;
    sides.push_back(side);
  }
  for (const SplitSide& side : sides) {  // checked before anything changes
    triangles_at(mesh, side.e1);
    triangles_at(mesh, side.r);
  }

  if (const auto* own = std::get_if<VertexKey::FacePoint>(&key.value)) {
    QUELLON_ASSERT(own->index == mesh.points.size(), "a split's face point must be the face's next own point");
    mesh.points.push_back(m);
  } else {
    mesh.moved.insert_or_assign(v, m);
  }
  // The vertex, point id and triangle lists grow together, so index v is valid in each; the loop
  // below needs the empty triangle list.
  mesh.vertices.push_back(key);
  mesh.point_ids.push_back(kUnnumbered);
  mesh.vertex_triangles.emplace_back();
  for (const SplitSide& side : sides) {
    const std::uint64_t k = mesh.triangles.size();
    // The old index keeps the half at e0 and the appended k takes the half at e1. So e0's list
    // stays as it is, e1 trades the old index for k, and r gains k. With v = 12, (4, 7, 9) becomes
    // (4, 12, 9) and (12, 7, 9).
    mesh.triangles[side.triangle] = {side.e0, v, side.r};
    mesh.triangles.push_back({v, side.e1, side.r});
    std::vector<std::uint64_t>& at_e1 = triangles_at(mesh, side.e1);
    remove_triangle(at_e1, side.triangle);
    at_e1.push_back(k);
    triangles_at(mesh, side.r).push_back(k);
    std::vector<std::uint64_t>& at_v = triangles_at(mesh, v);
    at_v.push_back(side.triangle);
    at_v.push_back(k);
  }
  return true;
}

bool patch_boundary_split(FaceMesh& mesh, std::uint32_t a, std::uint32_t b, const Vec3& m,
                          std::span<const Vec3> points, const VertexKey& key) {
  if (!split_edge(mesh, a, b, m, points, key, 1)) return false;
  const std::uint64_t v = mesh.vertices.size() - 1;

  // Holds the edges opposite v, the candidates for a flip. After the split of (e0, e1, r) these
  // are e0–r and r–e1.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stack;
  for (std::uint64_t t : mesh.vertex_triangles[v]) {
    std::array<std::uint64_t, 2> others{};
    std::size_t n = 0;
    for (std::uint64_t c : edit_triangle(mesh, t))
      if (c != v) {
        QUELLON_ASSERT(n < 2, "a triangle of the split vertex without the vertex");
        others[n++] = c;
      }
    QUELLON_ASSERT(n == 2, "a triangle of the split vertex without two other corners");
    stack.push_back({others[0], others[1]});
  }

  // Skipped pairs count toward the limit as well, so the loop ends whatever the flips do.
  for (std::size_t taken = 0; !stack.empty() && taken < FLIP_PAIR_LIMIT; ++taken) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    const std::vector<std::uint64_t> pair = triangles_of_edge(mesh, x, y);
    // An edge with a single triangle is on the mesh's border and has nothing to flip with.
    if (pair.size() != 2) continue;
    const std::optional<std::uint64_t> o1 = far_corner(edit_triangle(mesh, pair[0]), x, y);
    const std::optional<std::uint64_t> o2 = far_corner(edit_triangle(mesh, pair[1]), x, y);
    // An earlier flip may have changed the triangles at a stacked edge, so v must still be
    // opposite it.
    if (!o1 || !o2 || (*o1 != v && *o2 != v)) continue;
    const std::uint64_t w = *o1 == v ? *o2 : *o1;
    // An edge whose ends are both other than face points is left alone, which keeps segments
    // between boundary samples in place.
    if (!is_face_point(mesh, x) && !is_face_point(mesh, y)) continue;
    const Vec3 px = vertex_position(mesh, x, points), py = vertex_position(mesh, y, points);
    const double alpha = edit_corner_angle(vertex_position(mesh, v, points), px, py);
    const double beta = edit_corner_angle(vertex_position(mesh, w, points), px, py);
    if (!(alpha + beta > FLIP_ANGLE_SUM)) continue;
    // The flip joins v to w, so x–w and w–y now lie opposite v and are tested next. A refused flip
    // just drops the edge, and the split stands.
    if (flip_edge(mesh, x, y, points)) {
      stack.push_back({x, w});
      stack.push_back({w, y});
    }
  }
  return true;
}

}  // namespace tessark::surface
