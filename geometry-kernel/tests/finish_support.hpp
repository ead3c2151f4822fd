#pragma once
// Fixtures of the finish-stage tests: a snap over planes, lines and spheres standing in
// for a block's discretised shape, and small meshes built from points and corner lists.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "geometry-kernel/tet/finish/flip.hpp"
#include "geometry-kernel/tet/finish/plan.hpp"
#include "geometry-kernel/tet/finish/relocate.hpp"
#include "geometry-kernel/tet/finish/state.hpp"
#include "geometry-kernel/tet/predicates.hpp"

namespace tessark::finish_test {

// Faces are planes, spheres or cylinders, edge curves are straight lines or circles.
// Entities listed in
// `unprojectable` answer none to every projection; `curve_foot_fails` makes only the
// plain projection of a curve fail (its polyline projection still works).
struct FakeSnap final : EdgeSnap {
  struct Plane {
    Vec3 point, normal;  // unit normal
  };
  struct Sphere {
    Vec3 centre;
    double radius = 1.0;
  };
  struct Line {
    Vec3 point, direction;  // unit direction
  };
  struct Cylinder {
    Vec3 point, axis;  // a point on the unit axis
    double radius = 1.0;
  };
  struct Circle {
    Vec3 centre, normal;  // unit normal of its plane
    double radius = 1.0;
  };
  std::map<std::uint32_t, Plane> planes;
  std::map<std::uint32_t, Sphere> spheres;
  std::map<std::uint32_t, Cylinder> cylinders;
  std::map<std::uint32_t, Line> lines;
  std::map<std::uint32_t, Circle> circles;
  std::set<std::pair<std::uint32_t, std::uint32_t>> unmovable, unprojectable;
  bool curve_foot_fails = false;
  // Counts projections when set (a shared counter would serialise parallel callers).
  bool count_calls = false;
  mutable std::atomic<std::uint64_t> calls{0};

  std::optional<Vec3> foot(std::uint32_t kind, std::uint32_t id, const Vec3& x) const {
    if (count_calls) calls.fetch_add(1, std::memory_order_relaxed);
    if (unprojectable.count({kind, id})) return std::nullopt;
    if (kind == 2) {
      if (auto it = planes.find(id); it != planes.end()) {
        const double d = vec3::dot(vec3::sub(x, it->second.point), it->second.normal);
        return vec3::sub(x, vec3::scale(it->second.normal, d));
      }
      if (auto it = spheres.find(id); it != spheres.end()) {
        const Vec3 r = vec3::sub(x, it->second.centre);
        return vec3::add(it->second.centre, vec3::scale(r, it->second.radius / vec3::norm(r)));
      }
      if (auto it = cylinders.find(id); it != cylinders.end())
        return onto_ring(x, it->second.point, it->second.axis, it->second.radius, false);
    }
    if (kind == 1) {
      if (auto it = lines.find(id); it != lines.end()) {
        const double t = vec3::dot(vec3::sub(x, it->second.point), it->second.direction);
        return vec3::add(it->second.point, vec3::scale(it->second.direction, t));
      }
      if (auto it = circles.find(id); it != circles.end())
        return onto_ring(x, it->second.centre, it->second.normal, it->second.radius, true);
    }
    return std::nullopt;
  }
  // x pushed radially to distance `radius` from the axis through c along unit u; onto the
  // plane through c as well when `in_plane`.
  static Vec3 onto_ring(const Vec3& x, const Vec3& c, const Vec3& u, double radius, bool in_plane) {
    const Vec3 d = vec3::sub(x, c);
    const double along = vec3::dot(d, u);
    const Vec3 radial = vec3::sub(d, vec3::scale(u, along));
    const Vec3 base = in_plane ? c : vec3::add(c, vec3::scale(u, along));
    return vec3::add(base, vec3::scale(radial, radius / vec3::norm(radial)));
  }
  std::optional<Point2> sphere_params(std::uint32_t id, const Vec3& x) const {
    auto it = spheres.find(id);
    if (it == spheres.end()) return std::nullopt;
    const Vec3 r = vec3::sub(x, it->second.centre);
    return Point2{std::atan2(r[1], r[0]), std::acos(r[2] / vec3::norm(r))};
  }

  std::optional<Vec3> project(std::uint32_t kind, std::uint32_t id, const Vec3& x) const override {
    if (kind == 1 && curve_foot_fails) return std::nullopt;
    return foot(kind, id, x);
  }
  std::optional<Vec3> project_to_polyline(std::uint32_t kind, std::uint32_t id, const Vec3& x) const override {
    return foot(kind, id, x);
  }
  std::optional<Point2> face_parameter(std::uint32_t kind, std::uint32_t id, const Vec3& x) const override {
    return kind == 2 ? sphere_params(id, x) : std::nullopt;
  }
  std::optional<std::pair<Vec3, Point2>> project_hinted(std::uint32_t kind, std::uint32_t id, const Vec3& x,
                                                        const Point2& hint) const override {
    const auto f = project(kind, id, x);
    if (!f) return std::nullopt;
    const auto uv = kind == 2 ? sphere_params(id, *f) : std::nullopt;
    return std::pair{*f, uv ? *uv : hint};
  }
  std::optional<Vec3> project_face_hinted(std::uint32_t kind, std::uint32_t id, const Vec3& x,
                                          const Point2&) const override {
    return foot(kind, id, x);
  }
  bool movable(std::uint32_t kind, std::uint32_t id) const override {
    return (kind == 1 || kind == 2) && !unmovable.count({kind, id});
  }
};

// A mesh of the given points (all kind 3: free inside, or promoted to a face) and
// tetrahedra, each turned positive; one region unless tags are given.
inline BlockMesh make_mesh(std::vector<Vec3> points, std::vector<TetCorners> tets,
                           std::vector<std::uint32_t> tags = {}) {
  BlockMesh mesh;
  mesh.points = std::move(points);
  mesh.point_classes.assign(mesh.points.size(), PointClass{3, 0});
  for (TetCorners& t : tets)
    if (predicates::orient3d_sign(mesh.points[t[0]], mesh.points[t[1]], mesh.points[t[2]], mesh.points[t[3]]) < 0)
      std::swap(t[2], t[3]);
  mesh.tets = std::move(tets);
  mesh.tet_tags = tags.empty() ? std::vector<std::uint32_t>(mesh.tets.size(), 0) : std::move(tags);
  return mesh;
}

// The faces of the tetrahedra that only one of them has: the outer surface of the set.
inline std::set<SortedTriple> outer_faces(const std::vector<TetCorners>& tets) {
  std::map<SortedTriple, int> count;
  for (const TetCorners& t : tets)
    for (unsigned f = 0; f < 4; ++f) {
      SortedTriple k = tets::face_corners(t, f);
      std::sort(k.begin(), k.end());
      ++count[k];
    }
  std::set<SortedTriple> once;
  for (const auto& [k, n] : count)
    if (n == 1) once.insert(k);
  return once;
}

// A cube [0, n - 1]^3 of lattice points, six tetrahedra per cell (all cells cut along
// the same diagonal, so they conform), points jittered by up to `jitter` of the spacing
// while every tetrahedron stays positive: inner points in space, face points in their
// face, edge points along their edge. Faces 0..5 are the planes x = 0, x = n - 1, y = 0,
// ...; edge curve 4 * pair + 2 * side_a + side_b runs along the axis outside `pair`
// ((x, y), (x, z), (y, z)). Corners are pinned.
struct Lattice {
  BlockMesh mesh;
  FakeSnap snap;
};

inline std::unique_ptr<Lattice> jittered_lattice(std::uint32_t n, double jitter, std::uint32_t seed) {
  auto lattice = std::make_unique<Lattice>();
  BlockMesh& mesh = lattice->mesh;
  const auto id = [n](std::uint32_t i, std::uint32_t j, std::uint32_t k) { return (i * n + j) * n + k; };
  std::vector<std::array<std::uint32_t, 3>> index;
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = 0; j < n; ++j)
      for (std::uint32_t k = 0; k < n; ++k) {
        mesh.points.push_back({double(i), double(j), double(k)});
        index.push_back({i, j, k});
      }
  const auto on_side = [n](std::uint32_t c) { return c == 0 ? 0 : c == n - 1 ? 1 : -1; };
  constexpr std::array<std::array<int, 2>, 3> PAIRS{{{0, 1}, {0, 2}, {1, 2}}};
  for (const auto& ijk : index) {
    std::vector<int> fixed;
    for (int a = 0; a < 3; ++a)
      if (on_side(ijk[a]) >= 0) fixed.push_back(a);
    PointClass cls{3, 0};
    if (fixed.size() == 3) cls = {0, 0};
    if (fixed.size() == 2) {
      const int pair = fixed[0] == 0 ? fixed[1] - 1 : 2;
      cls = {1, std::uint32_t(4 * pair + 2 * on_side(ijk[fixed[0]]) + on_side(ijk[fixed[1]]))};
    }
    mesh.point_classes.push_back(cls);
  }
  for (int pair = 0; pair < 3; ++pair)
    for (int sa = 0; sa < 2; ++sa)
      for (int sb = 0; sb < 2; ++sb) {
        Vec3 point{0, 0, 0}, direction{1, 1, 1};
        point[PAIRS[pair][0]] = sa * (n - 1.0);
        point[PAIRS[pair][1]] = sb * (n - 1.0);
        direction[PAIRS[pair][0]] = direction[PAIRS[pair][1]] = 0;
        lattice->snap.lines[4 * pair + 2 * sa + sb] = {point, direction};
      }
  for (int axis = 0; axis < 3; ++axis)
    for (int side = 0; side < 2; ++side) {
      Vec3 point{0, 0, 0}, normal{0, 0, 0};
      point[axis] = side * (n - 1.0);
      normal[axis] = 1;
      lattice->snap.planes[2 * axis + side] = {point, normal};
    }
  constexpr std::array<std::array<int, 3>, 6> ORDERS{
      {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  for (std::uint32_t i = 0; i + 1 < n; ++i)
    for (std::uint32_t j = 0; j + 1 < n; ++j)
      for (std::uint32_t k = 0; k + 1 < n; ++k)
        for (const auto& order : ORDERS) {
          std::array<std::uint32_t, 3> c{i, j, k};
          TetCorners t{};
          t[0] = id(c[0], c[1], c[2]);
          for (int s = 0; s < 3; ++s) {
            ++c[order[s]];
            t[s + 1] = id(c[0], c[1], c[2]);
          }
          const auto& p = mesh.points;
          if (predicates::orient3d_sign(p[t[0]], p[t[1]], p[t[2]], p[t[3]]) < 0) std::swap(t[2], t[3]);
          mesh.tets.push_back(t);
          mesh.tet_tags.push_back(0);
        }
  for (const SortedTriple& f : outer_faces(mesh.tets)) {
    int face = -1;
    for (int a = 0; a < 3 && face < 0; ++a) {
      const int s = on_side(index[f[0]][a]);
      if (s >= 0 && on_side(index[f[1]][a]) == s && on_side(index[f[2]][a]) == s) face = 2 * a + s;
    }
    mesh.boundary_triangles.push_back({0, 1, f, std::uint32_t(face)});
  }
  for (std::uint32_t p = 0; p < mesh.points.size(); ++p)
    for (int a = 0; a < 3; ++a) {
      std::array<std::uint32_t, 3> q = index[p];
      if (++q[a] >= n) continue;
      const std::uint32_t next = id(q[0], q[1], q[2]);
      int fixed = 0;
      for (int b = 0; b < 3; ++b)
        if (b != a && on_side(index[p][b]) >= 0) ++fixed;
      if (fixed == 2) {
        const PointClass cls = mesh.point_classes[mesh.point_classes[p].kind == 1 ? p : next];
        mesh.boundary_edges.push_back({{p, next}, cls.id});
      }
    }

  // Jitter, halving a point's offset until its tetrahedra are positive again.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-jitter, jitter);
  std::vector<std::vector<std::uint32_t>> around(mesh.points.size());
  for (std::uint32_t t = 0; t < mesh.tets.size(); ++t)
    for (std::uint32_t c : mesh.tets[t]) around[c].push_back(t);
  for (std::uint32_t p = 0; p < mesh.points.size(); ++p) {
    Vec3 offset{u(rng), u(rng), u(rng)};
    for (int a = 0; a < 3; ++a)
      if (on_side(index[p][a]) >= 0) offset[a] = 0;
    const Vec3 home = mesh.points[p];
    for (int attempt = 0; attempt < 8; ++attempt, offset = vec3::scale(offset, 0.5)) {
      mesh.points[p] = vec3::add(home, offset);
      const bool positive = std::all_of(around[p].begin(), around[p].end(), [&](std::uint32_t t) {
        const TetCorners& c = mesh.tets[t];
        const auto& q = mesh.points;
        return predicates::orient3d_sign(q[c[0]], q[c[1]], q[c[2]], q[c[3]]) > 0;
      });
      if (positive) break;
      mesh.points[p] = home;
    }
  }
  return lattice;
}

// Rounds over the bad alive tetrahedra in slot order, without batches: the flip search
// first, else a move of each corner in turn. Returns the number of plans applied.
inline std::size_t greedy_round(FinishState& state, double threshold = BAD_TET_DEG) {
  std::size_t applied = 0;
  const std::size_t slots = state.mesh->tets.size();
  for (std::uint32_t t = 0; t < slots; ++t) {
    if (!state.tet_alive[t] || !(state.tet_quality[t] < threshold)) continue;
    const ImprovePlan flip = improve::plan_flip(state, t);
    if (std::holds_alternative<ImprovePlan::Flip>(flip.value)) {
      improve::apply_plan(state, t, flip);
      ++applied;
      continue;
    }
    for (std::uint32_t v : state.mesh->tets[t]) {
      const ImprovePlan move = improve::plan_move(state, v);
      if (std::holds_alternative<ImprovePlan::Move>(move.value)) {
        improve::apply_plan(state, t, move);
        ++applied;
        break;
      }
      state.failure_stamp[v] = state.change_counter;
    }
  }
  return applied;
}

}  // namespace tessark::finish_test
