// Swept surfaces in the exact form they trace: an extruded or revolved line or circle
// is an analytic surface, a swept B-spline an exact NURBS surface. Each builder also
// tells whether the built normal runs against the sweep's own.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "geometry-kernel/step/geometry.hpp"

namespace tessark::step {

namespace {

using vec3::add;
using vec3::cross;
using vec3::dot;
using vec3::norm;
using vec3::scale;
using vec3::sub;

// NaN fails the first test and infinity the second, so both are refused along with the zero
// vector.
bool finite_nonzero(const Vec3& v) {
  const double length = norm(v);
  return length > 0.0 && std::isfinite(length);
}

// The foot of p on the axis through a along the unit direction.
Vec3 foot_on_axis(const Vec3& p, const Vec3& a, const Vec3& direction) {
  return add(a, scale(direction, dot(sub(p, a), direction)));
}

// A refusal by NurbsSurface::create becomes none here, so the sweep is reported as having no
// surface and the reason is dropped.
std::optional<StepSurface> shared_nurbs(std::array<std::size_t, 2> degrees, std::array<std::vector<double>, 2> knots,
                                        std::array<std::size_t, 2> counts, std::vector<Vec3> points,
                                        std::vector<double> weights) {
  auto built = NurbsSurface::create(degrees, std::move(knots), counts, std::move(points), std::move(weights));
  if (!built) return std::nullopt;
  return StepSurface{StepSurface::Nurbs{std::make_shared<const NurbsSurface>(std::move(built).value())}};
}

// The profile's parameter range: a B-spline's domain, [0, 1] for a line, a full turn
// for a circle.
std::array<double, 2> profile_range(const StepCurve& profile) {
  if (const auto* b = std::get_if<StepCurve::BSpline>(&profile.value)) {
    const NurbsCurve& c = b->curve;
    // The domain runs between two inner knots, not the outermost ones: with degree 2 and 5 control
    // points it is knots[2] to knots[5].
    return {c.knots[c.degree], c.knots[c.control_points.size()]};
  }
  if (profile.kind() == StepCurve::Kind::Circle) return {0.0, 2 * std::numbers::pi};
  return {0.0, 1.0};
}

// Whether the built surface's normal runs against the sweep's at the probe where the
// sweep's normal estimate `sweep_normal(Q, Δ)` is longest (the later one on ties).
template <class SweepNormal>
bool reversed_against(const StepCurve& profile, const StepSurface& built, SweepNormal sweep_normal) {
  const auto [t0, t1] = profile_range(profile);
  Vec3 kept_point{}, kept_normal{};
  // Starting below zero lets the first probe be kept even when its normal estimate has zero
  // length.
  double kept_length = -1.0;
  for (double t : probe_params(t0, t1)) {
    const Vec3 q = profile.point_at(t);
    // A forward difference stands in for the profile's tangent. It is not normalised: only the
    // relative lengths of the estimates and the sign of the final dot product matter.
    const Vec3 m = sweep_normal(q, sub(profile.point_at(t + 1e-6), q));
    const double length = norm(m);
    if (length >= kept_length) kept_point = q, kept_normal = m, kept_length = length;
  }
  const auto [u, v] = built.params_of(kept_point);
  return dot(kept_normal, built.normal_at(u, v)) < 0.0;
}

std::optional<StepSurface> extruded(const StepCurve& profile, const Vec3& vector, std::array<double, 2> v_range) {
  if (const auto* line = std::get_if<StepCurve::Line>(&profile.value)) {
    const Vec3 n = cross(line->vector, vector);
    // The test is relative, so it bounds the sine of the angle between line and sweep whatever
    // their lengths. A line along the sweep, or one of zero length, covers no area and gives none.
    if (norm(n) <= norm(line->vector) * 1e-12 * norm(vector)) return std::nullopt;
    return StepSurface{StepSurface::Plane{frame_from_axes(line->point, n, line->vector)}};
  }
  if (const auto* circle = std::get_if<StepCurve::Circle>(&profile.value)) {
    const Vec3 along = vec3::unit_or_same(vector);
    // Only a sweep square to the circle's plane gives a round cylinder; an oblique one would have
    // an elliptic section. A sweep against the circle's own z passes too, since the cross product
    // vanishes either way.
    if (norm(cross(circle->frame.z, along)) > 1e-9) return std::nullopt;
    return StepSurface{
        StepSurface::Cylinder{circle->radius, frame_from_axes(circle->frame.origin, along, circle->frame.x)}};
  }
  if (const auto* b = std::get_if<StepCurve::BSpline>(&profile.value)) {
    const NurbsCurve& c = b->curve;
    const std::size_t n = c.control_points.size();
    std::vector<Vec3> points;
    std::vector<double> weights;
    points.reserve(2 * n);
    weights.reserve(2 * n);
    // The two v points of a control point sit side by side, at 2i and 2i + 1, matching the counts
    // {n, 2}. Translation leaves a weight as it is, so each is entered twice.
    for (std::size_t i = 0; i < n; ++i) {
      points.push_back(add(c.control_points[i], scale(vector, v_range[0])));
      points.push_back(add(c.control_points[i], scale(vector, v_range[1])));
      weights.insert(weights.end(), 2, c.weights[i]);
    }
    const auto [v0, v1] = v_range;
    // Degree 1 over v0..v1 makes v count multiples of the sweep vector: with v_range {0, 2} and
    // vector (0, 0, 5) the second row lies 10 above the profile.
    return shared_nurbs({c.degree, 1}, {c.knots, {v0, v0, v1, v1}}, {n, 2}, std::move(points), std::move(weights));
  }
  return std::nullopt;
}

std::optional<StepSurface> revolved(const StepCurve& profile, const Vec3& a_point, const Vec3& axis) {
  if (const auto* line = std::get_if<StepCurve::Line>(&profile.value)) {
    const Vec3 p = line->point, d = line->vector;
    const double d_length = norm(d);
    const Vec3 offset = sub(p, a_point);
    // The triple product vanishes when line and axis share a plane. A skew line would trace a
    // hyperboloid, which none of the forms below can hold. The + 1 keeps some tolerance when the
    // point is close to a_point.
    if (std::abs(dot(offset, cross(d, axis))) > (norm(offset) + 1) * d_length * 1e-9) return std::nullopt;
    const Vec3 foot = foot_on_axis(p, a_point, axis);
    const double rho = norm(sub(p, foot));
    if (norm(cross(d, axis)) <= d_length * 1e-12) {
      // A line on the axis sweeps no area.
      if (!(rho > 0.0)) return std::nullopt;
      return StepSurface{StepSurface::Cylinder{rho, frame_from_axes(foot, axis, sub(p, foot))}};
    }
    // Line and axis are already known to be coplanar, so a line square to the axis meets it and
    // sweeps a flat plane.
    if (std::abs(dot(d, axis)) <= d_length * 1e-12)
      return StepSurface{StepSurface::Plane{frame_from_axes(foot, axis, std::nullopt)}};
    // The radial direction at the line's point; when that point is on the axis it has none, and
    // the part of d square to the axis serves instead.
    const Vec3 e = rho > 0.0 ? scale(sub(p, foot), 1.0 / rho)
                             : vec3::unit_or_same(sub(d, scale(axis, dot(d, axis))));
    // The slope is radius gained per unit of height. With axis z and e = x, d = (1, 0, 1) gives
    // π/4 and d = (-1, 0, 1) gives -π/4; reversing d changes nothing, as both products flip. The
    // divisor cannot be zero after the plane case above.
    const double semi_angle = std::atan(dot(d, e) / dot(d, axis));
    return StepSurface{StepSurface::Cone{rho, semi_angle, frame_from_axes(foot, axis, e)}};
  }
  if (const auto* circle = std::get_if<StepCurve::Circle>(&profile.value)) {
    const StepFrame& f = circle->frame;
    const double r = circle->radius;
    // The axis must lie in the circle's plane: parallel to it by the first test, and passing
    // through it by the second.
    if (std::abs(dot(f.z, axis)) > 1e-9 || std::abs(dot(f.z, sub(a_point, f.origin))) > (r + 1) * 1e-9)
      return std::nullopt;
    const Vec3 foot = foot_on_axis(f.origin, a_point, axis);
    const double rho = norm(sub(f.origin, foot));
    // A centre off the axis gives a torus; one on it, within rounding relative to the radius,
    // gives a sphere.
    if (rho > r * 1e-12)
      return StepSurface{StepSurface::Torus{rho, r, frame_from_axes(foot, axis, sub(f.origin, foot))}};
    return StepSurface{StepSurface::Sphere{r, frame_from_axes(foot, axis, std::nullopt)}};
  }
  if (const auto* b = std::get_if<StepCurve::BSpline>(&profile.value)) {
    const NurbsCurve& c = b->curve;
    const std::size_t n = c.control_points.size();
    constexpr double pi = std::numbers::pi;
    // A full circle as four rational quadratic arcs: the doubled inner knots join them at the
    // quarter turns, and u is the angle at those joins.
    std::vector<double> turn{0, 0, 0, pi / 2, pi / 2, pi, pi, 3 * pi / 2, 3 * pi / 2, 2 * pi, 2 * pi, 2 * pi};
    std::vector<Vec3> points(9 * n);
    std::vector<double> weights(9 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const Vec3 foot = foot_on_axis(c.control_points[i], a_point, axis);
      const Vec3 r = sub(c.control_points[i], foot), t = cross(axis, r);
      for (std::size_t k = 0; k < 9; ++k) {
        // Even k are points on the circle, odd k the corners of the square around it, pushed out
        // by √2 and weighted down by √2/2. For r = (2, 0, 0) about z, k = 0, 1, 2 give (2, 0, 0),
        // (2, 2, 0) and (0, 2, 0).
        const double theta = static_cast<double>(k) * pi / 4;
        const bool corner = k % 2 == 1;
        const double reach = corner ? std::numbers::sqrt2 : 1.0;
        points[k * n + i] = add(foot, scale(add(scale(r, std::cos(theta)), scale(t, std::sin(theta))), reach));
        weights[k * n + i] = corner ? c.weights[i] * (std::numbers::sqrt2 / 2) : c.weights[i];
      }
    }
    // Here u goes round the axis and v along the profile, the other way about from the extruded
    // B-spline; the index k * n + i follows from that.
    return shared_nurbs({2, c.degree}, {std::move(turn), c.knots}, {9, n}, std::move(points), std::move(weights));
  }
  return std::nullopt;
}

}  // namespace

// Eighths of the range without its ends: [0, 8] gives 1 to 7. Staying inside leaves room for the
// small forward step taken at each probe.
std::array<double, 7> probe_params(double t0, double t1) {
  std::array<double, 7> t{};
  for (std::size_t k = 1; k <= 7; ++k) t[k - 1] = t0 + (t1 - t0) * static_cast<double>(k) / 8.0;
  return t;
}

std::optional<SweptSurface> extrusion_surface(const StepCurve& profile, const Vec3& vector,
                                              std::array<double, 2> v_range) {
  // A sweep of no length (or an infinite one) traces no surface.
  if (!finite_nonzero(vector)) return std::nullopt;
  auto built = extruded(profile, vector, v_range);
  if (!built) return std::nullopt;
  // The sweep's own normal is the profile's tangent crossed with the sweep vector, in that order;
  // swapping them would invert the flag.
  const bool reversed =
      reversed_against(profile, *built, [&](const Vec3&, const Vec3& step) { return cross(step, vector); });
  return SweptSurface{std::move(*built), reversed};
}

std::optional<SweptSurface> revolution_surface(const StepCurve& profile, const Vec3& axis_point,
                                               const Vec3& axis_direction) {
  if (!finite_nonzero(axis_direction)) return std::nullopt;
  // foot_on_axis projects with a plain dot product, so the direction must have unit length from
  // here on.
  const Vec3 axis = vec3::unit_or_same(axis_direction);
  auto built = revolved(profile, axis_point, axis);
  if (!built) return std::nullopt;
  // The direction of revolution at q crossed with the profile's tangent. For a line rising along z
  // at x = 1 this is y × z = x, pointing away from the axis. A probe on the axis gives zero, so a
  // longer one decides.
  const bool reversed = reversed_against(profile, *built, [&](const Vec3& q, const Vec3& step) {
    const Vec3 r = sub(q, foot_on_axis(q, axis_point, axis));
    return cross(cross(axis, r), step);
  });
  return SweptSurface{std::move(*built), reversed};
}

}  // namespace tessark::step
