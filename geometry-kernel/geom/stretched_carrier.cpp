#include "geometry-kernel/geom/stretched_carrier.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "common/overloaded.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/geom/surface.hpp"

namespace tessark {

namespace {

using namespace vec3;

// A profile in the plane of (distance from the axis, height): control points, weights,
// knots and degree of a NurbsCurve2.
struct RevolvedProfile {
  std::vector<Point2> points;
  std::vector<double> weights;
  std::vector<double> knots;
  std::size_t degree = 0;
};

RevolvedProfile profile_of(const NurbsCurve2& c) { return {c.control_points, c.weights, c.knots, c.degree}; }

// The circle of radius r about (cx, cy) as a rational quadratic of four quarter arcs
// over [0, 4] (the parameter counts quarter turns), starting on +x, turning toward +y.
RevolvedProfile circle_of_quarters(double cx, double cy, double r) {
  const double w = std::numbers::sqrt2 / 2;
  RevolvedProfile p;
  p.points = {{cx + r, cy},     {cx + r, cy + r}, {cx, cy + r},     {cx - r, cy + r}, {cx - r, cy},
              {cx - r, cy - r}, {cx, cy - r},     {cx + r, cy - r}, {cx + r, cy}};
  p.weights = {1, w, 1, w, 1, w, 1, w, 1};
  p.knots = {0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4};
  p.degree = 2;
  return p;
}

// The meridian of a sphere of radius r from its south pole to its north pole, in
// (distance from the axis, height): two quarter arcs over [0, 2].
RevolvedProfile sphere_meridian(double r) {
  const double w = std::numbers::sqrt2 / 2;
  RevolvedProfile p;
  p.points = {{0, -r}, {r, -r}, {r, 0}, {r, r}, {0, r}};
  p.weights = {1, w, 1, w, 1};
  p.knots = {0, 0, 0, 1, 1, 2, 2, 2};
  p.degree = 2;
  return p;
}

// The revolution of `profile` about the axis through `origin` along unit `axis`, angles
// from unit `reference` (perpendicular to it), mapped by `map`: the control net of the
// revolved profile (9 rational quadratic turns in u) with every point mapped.
std::optional<Carrier> revolved_nurbs(const RevolvedProfile& profile, const Vec3& origin, const Vec3& axis,
                                      const Vec3& reference, const Transform& map) {
  const RevolvedProfile turn = circle_of_quarters(0, 0, 1);
  const Vec3 side = cross(axis, reference);
  const std::size_t n = profile.points.size();
  std::vector<Vec3> points(9 * n);
  std::vector<double> weights(9 * n);
  for (std::size_t k = 0; k < 9; ++k)
    for (std::size_t i = 0; i < n; ++i) {
      const auto [rho, h] = profile.points[i];
      const Vec3 radial = add(scale(reference, turn.points[k][0]), scale(side, turn.points[k][1]));
      points[k * n + i] = map.apply_point(add(add(origin, scale(axis, h)), scale(radial, rho)));
      weights[k * n + i] = turn.weights[k] * profile.weights[i];
    }
  auto built = NurbsSurface::create({2, profile.degree}, {turn.knots, profile.knots}, {9, n}, std::move(points),
                                    std::move(weights));
  if (!built.ok()) return std::nullopt;
  return Carrier{Carrier::Nurbs{std::make_shared<const NurbsSurface>(std::move(built).value())}};
}

// The extrusion origin + c₀(s) x + c₁(s) y + t direction (x, y, direction unit) mapped
// by `map`: the mapped profile in a frame square to the mapped direction.
std::optional<Carrier> mapped_extrusion(const RevolvedProfile& profile, const Vec3& origin, const Vec3& x, const Vec3& y,
                                        const Vec3& direction, const Transform& map) {
  const Vec3 d = unit_or_same(map.apply_direction(direction));
  auto square = [&](const Vec3& v) {
    const Vec3 m = map.apply_direction(v);
    return sub(m, scale(d, dot(m, d)));
  };
  const Vec3 mx = square(x), my = square(y);
  const Vec3 fx = unit_or_same(mx), fy = cross(d, fx);
  if (!(dot(fx, fx) > 0.5)) return std::nullopt;
  std::vector<Point2> points;
  points.reserve(profile.points.size());
  for (const auto& [a, b] : profile.points) {
    const Vec3 q = add(scale(mx, a), scale(my, b));
    points.push_back({dot(q, fx), dot(q, fy)});
  }
  auto curve = std::make_shared<const NurbsCurve2>(
      NurbsCurve2::create(profile.knots, std::move(points), profile.weights, profile.degree));
  return Carrier{Carrier::Extrusion{map.apply_point(origin), fx, fy, d, std::move(curve)}};
}

// The heights of `points` along the unit axis through `origin`, widened by 1 % of their
// range on both sides (and never below `floor`).
std::array<double, 2> height_range(std::span<const Vec3> points, const Vec3& origin, const Vec3& axis, double floor) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const Vec3& p : points) {
    const double h = dot(sub(p, origin), axis);
    lo = std::min(lo, h);
    hi = std::max(hi, h);
  }
  if (!(lo <= hi)) return {floor, floor + 1};
  const double pad = 0.01 * (hi - lo) + 1e-9 * std::max({std::abs(lo), std::abs(hi), 1e-300});
  return {std::max(lo - pad, floor), hi + pad};
}

// A segment of the line rho = slope h from height h0 to h1, as a profile.
RevolvedProfile cone_profile(double slope, std::array<double, 2> h) {
  return {{{slope * h[0], h[0]}, {slope * h[1], h[1]}}, {1, 1}, {0, 0, 1, 1}, 1};
}

// The face's mapped facets as a triangle-mesh surface.
Carrier facets_carrier(std::span<const Tri> triangles) {
  std::vector<Vec3> vertices;
  std::vector<std::array<std::uint32_t, 3>> corners;
  vertices.reserve(3 * triangles.size());
  for (const Tri& t : triangles) {
    const auto first = static_cast<std::uint32_t>(vertices.size());
    for (const Vec3& p : t.v) vertices.push_back(p);
    corners.push_back({first, first + 1, first + 2});
  }
  return {Carrier::Discrete{std::make_shared<const DiscreteSurface>(std::move(vertices), std::move(corners))}};
}

}  // namespace

std::optional<Carrier> stretched_carrier(const Carrier& c, const Transform& map, std::span<const Vec3> face_points,
                                         std::span<const Tri> face_triangles) {
  using R = std::optional<Carrier>;
  switch (c.kind()) {
    case CarrierKind::Plane:
    case CarrierKind::Facets:
    case CarrierKind::Discrete:
    case CarrierKind::Nurbs:
      return std::nullopt;
    case CarrierKind::Tube:
      return facets_carrier(face_triangles);
    default:
      break;
  }
  const Surface s = c.to_surface(face_points);
  const R image = std::visit(
      quellon::Overloaded{
          [&](const Surface::Cylinder& k) -> R {
            return mapped_extrusion(circle_of_quarters(0, 0, k.radius), k.origin, k.reference, cross(k.axis, k.reference),
                                    k.axis, map);
          },
          [&](const Surface::Extrusion& k) -> R {
            return mapped_extrusion(profile_of(*k.profile), k.origin, k.x, k.y, k.direction, map);
          },
          [&](const Surface::Sphere& k) -> R {
            return revolved_nurbs(sphere_meridian(k.radius), k.centre, k.axis, k.reference, map);
          },
          [&](const Surface::Cone& k) -> R {
            const auto h = height_range(face_points, k.apex, k.axis, 0.0);
            return revolved_nurbs(cone_profile(std::tan(k.half_angle), h), k.apex, k.axis, k.reference, map);
          },
          [&](const Surface::Torus& k) -> R {
            return revolved_nurbs(circle_of_quarters(k.major_radius, 0, k.minor_radius), k.centre, k.axis, k.reference,
                                  map);
          },
          [&](const Surface::Revolution& k) -> R {
            const Vec3 reference = unit_or_same(sub(k.reference, scale(k.axis, dot(k.reference, k.axis))));
            return revolved_nurbs(profile_of(*k.profile), k.origin, k.axis, reference, map);
          },
          [](const auto&) -> R { return std::nullopt; },
      },
      s.value);
  // Where no exact form could be built, the mapped facets still carry the bends.
  return image ? image : facets_carrier(face_triangles);
}

}  // namespace tessark
