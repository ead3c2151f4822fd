#pragma once
// Fixtures of the finish-stage tests: a snap over planes, lines and spheres standing in
// for a block's discretised shape, and small meshes built from points and corner lists.
#include <atomic>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "geometry-kernel/tet/finish/state.hpp"
#include "geometry-kernel/tet/predicates.hpp"

namespace tessark::finish_test {

// Faces are planes or spheres, edge curves are straight lines. Entities listed in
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
  std::map<std::uint32_t, Plane> planes;
  std::map<std::uint32_t, Sphere> spheres;
  std::map<std::uint32_t, Line> lines;
  std::set<std::pair<std::uint32_t, std::uint32_t>> unmovable, unprojectable;
  bool curve_foot_fails = false;
  mutable std::atomic<std::uint64_t> calls{0};

  std::optional<Vec3> foot(std::uint32_t kind, std::uint32_t id, const Vec3& x) const {
    ++calls;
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
    }
    if (kind == 1)
      if (auto it = lines.find(id); it != lines.end()) {
        const double t = vec3::dot(vec3::sub(x, it->second.point), it->second.direction);
        return vec3::add(it->second.point, vec3::scale(it->second.direction, t));
      }
    return std::nullopt;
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

}  // namespace tessark::finish_test
