/*
 * Maps points between a curved surface and its flat chart, both ways. The map kind is picked from
 * the surface type; extrusions also get an arc-length table and tubes keep their frames. Going
 * forward, a point is projected to an angle and a second parameter, the angle is taken relative to
 * the chart's offset, and the map gives the plane point. Going back, each map is undone and the
 * surface evaluated. Both directions read the same kind, offset and turn flag, so chart points
 * computed before one of these changes no longer match afterwards.
 */
#include "geometry-kernel/tet/surface/unroll_chart.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/internal_error.hpp"
#include "common/overloaded.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/tube.hpp"

namespace tessark {

// Needs major > minor, or k and e are not finite. `offset` reads `k`, so `k` must stay declared
// before it. With radii 3 and 1 and centre 0: scale 4, k = sqrt(2/4) ≈ 0.707, e = 2/sqrt(8) ≈
// 0.707, offset 0.
ChartMap::TorusConformal::TorusConformal(double major_, double minor_, double centre_)
    : scale(major_ + minor_ * std::cos(centre_)),
      major(major_),
      minor(minor_),
      centre(centre_),
      k(std::sqrt((major_ - minor_) / (major_ + minor_))),
      e(2.0 * minor_ / std::sqrt(major_ * major_ - minor_ * minor_)),
      offset(std::atan2(k * std::sin(centre_ / 2), std::cos(centre_ / 2))) {}

double ChartMap::scale() const {
  return std::visit([](const auto& m) { return m.scale; }, kind);
}

namespace unroll {

namespace {

using namespace vec3;

// Tube chart parameters (u', v') of q: the path segment whose end planes hold q, the
// angle about it blended between its two frames, and the arc length, extrapolated
// past the open ends.
std::array<double, 2> project_tube(const TubeFrames& tube, const Vec3& q) {
  const std::vector<TubeFrame>& f = tube.frames;
  const std::vector<Vec3>& p = tube.path->points;
  const std::size_t n = f.size();
  // Capped at n − 2 so that point i + 1 exists.
  std::size_t i = std::min<std::size_t>(tube.path->closest_point(q).segment, n - 2);
  // Moves to the neighbouring segment while q lies outside an end plane. The plane just crossed
  // cannot send the walk back, so it runs in one direction and n − 1 rounds suffice.
  for (std::size_t step = 0; step + 1 < n; ++step) {
    if (i > 0 && dot(sub(q, p[i]), f[i].tangent) < 0)
      --i;
    else if (i + 1 < n - 1 && dot(sub(q, p[i + 1]), f[i + 1].tangent) > 0)
      ++i;
    else
      break;
  }
  // Signed distances to the two end planes give the position between them: d0 = 1 and d1 = −3 make
  // tau 1/4. Planes that do not enclose a positive width fall back to the middle.
  const double d0 = dot(sub(q, p[i]), f[i].tangent), d1 = dot(sub(q, p[i + 1]), f[i + 1].tangent);
  double tau = d0 - d1 > 0 ? d0 / (d0 - d1) : 0.5;
  const bool first = i == 0, last = i + 1 == n - 1;
  // Open ends may extrapolate: the first segment keeps tau below 0, the last keeps it above 1, and
  // a lone segment keeps both.
  if (first && !last)
    tau = std::min(tau, 1.0);
  else if (last && !first)
    tau = std::max(tau, 0.0);
  else if (!first && !last)
    tau = std::clamp(tau, 0.0, 1.0);
  auto angle = [&](std::size_t j) {
    const Vec3 d = sub(q, p[j]);
    return std::atan2(dot(d, f[j].axis2), dot(d, f[j].axis1));
  };
  const double ti = angle(i), tj = angle(i + 1);
  // wrap takes the short way between the two angles, so 3.1 and −3.1 blend across π rather than
  // through 0. The angle uses the clamped tau, while the length keeps the extrapolated one.
  return {ti + std::clamp(tau, 0.0, 1.0) * wrap(tj - ti), f[i].length + tau * (f[i + 1].length - f[i].length)};
}

}  // namespace

double wrap(double a, bool full_turn) {
  // fmod keeps the sign of a, hence the added turn for negatives. For a = 3π/2 the result is −π/2,
  // or 3π/2 with `full_turn`.
  double w = std::fmod(a, TWO_PI);
  if (w < 0) w += TWO_PI;
  if (!full_turn && w > PI) w -= TWO_PI;
  return w;
}

std::optional<ArcTable> arc_table(const NurbsCurve2& profile) {
  const std::size_t count = profile.control_points.size();
  QUELLON_ASSERT(count < profile.knots.size() && profile.degree < profile.knots.size(), "profile knot index");
  const double t0 = profile.knots[profile.degree], t1 = profile.knots[count];
  // Written as a negation so that NaN knots are rejected too.
  if (!(t1 > t0)) return std::nullopt;
  ArcTable table;
  table.params.resize(ArcTable::SIZE);
  table.lengths.resize(ArcTable::SIZE);
  Point2 previous = profile.eval(t0);
  table.params[0] = t0;
  for (std::size_t i = 1; i < ArcTable::SIZE; ++i) {
    // The last parameter is t1 itself, not a rounded sum, so the table ends exactly at the
    // domain's end.
    const double t = i + 1 == ArcTable::SIZE ? t1 : t0 + (static_cast<double>(i) * (t1 - t0)) / 1024.0;
    const Point2 c = profile.eval(t);
    table.params[i] = t;
    table.lengths[i] = table.lengths[i - 1] + std::hypot(c[0] - previous[0], c[1] - previous[1]);
    previous = c;
  }
  const double length = table.total();
  if (!(length > 0) || !std::isfinite(length)) return std::nullopt;
  // `previous` now holds the profile's point at t1, so the gap is measured between the two ends.
  const Point2 a = profile.eval(t0);
  table.closed = std::hypot(previous[0] - a[0], previous[1] - a[1]) <= 1e-9 * length;
  return table;
}

std::optional<UnrollChart> create(std::shared_ptr<const Surface> surface, std::optional<TubeFrames> tube) {
  QUELLON_ASSERT(surface != nullptr, "unrolled chart without a surface");
  auto positive = [](double x) { return x > 0 && std::isfinite(x); };
  UnrollChart chart;
  // The branches fill the chart before judging it; a false result discards the chart, so a
  // half-filled one never gets out.
  bool made = std::visit(
      quellon::Overloaded{
          [&](const Surface::Cylinder& c) {
            chart.map.kind = ChartMap::Linear{c.radius};
            return positive(c.radius);
          },
          [&](const Surface::Cone& c) {
            const double s = std::sin(c.half_angle), co = std::cos(c.half_angle);
            chart.map.kind = ChartMap::Polar{s, co};
            // Both bounds protect later divisions: chart_to_surface divides by the sine, map_point
            // by the cosine.
            return s > 1e-6 && co > 1e-6;
          },
          [&](const Surface::Torus& t) {
            chart.map.kind = ChartMap::TorusRect{t.major_radius, t.minor_radius};
            return positive(t.major_radius) && positive(t.minor_radius);
          },
          [&](const Surface::Extrusion& e) {
            if (!e.profile) return false;
            chart.arc = arc_table(*e.profile);
            if (!chart.arc) return false;
            const double length = chart.arc->total();
            // Makes the chart's x an arc length. An open profile spans π, not 2π, so with offset 0
            // its angles stay clear of the wrap. At length 5 of an open profile of length 10, the
            // angle is π/2, the scale 10/π and x = 5.
            chart.map.kind = ChartMap::Linear{length / (chart.arc->closed ? TWO_PI : PI)};
            return true;
          },
          [&](const Surface::Tube& t) {
            if (!tube || !t.path) return false;
            QUELLON_ASSERT(tube->path == t.path && tube->frames.size() == t.path->points.size() &&
                               tube->frames.size() >= 2,
                           "tube frames do not match the tube's path");
            chart.tube = std::move(tube);
            chart.map.kind = ChartMap::Linear{t.radius};
            return positive(t.radius);
          },
          [](const auto&) { return false; },
      },
      surface->value);
  if (!made) return std::nullopt;
  chart.surface = std::move(surface);
  return chart;
}

double table_lookup(std::span<const double> xs, std::span<const double> ys, double x) {
  const std::size_t n = xs.size();
  QUELLON_ASSERT(n >= 2 && ys.size() == n, "table lookup needs two or more entries of each list");
  // Finds the first entry above x, then clamps so that i − 1 and i are both valid. With xs 0, 1, 3
  // and ys 0, 2, 6, x = 2 gives i = 2, tau = 0.5 and y = 4.
  const auto p = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), x) - xs.begin());
  const std::size_t i = std::clamp<std::size_t>(p, 1, n - 1);
  const double tau = xs[i] > xs[i - 1] ? std::clamp((x - xs[i - 1]) / (xs[i] - xs[i - 1]), 0.0, 1.0) : 0.0;
  return ys[i - 1] + tau * (ys[i] - ys[i - 1]);
}

Vec3 tube_point(const TubeFrames& tube, double a, double length, double radius) {
  const std::vector<TubeFrame>& f = tube.frames;
  const std::vector<Vec3>& p = tube.path->points;
  const std::size_t n = f.size();
  QUELLON_ASSERT(n >= 2 && p.size() == n, "tube frames do not match the tube's path");
  const auto below = std::upper_bound(f.begin(), f.end(), length,
                                      [](double l, const TubeFrame& frame) { return l < frame.length; });
  const std::size_t i = std::clamp<std::size_t>(static_cast<std::size_t>(below - f.begin()), 1, n - 1);
  // The unclamped tau carries the position past the path's ends, while tc holds the direction at
  // the end frame. The tiny floor avoids dividing by zero on a segment without length.
  const double tau = (length - f[i - 1].length) / std::max(f[i].length - f[i - 1].length, 1e-300);
  const double tc = std::clamp(tau, 0.0, 1.0);
  const double ca = std::cos(a), sa = std::sin(a);
  const Vec3 d0 = add(scale(f[i - 1].axis1, ca), scale(f[i - 1].axis2, sa));
  const Vec3 d1 = add(scale(f[i].axis1, ca), scale(f[i].axis2, sa));
  Vec3 dir = add(scale(d0, 1.0 - tc), scale(d1, tc));
  const double length2 = dot(dir, dir);
  const double norm2 = std::sqrt(length2);
  // A blend of two different unit directions is shorter than 1, which would pull the point inside
  // the radius. Exactly opposite directions cancel, and the point then stays on the path.
  if (length2 > 0 && std::isfinite(norm2)) dir = div(dir, norm2);
  return add(add(p[i - 1], scale(sub(p[i], p[i - 1]), tau)), scale(dir, radius));
}

Point2 map_point(const ChartMap& map, double w, double v) {
  return std::visit(
      quellon::Overloaded{
          [&](const ChartMap::Linear& m) -> Point2 { return {m.scale * w, v}; },
          [&](const ChartMap::Polar& m) -> Point2 {
            // At a half-angle of 30°, a full turn of w covers only π in the chart, since the scale
            // is 0.5.
            const double rho = v / m.radial, theta = m.scale * w;
            return {rho * std::cos(theta), rho * std::sin(theta)};
          },
          [&](const ChartMap::TorusRect& m) -> Point2 { return {m.scale * w, m.v_scale * v}; },
          [&](const ChartMap::TorusConformal& m) -> Point2 {
            // atan2 carries on smoothly where half passes π/2 and the tangent would jump.
            // Subtracting the offset puts v = 0 at y = 0.
            const double half = (v + m.centre) / 2;
            return {m.scale * w, m.scale * m.e * (std::atan2(m.k * std::sin(half), std::cos(half)) - m.offset)};
          },
      },
      map.kind);
}

std::array<double, 2> project(const UnrollChart& chart, const Vec3& q) {
  // Tubes come first because their parameters are measured against the path frames, not by the
  // surface's own projection.
  if (chart.tube) return project_tube(*chart.tube, q);
  const auto [u, v] = chart.surface->project(q);
  if (chart.arc) {
    const ArcTable& arc = *chart.arc;
    const double turn = arc.closed ? TWO_PI : PI;
    // Replaces the profile parameter by an angle proportional to arc length; halfway along a
    // closed profile gives π.
    return {table_lookup(arc.params, arc.lengths, u) * turn / arc.total(), v};
  }
  // Measures v from the map's centre, so the wrap falls on the opposite side of the minor circle.
  if (const auto* m = std::get_if<ChartMap::TorusConformal>(&chart.map.kind)) return {u, wrap(v - m->centre)};
  return {u, v};
}

double relative_angle(const UnrollChart& chart, double u) { return wrap(u - chart.angle_offset, chart.full_turn); }

Point2 surface_to_chart(const UnrollChart& chart, const Vec3& q) {
  auto [u, v] = project(chart, q);
  if (std::holds_alternative<ChartMap::TorusRect>(chart.map.kind)) {
    // Brings the minor angle into the rectangle's range: −π/2 becomes 3π/2.
    v = std::fmod(v, TWO_PI);
    if (v < 0) v += TWO_PI;
  }
  return map_point(chart.map, relative_angle(chart, u), v);
}

Vec3 chart_to_surface(const UnrollChart& chart, const Point2& p) {
  const auto [x, y] = p;
  const double s = chart.map.scale(), u0 = chart.angle_offset;
  const Surface& surface = *chart.surface;
  // For a tube, s is the radius. The blended point can lie off the surface, so the closest surface
  // point is returned.
  if (chart.tube) return surface.closest_point(tube_point(*chart.tube, x / s + u0, y, s)).point;
  if (chart.arc) {
    const ArcTable& arc = *chart.arc;
    // Undoes the offset in length units. A closed profile wraps, so −2 on a length of 10 becomes
    // 8; an open one is held at its ends by table_lookup.
    double length = x + s * u0;
    if (arc.closed) {
      length = std::fmod(length, arc.total());
      if (length < 0) length += std::abs(arc.total());
    }
    return surface.point_at(table_lookup(arc.lengths, arc.params, length), y);
  }
  return std::visit(
      quellon::Overloaded{
          [&](const ChartMap::Linear&) { return surface.point_at(x / s + u0, y); },
          [&](const ChartMap::Polar& m) {
            double theta = std::atan2(y, x);
            const double rho = std::sqrt(x * x + y * y);
            // atan2 gives negative angles for the part of a full-turn sector beyond π. With s =
            // 0.9 the sector ends at 1.8π, so −0.5π is lifted to 1.5π. With s = 0.5 it ends at π,
            // so −0.5π stays, as a point just before the start edge. The factor leaves room for
            // rounding.
            if (theta < 0 && chart.full_turn && theta + TWO_PI <= TWO_PI * s * 1.000000001) theta += TWO_PI;
            return surface.point_at(theta / s + u0, m.radial * rho);
          },
          [&](const ChartMap::TorusRect& m) { return surface.point_at(x / s + u0, y / m.v_scale); },
          [&](const ChartMap::TorusConformal& m) {
            // z is the atan2 value from map_point. Its inverse yields the absolute minor angle, so
            // the centre is not added back.
            const double z = y / (s * m.e) + m.offset;
            return surface.point_at(x / s + u0, 2.0 * std::atan2(std::sin(z), m.k * std::cos(z)));
          },
      },
      chart.map.kind);
}

}  // namespace unroll
}  // namespace tessark
