#include "geometry-kernel/geom/import/flat_faces.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "common/text_format.hpp"
#include "geometry-kernel/csg/tri.hpp"

namespace tessark::import {
namespace {

// Round-off is sought only up to six significant digits: a patch that leaves its plane by
// more is curved, whatever its digits say.
constexpr double kRoundoffCap = 5e-6;
// Corners lie within this many round-offs of the fitted plane: each coordinate's share,
// the three of a corner together and the fitted plane's own error.
constexpr double kRoundoffSpan = 8.0;
// How far, in flatness tolerances of its planes, a corner may move onto them.
constexpr double kMoveLimit = 1e3;
// Rounds of giving up planes before every plane fitted to round-off is given up.
constexpr int kRounds = 8;
// Normals closer than this (sine of the angle) count as one direction at a corner.
constexpr double kParallel = 1e-3;

struct PatchPlane {
  Carrier::Plane plane;  // unit normal
  double bound = 0.0;    // how far its corners may lie off it
  bool rounded = false;  // flat only to round-off: its corners move onto it
};

// The least-squares plane of the points: the centroid, and the normal of the regression
// along the axis whose 2x2 minor of the scatter matrix is largest.
std::optional<Carrier::Plane> least_squares_plane(const std::vector<Vec3>& points) {
  if (points.size() < 3) return std::nullopt;
  Vec3 c{0.0, 0.0, 0.0};
  for (const Vec3& p : points) c = vec3::add(c, p);
  c = vec3::scale(c, 1.0 / static_cast<double>(points.size()));
  double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
  for (const Vec3& p : points) {
    const Vec3 r = vec3::sub(p, c);
    xx += r[0] * r[0], xy += r[0] * r[1], xz += r[0] * r[2];
    yy += r[1] * r[1], yz += r[1] * r[2], zz += r[2] * r[2];
  }
  const double dx = yy * zz - yz * yz, dy = xx * zz - xz * xz, dz = xx * yy - xy * xy;
  Vec3 n;
  if (dx >= dy && dx >= dz)
    n = {dx, xz * yz - xy * zz, xy * yz - xz * yy};
  else if (dy >= dz)
    n = {xz * yz - xy * zz, dy, xy * xz - yz * xx};
  else
    n = {xy * yz - xz * yy, xy * xz - yz * xx, dz};
  const double length = vec3::norm(n);
  if (!(length > 0.0) || !std::isfinite(length)) return std::nullopt;
  return Carrier::Plane{c, vec3::scale(n, 1.0 / length)};
}

double det3(const Vec3& a, const Vec3& b, const Vec3& c) { return vec3::dot(a, vec3::cross(b, c)); }

// The point nearest p on all the planes: exact on up to three independent ones, the
// others only checked by the caller.
std::optional<Vec3> onto_planes(const Vec3& p, const std::vector<const PatchPlane*>& planes) {
  std::vector<const Carrier::Plane*> basis{&planes[0]->plane};
  double best = kParallel;
  const Carrier::Plane* second = nullptr;
  for (const PatchPlane* q : planes) {
    const double s = vec3::norm(vec3::cross(basis[0]->normal, q->plane.normal));
    if (s > best) best = s, second = &q->plane;
  }
  if (second) {
    basis.push_back(second);
    const Vec3 axis = vec3::cross(basis[0]->normal, second->normal);
    double most = kParallel * vec3::norm(axis);
    const Carrier::Plane* third = nullptr;
    for (const PatchPlane* q : planes) {
      const double s = std::abs(vec3::dot(axis, q->plane.normal));
      if (s > most) most = s, third = &q->plane;
    }
    if (third) basis.push_back(third);
  }
  const std::size_t m = basis.size();
  // Twice: the second step removes what the first one left in rounding.
  Vec3 x = p;
  for (int step = 0; step < 2; ++step) {
    double rhs[3];
    for (std::size_t i = 0; i < m; ++i) rhs[i] = vec3::dot(basis[i]->normal, vec3::sub(basis[i]->origin, x));
    double lambda[3] = {0, 0, 0};
    const Vec3& n0 = basis[0]->normal;
    if (m == 1) {
      lambda[0] = rhs[0];
    } else if (m == 2) {
      const Vec3& n1 = basis[1]->normal;
      const double g01 = vec3::dot(n0, n1), det = 1.0 - g01 * g01;
      lambda[0] = (rhs[0] - g01 * rhs[1]) / det;
      lambda[1] = (rhs[1] - g01 * rhs[0]) / det;
    } else {
      // Three independent planes meet in one point: solve N x = N p + rhs by Cramer's rule.
      const Vec3 &n1 = basis[1]->normal, &n2 = basis[2]->normal;
      const double det = det3(n0, n1, n2);
      const Vec3 d = vec3::add(
          vec3::add(vec3::scale(vec3::cross(n1, n2), rhs[0]), vec3::scale(vec3::cross(n2, n0), rhs[1])),
          vec3::scale(vec3::cross(n0, n1), rhs[2]));
      x = vec3::add(x, vec3::scale(d, 1.0 / det));
      continue;
    }
    for (std::size_t i = 0; i < m; ++i) x = vec3::add(x, vec3::scale(basis[i]->normal, lambda[i]));
  }
  if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2])) return std::nullopt;
  return x;
}

// Each vertex's location: vertices at one point (zeros of either sign alike) move together.
std::vector<std::uint32_t> vertex_locations(const std::vector<Vec3>& vertices, std::uint32_t& count) {
  absl::flat_hash_map<std::array<std::uint64_t, 3>, std::uint32_t> seen;
  seen.reserve(vertices.size());
  std::vector<std::uint32_t> out(vertices.size());
  count = 0;
  for (std::size_t v = 0; v < vertices.size(); ++v) {
    std::array<std::uint64_t, 3> key;
    for (int k = 0; k < 3; ++k) key[k] = std::bit_cast<std::uint64_t>(vertices[v][k] == 0.0 ? 0.0 : vertices[v][k]);
    const auto [it, fresh] = seen.try_emplace(key, count);
    if (fresh) ++count;
    out[v] = it->second;
  }
  return out;
}

}  // namespace

double coordinates_roundoff(std::span<const Vec3> points) {
  // The finest digits any coordinate shows are those of the writer's format: its count of
  // significant digits (printf's %g) or of decimals (%f); shorter numbers lost only
  // trailing zeros. Values that are all float32, or as near one as their digits tell,
  // may be float32 written out (binary STL, or text of float32 data).
  int most_digits = 0, finest = std::numeric_limits<int>::max();
  bool single = true;
  double largest = 0.0;
  for (const Vec3& p : points)
    for (double x : p) {
      const quellon::text::DigitSpan digits = quellon::text::shortest_digit_span(x);
      if (digits.count == 0) continue;
      most_digits = std::max(most_digits, digits.count);
      finest = std::min(finest, digits.last_exponent);
      largest = std::max(largest, std::abs(x));
      const double unit = 0.5 * std::pow(10.0, digits.last_exponent);
      single = single && std::abs(x) <= static_cast<double>(std::numeric_limits<float>::max()) &&
               std::abs(x - static_cast<double>(static_cast<float>(x))) <= unit;
    }
  if (most_digits == 0) return 0.0;
  // Never below what double precision itself rounds to.
  const double relative = std::max({0.5 * std::pow(10.0, 1 - most_digits), single ? 0x1p-24 : 0.0, 0x1p-52});
  return std::max(relative * largest, 0.5 * std::pow(10.0, finest));
}

FlatFaces flat_faces(std::vector<Vec3> vertices, const std::vector<std::array<std::uint32_t, 3>>& corners,
                     const std::vector<std::vector<std::uint32_t>>& patches, const std::vector<Vec3>& normals,
                     double tol) {
  std::vector<std::optional<PatchPlane>> planes(patches.size());
  bool any_rounded = false;
  std::vector<std::uint32_t> own;
  std::vector<Vec3> points;
  for (std::size_t f = 0; f < patches.size(); ++f) {
    const std::vector<std::uint32_t>& patch = patches[f];
    const Vec3 p0 = vertices[corners[patch[0]][0]];
    const Vec3 nr = normals[patch[0]];
    const bool exact = std::all_of(patch.begin(), patch.end(), [&](std::uint32_t t) {
      return std::all_of(corners[t].begin(), corners[t].end(), [&](std::uint32_t v) {
        const Vec3& p = vertices[v];
        const double d = nr[0] * (p[0] - p0[0]) + nr[1] * (p[1] - p0[1]) + nr[2] * (p[2] - p0[2]);
        return std::abs(d) <= tol;
      });
    });
    if (exact) {
      planes[f] = PatchPlane{{p0, nr}, tol, false};
      continue;
    }
    own.clear();
    for (std::uint32_t t : patch) own.insert(own.end(), corners[t].begin(), corners[t].end());
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    points.clear();
    double scale = 0.0;
    for (std::uint32_t v : own) {
      points.push_back(vertices[v]);
      for (double x : vertices[v]) scale = std::max(scale, std::abs(x));
    }
    std::optional<Carrier::Plane> fitted = least_squares_plane(points);
    if (!fitted) continue;
    // Facing the way the patch's triangles face, as a plane of exact flatness does.
    Vec3 facing{0.0, 0.0, 0.0};
    for (std::uint32_t t : patch) facing = vec3::add(facing, normals[t]);
    if (vec3::dot(facing, fitted->normal) < 0.0) fitted->normal = vec3::scale(fitted->normal, -1.0);
    double off = 0.0;
    for (const Vec3& p : points) off = std::max(off, std::abs(vec3::dot(fitted->normal, vec3::sub(p, fitted->origin))));
    const double cap = kRoundoffCap * scale;
    if (!(off <= kRoundoffSpan * cap)) continue;  // curved: no digits explain it
    const double roundoff = std::min(coordinates_roundoff(points), cap);
    if (off <= kRoundoffSpan * roundoff) {
      planes[f] = PatchPlane{*fitted, kRoundoffSpan * roundoff, true};
      any_rounded = true;
    }
  }

  FlatFaces out;
  if (any_rounded) {
    std::uint32_t location_count = 0;
    const std::vector<std::uint32_t> location = vertex_locations(vertices, location_count);
    // The patches at each location, ascending.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> incidence;
    for (std::size_t f = 0; f < patches.size(); ++f)
      for (std::uint32_t t : patches[f])
        for (std::uint32_t v : corners[t]) incidence.push_back({location[v], static_cast<std::uint32_t>(f)});
    std::sort(incidence.begin(), incidence.end());
    incidence.erase(std::unique(incidence.begin(), incidence.end()), incidence.end());
    std::vector<std::size_t> first(location_count + 1, 0);
    for (const auto& [l, f] : incidence) ++first[l + 1];
    for (std::uint32_t l = 0; l < location_count; ++l) first[l + 1] += first[l];
    std::vector<Vec3> point_of(location_count);
    for (std::size_t v = 0; v < vertices.size(); ++v) point_of[location[v]] = vertices[v];

    const auto give_up_at = [&](std::uint32_t l) {
      for (std::size_t i = first[l]; i < first[l + 1]; ++i)
        if (auto& plane = planes[incidence[i].second]; plane && plane->rounded) plane.reset();
    };
    std::vector<std::optional<Vec3>> target(location_count);
    std::vector<const PatchPlane*> at;
    bool settled = false;
    for (int round = 0; round < kRounds && !settled; ++round) {
      bool failed = false;
      for (std::uint32_t l = 0; l < location_count; ++l) {
        target[l].reset();
        at.clear();
        bool rounded = false;
        double bound = 0.0;
        for (std::size_t i = first[l]; i < first[l + 1]; ++i)
          if (const auto& plane = planes[incidence[i].second]) {
            at.push_back(&*plane);
            rounded = rounded || plane->rounded;
            bound = std::max(bound, plane->bound);
          }
        if (!rounded) continue;
        const Vec3& p = point_of[l];
        std::optional<Vec3> q = onto_planes(p, at);
        const bool fits = q && vec3::norm(vec3::sub(*q, p)) <= kMoveLimit * bound &&
                          std::all_of(at.begin(), at.end(), [&](const PatchPlane* plane) {
                            return std::abs(vec3::norm(plane->plane.normal) - 1.0) <= 1e-9 &&
                                   std::abs(vec3::dot(plane->plane.normal, vec3::sub(*q, plane->plane.origin))) <=
                                       1e-2 * tol;
                          });
        if (fits) {
          target[l] = q;
        } else {
          give_up_at(l);
          failed = true;
        }
      }
      if (failed) continue;
      // No triangle may fold over or collapse.
      for (std::size_t t = 0; t < corners.size(); ++t) {
        const auto& c = corners[t];
        if (!target[location[c[0]]] && !target[location[c[1]]] && !target[location[c[2]]]) continue;
        Tri moved;
        for (int i = 0; i < 3; ++i) moved.v[i] = target[location[c[i]]].value_or(vertices[c[i]]);
        const Vec3 n = vec3::cross(vec3::sub(moved.v[1], moved.v[0]), vec3::sub(moved.v[2], moved.v[0]));
        if (moved.is_degenerate() || !(vec3::dot(n, normals[t]) > 0.0)) {
          for (std::uint32_t v : c)
            if (target[location[v]]) give_up_at(location[v]);
          failed = true;
        }
      }
      settled = !failed;
    }
    if (settled) {
      for (std::size_t v = 0; v < vertices.size(); ++v)
        if (const auto& q = target[location[v]]; q && *q != vertices[v]) {
          vertices[v] = *q;
          out.moved = true;
        }
    } else {
      for (auto& plane : planes)
        if (plane && plane->rounded) plane.reset();
    }
  }
  out.planes.reserve(planes.size());
  for (const auto& plane : planes) out.planes.push_back(plane ? std::optional(plane->plane) : std::nullopt);
  out.vertices = std::move(vertices);
  return out;
}

}  // namespace tessark::import
