#pragma once
// Closed region surfaces whose model entities are known exactly, for whole volume runs
// (constrained tetrahedralisation, refinement, finish): stacks of box layers, optionally
// pierced by cylindrical vias, a cylinder and a sphere. Every point carries its class
// (corner, curve, face), every triangle its face and the regions on its two sides, and
// the fake snap projects onto the true planes, cylinders, spheres, lines and circles.
// Planar faces get jittered interior points (no four of them cocircular), so their
// triangulations are Delaunay in the plane.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/tests/finish_support.hpp"
#include "geometry-kernel/tet/volume/cdt_tests.hpp"

namespace tessark::finish_test {

struct VolumeCase {
  std::string name;
  double h = 0.0;  // the spacing the surface was built at
  // Points, classes, boundary triangles (side0 the region the corners turn their
  // right-hand normal away from, side1 the other; 0 outside) and curve edges; no tets.
  BlockMesh surface;
  // Region k (tag k + 1): its triangles, right-hand normals pointing out of it.
  std::vector<std::vector<cdt::Triple>> regions;
  FakeSnap snap;
};

class CaseBuilder {
 public:
  CaseBuilder(VolumeCase& out, double h, std::uint32_t regions) : out_(out), h_(h), rng_(7) {
    out.h = h;
    out.regions.resize(regions);
  }

  std::uint32_t point(const Vec3& x, PointClass cls) {
    out_.surface.points.push_back(x);
    out_.surface.point_classes.push_back(cls);
    return static_cast<std::uint32_t>(out_.surface.points.size() - 1);
  }
  std::uint32_t corner(const Vec3& x) { return point(x, {0, 0}); }

  // The points from a to b along a straight edge curve, both ends included; the same
  // points for the same pair of ends whichever way round.
  std::vector<std::uint32_t> line(std::uint32_t a, std::uint32_t b) {
    const auto key = std::pair{std::min(a, b), std::max(a, b)};
    auto it = lines_.find(key);
    if (it == lines_.end()) {
      const Vec3 pa = out_.surface.points[key.first], pb = out_.surface.points[key.second];
      const Vec3 d = vec3::sub(pb, pa);
      const double length = vec3::norm(d);
      const std::uint32_t curve = next_curve_++;
      out_.snap.lines[curve] = {pa, vec3::scale(d, 1.0 / length)};
      const long segments = std::max(1L, std::lround(length / h_));
      std::vector<std::uint32_t> ids{key.first};
      for (long k = 1; k < segments; ++k)
        ids.push_back(point(vec3::add(pa, vec3::scale(d, double(k) / double(segments))), {1, curve}));
      ids.push_back(key.second);
      add_curve_edges(ids, curve, false);
      it = lines_.emplace(key, std::move(ids)).first;
    }
    std::vector<std::uint32_t> ids = it->second;
    if (ids.front() != a) std::reverse(ids.begin(), ids.end());
    return ids;
  }

  // A closed loop through the corners, the edge curves between them made as needed.
  std::vector<std::uint32_t> polygon(const std::vector<std::uint32_t>& corners) {
    std::vector<std::uint32_t> loop;
    for (std::size_t k = 0; k < corners.size(); ++k) {
      const auto part = line(corners[k], corners[(k + 1) % corners.size()]);
      loop.insert(loop.end(), part.begin(), part.end() - 1);
    }
    return loop;
  }

  // A circle about the z axis through (cx, cy, z), sampled at `n` points from angle 0.
  std::vector<std::uint32_t> circle(double cx, double cy, double z, double radius, std::uint32_t n) {
    const std::uint32_t curve = next_curve_++;
    out_.snap.circles[curve] = {{cx, cy, z}, {0, 0, 1}, radius};
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < n; ++i) {
      const double a = 2 * M_PI * i / n;
      ids.push_back(point({cx + radius * std::cos(a), cy + radius * std::sin(a), z}, {1, curve}));
    }
    add_curve_edges(ids, curve, true);
    return ids;
  }

  // Points per circle of this radius.
  std::uint32_t circle_points(double radius) const {
    return std::max<std::uint32_t>(8, std::uint32_t(std::lround(2 * M_PI * radius / h_)));
  }

  // A planar face normal to coordinate axis `axis` at `level`, bounded by closed loops
  // (outer first, holes after), `inside` telling its interior in the plane's coordinates
  // (axis + 1, axis + 2). `below` is the region on the side of decreasing `axis`.
  void planar_face(int axis, double level, const std::vector<std::vector<std::uint32_t>>& loops,
                   const std::function<bool(const Point2&)>& inside, std::uint32_t below, std::uint32_t above) {
    const std::uint32_t face = next_face_++;
    Vec3 origin{0, 0, 0}, normal{0, 0, 0};
    origin[axis] = level;
    normal[axis] = 1;
    out_.snap.planes[face] = {origin, normal};
    const int ua = (axis + 1) % 3, va = (axis + 2) % 3;
    std::vector<Point2> plane;
    std::vector<std::uint32_t> ids;
    std::vector<Edge2> constraints;
    for (const auto& loop : loops)
      for (std::size_t k = 0; k < loop.size(); ++k) {
        const Vec3& p = out_.surface.points[loop[k]];
        constraints.push_back({plane.size(), plane.size() - k + (k + 1) % loop.size()});
        plane.push_back({p[ua], p[va]});
        ids.push_back(loop[k]);
      }
    // Interior points on a jittered grid, kept clear of the loops.
    Point2 lo{1e300, 1e300}, hi{-1e300, -1e300};
    absl::flat_hash_map<std::pair<long, long>, std::vector<Point2>> near;
    const auto cell = [&](const Point2& q) { return std::pair{std::lround(q[0] / h_), std::lround(q[1] / h_)}; };
    for (const Point2& q : plane) {
      for (int c = 0; c < 2; ++c) lo[c] = std::min(lo[c], q[c]), hi[c] = std::max(hi[c], q[c]);
      near[cell(q)].push_back(q);
    }
    const auto clear = [&](const Point2& q) {
      const auto [ci, cj] = cell(q);
      for (long di = -1; di <= 1; ++di)
        for (long dj = -1; dj <= 1; ++dj) {
          const auto it = near.find(std::pair{ci + di, cj + dj});
          if (it == near.end()) continue;
          for (const Point2& b : it->second)
            if (std::hypot(q[0] - b[0], q[1] - b[1]) < 0.6 * h_) return false;
        }
      return true;
    };
    std::uniform_real_distribution<double> jitter(-0.2 * h_, 0.2 * h_);
    const std::size_t boundary = plane.size();
    for (double x = lo[0] + 0.5 * h_; x < hi[0]; x += h_)
      for (double y = lo[1] + 0.5 * h_; y < hi[1]; y += h_) {
        const Point2 q{x + jitter(rng_), y + jitter(rng_)};
        if (inside(q) && clear(q)) plane.push_back(q);
      }
    // A face too small for the grid gets the centre of its outer loop: a loop of
    // cocircular points alone (a small disc) leaves the tetrahedralisation stuck.
    if (plane.size() == boundary) {
      Point2 centre{0, 0};
      for (std::size_t k = 0; k < loops[0].size(); ++k)
        for (int c = 0; c < 2; ++c) centre[c] += plane[k][c] / double(loops[0].size());
      if (inside(centre)) plane.push_back(centre);
    }
    for (std::size_t k = boundary; k < plane.size(); ++k) {
      Vec3 x = origin;
      x[ua] = plane[k][0];
      x[va] = plane[k][1];
      ids.push_back(point(x, {2, face}));
    }
    const cdt2::Triangulation t = cdt2::triangulate(plane, constraints);
    QUELLON_ASSERT(t.missing.empty(), "volume corpus: a face's loop is not in its triangulation");
    for (const Cdt2::Triple& tri : cdt2::collect_triangles(t.cdt)) {
      const Point2 g{(plane[tri[0]][0] + plane[tri[1]][0] + plane[tri[2]][0]) / 3,
                     (plane[tri[0]][1] + plane[tri[1]][1] + plane[tri[2]][1]) / 3};
      if (inside(g)) emit({ids[tri[0]], ids[tri[1]], ids[tri[2]]}, normal, face, below, above);
    }
  }

  // The side of a cylinder about the z axis through (cx, cy) between its bottom and top
  // circles (each from `circle` with the same count, starting at angle 0): rings in
  // between, each turned half a step from the last.
  void cylinder_side(double cx, double cy, double radius, const std::vector<std::uint32_t>& bottom,
                     const std::vector<std::uint32_t>& top, std::uint32_t inside, std::uint32_t outside) {
    const std::uint32_t face = next_face_++;
    out_.snap.cylinders[face] = {{cx, cy, 0}, {0, 0, 1}, radius};
    const std::size_t n = bottom.size();
    const double z0 = out_.surface.points[bottom[0]][2], z1 = out_.surface.points[top[0]][2];
    // An even number of ring steps, so that the top ring starts at angle 0 again.
    const long steps = 2 * std::max(1L, std::lround((z1 - z0) / (h_ * std::sqrt(3.0)) ));
    std::vector<std::uint32_t> ring = bottom;
    for (long j = 0; j < steps; ++j) {
      std::vector<std::uint32_t> next = top;
      if (j + 1 < steps) {
        next.clear();
        const double z = z0 + (z1 - z0) * double(j + 1) / double(steps);
        for (std::size_t i = 0; i < n; ++i) {
          const double a = 2 * M_PI * (double(i) + 0.5 * double((j + 1) % 2)) / double(n);
          next.push_back(point({cx + radius * std::cos(a), cy + radius * std::sin(a), z}, {2, face}));
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t i1 = (i + 1) % n;
        const std::array<cdt::Triple, 2> tris =
            j % 2 == 0 ? std::array<cdt::Triple, 2>{{{ring[i], ring[i1], next[i]}, {ring[i1], next[i1], next[i]}}}
                       : std::array<cdt::Triple, 2>{{{ring[i], ring[i1], next[i1]}, {ring[i], next[i1], next[i]}}};
        for (const cdt::Triple& t : tris) {
          const Vec3 g = centroid(t);
          emit(t, {g[0] - cx, g[1] - cy, 0}, face, inside, outside);
        }
      }
      ring = std::move(next);
    }
  }

  // A sphere from an icosahedron whose faces are split into 4^levels triangles.
  void sphere(const Vec3& centre, double radius, int levels, std::uint32_t inside) {
    const std::uint32_t face = next_face_++;
    out_.snap.spheres[face] = {centre, radius};
    const double g = (1 + std::sqrt(5.0)) / 2;
    std::vector<Vec3> unit{{-1, g, 0}, {1, g, 0}, {-1, -g, 0}, {1, -g, 0}, {0, -1, g}, {0, 1, g},
                           {0, -1, -g}, {0, 1, -g}, {g, 0, -1}, {g, 0, 1}, {-g, 0, -1}, {-g, 0, 1}};
    std::vector<cdt::Triple> tris{{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                                  {11, 10, 2}, {10, 7, 6}, {7, 1, 8},   {3, 9, 4}, {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                                  {3, 8, 9},  {4, 9, 5},  {2, 4, 11},  {6, 2, 10}, {8, 6, 7},  {9, 8, 1}};
    for (Vec3& u : unit) u = vec3::scale(u, 1.0 / vec3::norm(u));
    for (int l = 0; l < levels; ++l) {
      std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> mid;
      const auto middle = [&](std::uint32_t a, std::uint32_t b) {
        const auto key = std::pair{std::min(a, b), std::max(a, b)};
        auto it = mid.find(key);
        if (it != mid.end()) return it->second;
        const Vec3 m = vec3::add(unit[a], unit[b]);
        unit.push_back(vec3::scale(m, 1.0 / vec3::norm(m)));
        return mid[key] = std::uint32_t(unit.size() - 1);
      };
      std::vector<cdt::Triple> finer;
      for (const cdt::Triple& t : tris) {
        const std::uint32_t ab = middle(t[0], t[1]), bc = middle(t[1], t[2]), ca = middle(t[2], t[0]);
        finer.insert(finer.end(), {{t[0], ab, ca}, {t[1], bc, ab}, {t[2], ca, bc}, {ab, bc, ca}});
      }
      tris = std::move(finer);
    }
    const std::uint32_t base = std::uint32_t(out_.surface.points.size());
    for (const Vec3& u : unit) point(vec3::add(centre, vec3::scale(u, radius)), {2, face});
    for (cdt::Triple t : tris) {
      for (std::uint32_t& v : t) v += base;
      emit(t, vec3::sub(centroid(t), centre), face, inside, 0);
    }
  }

 private:
  Vec3 centroid(const cdt::Triple& t) const {
    const auto& p = out_.surface.points;
    return vec3::scale(vec3::add(vec3::add(p[t[0]], p[t[1]]), p[t[2]]), 1.0 / 3.0);
  }

  // Turns the triangle's right-hand normal along `toward` (pointing into `positive`),
  // records it and lists it in both regions, facing out of each.
  void emit(cdt::Triple t, const Vec3& toward, std::uint32_t face, std::uint32_t negative, std::uint32_t positive) {
    if (vec3::dot(improve::triangle_normal(out_.surface, t[0], t[1], t[2]), toward) < 0) std::swap(t[1], t[2]);
    out_.surface.boundary_triangles.push_back({negative, positive, t, face});
    if (negative) out_.regions[negative - 1].push_back(t);
    if (positive) out_.regions[positive - 1].push_back({t[0], t[2], t[1]});
  }

  void add_curve_edges(const std::vector<std::uint32_t>& ids, std::uint32_t curve, bool closed) {
    for (std::size_t k = 0; k + 1 < ids.size() + (closed ? 1 : 0); ++k)
      out_.surface.boundary_edges.push_back({{ids[k], ids[(k + 1) % ids.size()]}, curve});
  }

  VolumeCase& out_;
  double h_;
  std::mt19937_64 rng_;
  std::uint32_t next_face_ = 0, next_curve_ = 0;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> lines_;
};

// Layers [0, x] x [0, y] between consecutive `levels`, region l + 1 for layer l, each
// pierced by cylindrical vias of radius `via_radius` at `vias` (x, y), the via of layer
// l at k a region of its own (after all layers, layer by layer).
inline std::unique_ptr<VolumeCase> layer_stack(std::string name, double x, double y, const std::vector<double>& levels,
                                               const std::vector<Point2>& vias, double via_radius, double h) {
  const auto layers = std::uint32_t(levels.size() - 1);
  const auto via_count = std::uint32_t(vias.size());
  auto out = std::make_unique<VolumeCase>();
  out->name = std::move(name);
  CaseBuilder b(*out, h, layers * (1 + via_count));
  const auto layer_tag = [&](std::size_t l) { return l < layers ? std::uint32_t(l + 1) : 0u; };
  const auto via_tag = [&](std::size_t l, std::size_t k) {
    return l < layers ? std::uint32_t(layers + 1 + l * via_count + k) : 0u;
  };
  std::vector<std::array<std::uint32_t, 4>> corners;
  std::vector<std::vector<std::vector<std::uint32_t>>> circles(levels.size());
  const std::uint32_t around = b.circle_points(via_radius);
  for (double z : levels) {
    corners.push_back({b.corner({0, 0, z}), b.corner({x, 0, z}), b.corner({x, y, z}), b.corner({0, y, z})});
    for (const Point2& v : vias) circles[corners.size() - 1].push_back(b.circle(v[0], v[1], z, via_radius, around));
  }
  const auto in_via = [&](const Point2& q, std::size_t k) {
    return std::hypot(q[0] - vias[k][0], q[1] - vias[k][1]) < via_radius;
  };
  for (std::size_t l = 0; l < levels.size(); ++l) {
    const std::size_t below = l == 0 ? layers : l - 1;  // no layer below the first
    std::vector<std::vector<std::uint32_t>> loops{b.polygon({corners[l][0], corners[l][1], corners[l][2], corners[l][3]})};
    loops.insert(loops.end(), circles[l].begin(), circles[l].end());
    b.planar_face(
        2, levels[l], loops,
        [&](const Point2& q) {
          if (!(q[0] > 0 && q[0] < x && q[1] > 0 && q[1] < y)) return false;
          for (std::size_t k = 0; k < vias.size(); ++k)
            if (in_via(q, k)) return false;
          return true;
        },
        layer_tag(below), layer_tag(l));
    for (std::size_t k = 0; k < vias.size(); ++k)
      b.planar_face(2, levels[l], {circles[l][k]}, [&, k](const Point2& q) { return in_via(q, k); },
                    via_tag(below, k), via_tag(l, k));
  }
  for (std::uint32_t l = 0; l < layers; ++l) {
    const auto& c0 = corners[l];
    const auto& c1 = corners[l + 1];
    const std::uint32_t tag = layer_tag(l);
    // Each side as (axis, level, its four corners, whether the layer lies above it).
    const std::array<std::tuple<int, double, std::vector<std::uint32_t>, bool>, 4> sides{{
        {0, 0.0, {c0[0], c0[3], c1[3], c1[0]}, true},
        {0, x, {c0[1], c0[2], c1[2], c1[1]}, false},
        {1, 0.0, {c0[0], c0[1], c1[1], c1[0]}, true},
        {1, y, {c0[3], c0[2], c1[2], c1[3]}, false},
    }};
    for (const auto& [axis, level, quad, above] : sides) {
      Point2 lo{1e300, 1e300}, hi{-1e300, -1e300};
      for (std::uint32_t v : quad) {
        const Vec3& p = out->surface.points[v];
        const Point2 q{p[(axis + 1) % 3], p[(axis + 2) % 3]};
        for (int c = 0; c < 2; ++c) lo[c] = std::min(lo[c], q[c]), hi[c] = std::max(hi[c], q[c]);
      }
      b.planar_face(
          axis, level, {b.polygon(quad)},
          [lo, hi](const Point2& q) { return q[0] > lo[0] && q[0] < hi[0] && q[1] > lo[1] && q[1] < hi[1]; },
          above ? 0 : tag, above ? tag : 0);
    }
    for (std::size_t k = 0; k < vias.size(); ++k)
      b.cylinder_side(vias[k][0], vias[k][1], via_radius, circles[l][k], circles[l + 1][k], via_tag(l, k), tag);
  }
  return out;
}

// A cylinder about the z axis through the origin, from z = 0 to `height`.
inline std::unique_ptr<VolumeCase> cylinder(double radius, double height, double h) {
  auto out = std::make_unique<VolumeCase>();
  out->name = "cylinder";
  CaseBuilder b(*out, h, 1);
  const std::uint32_t n = b.circle_points(radius);
  const auto bottom = b.circle(0, 0, 0, radius, n), top = b.circle(0, 0, height, radius, n);
  const auto in_disc = [radius](const Point2& q) { return std::hypot(q[0], q[1]) < radius; };
  b.planar_face(2, 0.0, {bottom}, in_disc, 0, 1);
  b.planar_face(2, height, {top}, in_disc, 1, 0);
  b.cylinder_side(0, 0, radius, bottom, top, 1, 0);
  return out;
}

inline std::unique_ptr<VolumeCase> sphere(double radius, int levels) {
  auto out = std::make_unique<VolumeCase>();
  out->name = "sphere";
  // The icosahedron's edge is 1.05 radii; each level halves it.
  CaseBuilder b(*out, 1.05 * radius / std::pow(2.0, levels), 1);
  b.sphere({0, 0, 0}, radius, levels, 1);
  return out;
}

}  // namespace tessark::finish_test
