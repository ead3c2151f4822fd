/*
 * Builds the working state of a finish run from a mesh and supplies the small reads and updates
 * used on it afterwards. index_mesh settles the point classes first, then fills the point lists,
 * lookup tables, mobility, hints and cached qualities, each after the data it reads. Later,
 * kill_tet and touch record changes in that shared state, while the projection and deviation
 * functions use its classes and hints to measure against the model faces. The state points to the
 * caller's mesh and snap object, so both must outlive it.
 */
#include "geometry-kernel/tet/finish/state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/tet/quality.hpp"

namespace tessark {
namespace finish {
namespace {

// Sorting makes the key independent of starting corner and orientation: (7, 2, 5) and (5, 7, 2)
// both become (2, 5, 7).
SortedTriple state_sorted_corners(const std::array<std::uint32_t, 3>& t) {
  SortedTriple s = t;
  std::sort(s.begin(), s.end());
  return s;
}

// Steps 1 and 2: a kind-3 point whose boundary triangles all lie on one face moves to
// that face.
void promote_face_points(BlockMesh& mesh) {
  std::vector<std::uint32_t> face_of(mesh.points.size(), FACE_NONE);
  for (const BoundaryTriangle& t : mesh.boundary_triangles)
    for (std::uint32_t c : t.corners) {
      QUELLON_ASSERT(c < face_of.size(), "finish index: triangle corner out of range");
      // The entry starts at FACE_NONE (no triangle seen), takes the first face id, and turns to
      // FACE_SEVERAL on a mismatch. Faces 4, 4 give 4; faces 4, 7, 4 end as FACE_SEVERAL, since no
      // later triangle can bring it back.
      std::uint32_t& e = face_of[c];
      if (t.face == FACE_SEVERAL || t.face == FACE_NONE) e = FACE_SEVERAL;
      else if (e == FACE_NONE || e == t.face) e = t.face;
      else e = FACE_SEVERAL;
    }
  // FACE_SEVERAL and FACE_NONE are the two largest values, so one comparison leaves only real face
  // ids.
  for (std::size_t p = 0; p < mesh.point_classes.size() && p < face_of.size(); ++p)
    if (face_of[p] < FACE_SEVERAL && mesh.point_classes[p].kind == 3) mesh.point_classes[p] = {2, face_of[p]};
}

// Decides from the point's class and its boundary triangles, so promotion, point_triangles,
// fixed_faces and snap must be in place before it runs. Touching a fixed face comes first and
// overrides every class, curve points included.
std::uint8_t mobility_of(const FinishState& state, std::uint32_t p) {
  const BlockMesh& mesh = *state.mesh;
  const TriangleList& tris = state.point_triangles[p];
  // The binary search relies on fixed_faces being ascending.
  for (std::uint32_t i : tris)
    if (std::binary_search(state.fixed_faces.begin(), state.fixed_faces.end(), mesh.boundary_triangles[i].face))
      return MOBILITY_FIXED;
  const PointClass cls = mesh.point_classes[p];
  switch (cls.kind) {
    case 0: return MOBILITY_FIXED;
    case 1: return state.snap && state.snap->movable(1, cls.id) ? MOBILITY_CURVE : MOBILITY_FIXED;
    case 2: {
      if (!state.snap) return MOBILITY_FIXED;
      // One triangle on another face pins the point, because a slide along its own face would pull
      // that triangle off its surface.
      for (std::uint32_t i : tris)
        if (mesh.boundary_triangles[i].face != cls.id) return MOBILITY_FIXED;
      return MOBILITY_FACE;
    }
    // A kind-3 point that still has boundary triangles after promotion has no single face to be
    // projected onto, so it stays put; one without triangles is interior and moves freely.
    default: return tris.empty() ? MOBILITY_FREE : MOBILITY_FIXED;
  }
}

}  // namespace

double tet_quality(std::span<const Vec3> points, const TetCorners& c) {
  for (std::uint32_t i : c) QUELLON_ASSERT(i < points.size(), "finish: tetrahedron corner out of range");
  return quality::tet_min_dihedral_deg(points[c[0]], points[c[1]], points[c[2]], points[c[3]]);
}

FinishState index_mesh(BlockMesh& mesh, const EdgeSnap* snap, std::vector<std::uint32_t> fixed_faces) {
  QUELLON_ASSERT(mesh.point_classes.size() == mesh.points.size(), "finish index: one class per point");
  QUELLON_ASSERT(mesh.tet_tags.size() == mesh.tets.size(), "finish index: one tag per tetrahedron");
  // Must precede the rest: curve neighbours, mobility and hints all read the point classes that
  // this changes.
  promote_face_points(mesh);
  const std::size_t n = mesh.points.size();
  FinishState state;
  state.mesh = &mesh;
  state.snap = snap;
  state.fixed_faces = std::move(fixed_faces);

  state.point_tets.resize(n);
  for (std::uint32_t t = 0; t < mesh.tets.size(); ++t)
    for (std::uint32_t c : mesh.tets[t]) {
      QUELLON_ASSERT(c < n, "finish index: tetrahedron corner out of range");
      state.point_tets[c].push_back(t);
    }
  for (std::uint32_t i = 0; i < mesh.boundary_triangles.size(); ++i)
    state.triangle_map[state_sorted_corners(mesh.boundary_triangles[i].corners)] = i;
  // Edges are stored smaller id first, so a lookup must order its pair the same way: edge (9, 4)
  // is found as {4, 9}.
  for (const BoundaryEdge& e : mesh.boundary_edges)
    state.edge_set.insert({std::min(e.points[0], e.points[1]), std::max(e.points[0], e.points[1])});
  for (const BoundaryEdge& e : mesh.boundary_edges) {
    const auto [a, b] = e.points;
    QUELLON_ASSERT(a < n && b < n, "finish index: boundary edge point out of range");
    const PointClass on_curve{1, e.curve};
    // Only a point tied to this very curve collects neighbours. With edges 10-11 and 11-12 on
    // curve 3, point 11 of that curve gets {10, 12}, while a pinned end point 10 gets no entry.
    if (mesh.point_classes[a].kind == on_curve.kind && mesh.point_classes[a].id == on_curve.id)
      state.curve_neighbours[a].push_back(b);
    if (mesh.point_classes[b].kind == on_curve.kind && mesh.point_classes[b].id == on_curve.id)
      state.curve_neighbours[b].push_back(a);
  }
  state.point_triangles.resize(n);
  // These corners need no range check here, as promote_face_points has already asserted each of
  // them.
  for (std::uint32_t i = 0; i < mesh.boundary_triangles.size(); ++i)
    for (std::uint32_t c : mesh.boundary_triangles[i].corners) state.point_triangles[c].push_back(i);

  state.mobility.resize(n);
  using Range = tbb::blocked_range<std::size_t>;
  tbb::parallel_for(Range(0, n, 4096), [&](const Range& r) {
    for (std::size_t p = r.begin(); p != r.end(); ++p) state.mobility[p] = mobility_of(state, static_cast<std::uint32_t>(p));
  });
  quellon::cancel::check_loop();

  // Hints start invalid and stay so for points off faces or without a parameter; project_hinted
  // then uses the plain projection.
  state.hints.assign(n, FaceHint{});
  state.tet_quality.assign(mesh.tets.size(), 0.0);
  if (snap) {
    tbb::parallel_for(Range(0, n, 1024), [&](const Range& r) {
      for (std::size_t p = r.begin(); p != r.end(); ++p) {
        const PointClass cls = mesh.point_classes[p];
        if (cls.kind != 2) continue;
        if (const auto uv = snap->face_parameter(2, cls.id, mesh.points[p])) state.hints[p] = {1, (*uv)[0], (*uv)[1]};
      }
    });
    quellon::cancel::check_loop();
  }
  tbb::parallel_for(Range(0, mesh.tets.size(), 1024), [&](const Range& r) {
    for (std::size_t t = r.begin(); t != r.end(); ++t) state.tet_quality[t] = tet_quality(mesh.points, mesh.tets[t]);
  });
  quellon::cancel::check_loop();

  state.tet_alive.assign(mesh.tets.size(), 1);
  state.triangle_alive.assign(mesh.boundary_triangles.size(), 1);
  state.pass_mark.assign(n, 0);
  state.batch_mark.assign(n, 0);
  // Stamp 0 means never changed: touch increments the counter before storing it, so the first real
  // stamp is 1.
  state.change_stamp.assign(n, 0);
  state.failure_stamp.assign(n, 0);
  return state;
}

}  // namespace finish

namespace improve {

const Vec3& point_at(const BlockMesh& mesh, std::uint32_t id) {
  QUELLON_ASSERT(id < mesh.points.size(), "finish: point id out of range");
  return mesh.points[id];
}

// Stamps grow strictly with each call. The counter and the dirty list are shared without locking,
// so calls must not run concurrently.
void touch(FinishState& state, std::uint32_t p) {
  QUELLON_ASSERT(p < state.pass_mark.size(), "improve::touch: point out of range");
  state.pass_mark[p] = state.pass_number;
  state.batch_mark[p] = state.batch_number;
  state.change_stamp[p] = ++state.change_counter;
  state.dirty.push_back(p);
}

// Finds the lists to update through the slot's stored corners, so call it before those are
// overwritten. Call it once per alive slot, since a second call would push the slot onto free_tets
// again.
void kill_tet(FinishState& state, std::uint32_t s) {
  QUELLON_ASSERT(s < state.tet_alive.size(), "improve::kill_tet: slot out of range");
  state.tet_alive[s] = 0;
  for (std::uint32_t c : state.mesh->tets[s]) {
    TetList& list = state.point_tets.at(c);
    // The last entry fills the gap, which is quick but does not keep order: removing 5 from {5, 8,
    // 9} leaves {9, 8}.
    const auto it = std::find(list.begin(), list.end(), s);
    if (it == list.end()) continue;
    *it = list.back();
    list.pop_back();
  }
  state.free_tets.push_back(s);
}

namespace {
template <class List>
List alive_of(const FinishState& state, std::span<const std::uint32_t> slots) {
  List alive;
  for (std::uint32_t s : slots) {
    QUELLON_ASSERT(s < state.tet_alive.size(), "improve::collect_alive: slot out of range");
    if (state.tet_alive[s]) alive.push_back(s);
  }
  return alive;
}
}  // namespace

std::vector<std::uint32_t> collect_alive(const FinishState& state, std::span<const std::uint32_t> slots) {
  return alive_of<std::vector<std::uint32_t>>(state, slots);
}

TetList collect_alive_inline(const FinishState& state, std::span<const std::uint32_t> slots) {
  return alive_of<TetList>(state, slots);
}

TriangleList faces_around(const FinishState& state, std::span<const std::uint32_t> triangles) {
  TriangleList faces;
  for (std::uint32_t i : triangles) {
    QUELLON_ASSERT(i < state.triangle_alive.size(), "improve::faces_around: triangle out of range");
    if (state.triangle_alive[i]) faces.push_back(state.mesh->boundary_triangles[i].face);
  }
  return faces;
}

std::optional<Vec3> project_hinted(const FinishState& state, std::uint32_t kind, std::uint32_t id,
                                   const Vec3& x, std::uint32_t h) {
  if (!state.snap) return std::nullopt;
  QUELLON_ASSERT(h < state.hints.size(), "improve::project_hinted: point out of range");
  const FaceHint& hint = state.hints[h];
  const PointClass cls = state.mesh->point_classes[h];
  // The u, v values belong to the surface of h's own entity and would be a meaningless start on
  // another one. From kind 3 up the id is not compared.
  if (hint.valid && cls.kind == kind && (kind >= 3 || cls.id == id)) {
    const auto r = state.snap->project_hinted(kind, id, x, {hint.u, hint.v});
    // A failed hinted projection gives none; the plain projection is not tried after it.
    if (!r) return std::nullopt;
    return r->first;
  }
  return state.snap->project(kind, id, x);
}

double centroid_distance(const FinishState& state, const std::array<std::uint32_t, 3>& corners,
                         std::uint32_t face, const Vec3& g) {
  std::optional<Vec3> foot;
  const auto& classes = state.mesh->point_classes;
  const auto on_face = std::find_if(corners.begin(), corners.end(), [&](std::uint32_t c) {
    QUELLON_ASSERT(c < classes.size(), "finish: point id out of range");
    return classes[c].kind == 2 && classes[c].id == face;
  });
  if (on_face != corners.end()) foot = project_hinted(state, 2, face, g, *on_face);
  else if (state.snap) foot = state.snap->project(2, face, g);
  // A failed projection also counts as distance 0, so a caller cannot tell it from a centroid
  // lying exactly on the face.
  return foot ? vec3::norm(vec3::sub(g, *foot)) : 0.0;
}

double triangle_deviation(const FinishState& state, const std::array<std::uint32_t, 3>& corners,
                          std::uint32_t face, const Vec3& x0, const Vec3& x1, const Vec3& x2) {
  const Vec3 g = vec3::div(vec3::add(vec3::add(x0, x1), x2), 3.0);
  const double dist = centroid_distance(state, corners, face, g);
  // For edges 3, 4 and 5 with the centroid 0.5 off the face the result is 0.1. The smallest
  // positive normal double keeps the divisor above zero when all three points coincide.
  const double longest = std::max({vec3::norm(vec3::sub(x1, x0)), vec3::norm(vec3::sub(x2, x1)),
                                   vec3::norm(vec3::sub(x0, x2)), std::numeric_limits<double>::min()});
  return dist / longest;
}

// The length is twice the triangle's area, and swapping b and c reverses the direction.
Vec3 triangle_normal(const BlockMesh& mesh, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const Vec3& pa = point_at(mesh, a);
  return vec3::cross(vec3::sub(point_at(mesh, b), pa), vec3::sub(point_at(mesh, c), pa));
}

}  // namespace improve
}  // namespace tessark
