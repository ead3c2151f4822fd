/*
 * Evaluates curves and surfaces at parameters and finds the parameters that belong to a point. The
 * methods mostly visit the variant in `value` with one lambda per geometry type. The analytic
 * types compute in the local coordinates of their frame: in_frame carries the result out to space
 * and step_frame_local brings a point in, so the formulas don't depend on the placement. Inversion
 * uses a closed formula where there is one and iteration otherwise. Everything is const and keeps
 * no state, so calls may come in any order.
 */
#include "geometry-kernel/step/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tessark {

namespace {

using vec3::add;
using vec3::scale;
using vec3::sub;

// O + a X + b Y (+ c Z) of a frame.
Vec3 in_frame(const StepFrame& f, double a, double b, double c = 0.0) {
  return add(f.origin, add(add(scale(f.x, a), scale(f.y, b)), scale(f.z, c)));
}

// The point's coordinates in the frame.
Vec3 step_frame_local(const StepFrame& f, const Vec3& p) {
  // This undoes in_frame only while x, y and z are unit vectors at right angles; nothing here
  // normalises them.
  const Vec3 d = sub(p, f.origin);
  return {vec3::dot(d, f.x), vec3::dot(d, f.y), vec3::dot(d, f.z)};
}

// Joins the lambdas into one callable for std::visit. An alternative that no lambda accepts is a
// compile error, so a new geometry type has to be handled in each visit of its variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Newton on the squared distance from (x, y) to (a cos θ, b sin θ): the numerator of delta is half
// its first derivative, the denominator half its second. The start angle is already exact for a
// point on the ellipse; with a = 2, b = 1 the point (0, 1) gives atan2(1, 0) = π/2 and the first
// step is about 0. Both semi-axes must be nonzero.
double ellipse_param(double a, double b, double x, double y) {
  double theta = std::atan2(y / b, x / a);
  for (int step = 0; step < 20; ++step) {
    const double s = std::sin(theta), c = std::cos(theta);
    const double big_a = b * (b * s - y), big_b = a * (a * c - x);
    const double big_c = a * a * s * s + b * b * c * c - c * big_b, big_d = s * big_a;
    if (std::abs(big_c - big_d) < 1e-300) break;
    const double delta = (c * big_a - s * big_b) / (big_c - big_d);
    theta -= delta;
    if (std::abs(delta) < 1e-14) break;
  }
  return theta;
}

// Newton on the squared distance from (x, y) to (X(t), Y(t)) of a hyperbola or a
// parabola; `terms` gives the gradient and second derivative at t.
template <class Terms>
double newton_param(double t, int steps, Terms terms) {
  for (int step = 0; step < steps; ++step) {
    const auto [g, h] = terms(t);
    // A step is taken only where the second derivative is positive, so it goes downhill; elsewhere
    // the current t is returned.
    if (h <= 1e-300) return t;
    const double delta = g / h;
    t -= delta;
    if (std::abs(delta) < (std::abs(t) + 1) * 1e-14) break;
  }
  return t;
}

// The distance to a spline can have several minima, so samples pick the interval first and
// golden-section search refines it. The domain runs from knots[degree] to knots[n]; 3 control
// points give 16 · 4 = 64 intervals, 10 give 160.
double bspline_param(const NurbsCurve& c, const Vec3& p) {
  const std::size_t n = c.control_points.size();
  const double lo = c.knots[c.degree], hi = c.knots[n];
  const std::size_t intervals = 16 * std::max<std::size_t>(n, 4);
  const auto distance2 = [&](double t) {
    const Vec3 d = sub(c.eval(t), p);
    return vec3::dot(d, d);
  };
  double best_t = lo, best = distance2(lo);
  for (std::size_t i = 1; i <= intervals; ++i) {
    const double t = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(intervals);
    const double d = distance2(t);
    if (d < best) best = d, best_t = t;
  }
  const double h = (hi - lo) / static_cast<double>(intervals);
  double e = std::max(best_t - h, lo), w = std::min(best_t + h, hi);
  for (int step = 0; step < 80; ++step) {
    // Each step keeps about 0.618 of the bracket; 80 steps leave some 2e-17 of it, below what a
    // double resolves, so no tolerance is tested.
    const double b = (w - e) * 0.6180339887498949;
    const double c1 = w - b, c2 = e + b;
    if (distance2(c2) > distance2(c1))
      w = c2;
    else
      e = c1;
  }
  return 0.5 * (e + w);
}

}  // namespace

// ---- curves ------------------------------------------------------------------------

Vec3 StepCurve::point_at(double t) const {
  return std::visit(
      Overloaded{
          [&](const Line& l) { return add(l.point, scale(l.vector, t)); },
          [&](const Circle& c) { return in_frame(c.frame, c.radius * std::cos(t), c.radius * std::sin(t)); },
          [&](const Ellipse& e) {
            return in_frame(e.frame, e.semi_axis_1 * std::cos(t), e.semi_axis_2 * std::sin(t));
          },
          [&](const Hyperbola& h) {
            return in_frame(h.frame, h.semi_axis * std::cosh(t), h.semi_imag_axis * std::sinh(t));
          },
          [&](const Parabola& p) { return in_frame(p.frame, p.focal_dist * t * t, 2 * p.focal_dist * t); },
          [&](const BSpline& b) { return b.curve.eval(t); },
      },
      value);
}

// Undoes point_at for a point on the curve. A line projects p and divides by the squared length of
// its vector, which need not be a unit: 6 along a vector of length 2 is 12 / 4 = 3. Circle angles
// come from atan2, so they lie in −π to π and not in 0 to 2π.
double StepCurve::param_of(const Vec3& p) const {
  return std::visit(
      Overloaded{
          [&](const Line& l) { return vec3::dot(sub(p, l.point), l.vector) / vec3::dot(l.vector, l.vector); },
          [&](const Circle& c) {
            const Vec3 q = step_frame_local(c.frame, p);
            return std::atan2(q[1], q[0]);
          },
          [&](const Ellipse& e) {
            const Vec3 q = step_frame_local(e.frame, p);
            return ellipse_param(e.semi_axis_1, e.semi_axis_2, q[0], q[1]);
          },
          [&](const Hyperbola& hy) {
            const Vec3 q = step_frame_local(hy.frame, p);
            const double a = hy.semi_axis, b = hy.semi_imag_axis;
            return newton_param(std::asinh(q[1] / b), 30, [&](double t) {
              const double ch = std::cosh(t), sh = std::sinh(t);
              const double rx = a * ch - q[0], ry = b * sh - q[1];
              const double g = rx * a * sh + ry * b * ch;
              // The residuals times the second derivatives a cosh t and b sinh t, plus the squares
              // of the first derivatives. On the curve the residuals vanish and h is positive.
              const double h = ry * b * sh + rx * a * ch + (a * sh) * (a * sh) + (b * ch) * (b * ch);
              return std::array<double, 2>{g, h};
            });
          },
          [&](const Parabola& pa) {
            const Vec3 q = step_frame_local(pa.frame, p);
            const double f = pa.focal_dist;
            return newton_param(q[1] / (2 * f), 30, [&](double t) {
              const double rx = f * t * t - q[0], ry = 2 * f * t - q[1];
              const double g = 2 * f * ry + 2 * f * t * rx;
              const double h = 4 * f * f + (2 * f * t) * (2 * f * t) + 2 * f * rx;
              return std::array<double, 2>{g, h};
            });
          },
          [&](const BSpline& b) { return bspline_param(b.curve, p); },
      },
      value);
}

std::optional<double> StepCurve::period() const {
  constexpr double kTurn = 2 * std::numbers::pi;
  switch (kind()) {
    case Kind::Circle:
    case Kind::Ellipse:
      return kTurn;
    case Kind::Line:
    case Kind::Hyperbola:
    case Kind::Parabola:
      return std::nullopt;
    case Kind::BSpline: {
      const NurbsCurve& c = std::get<BSpline>(value).curve;
      const std::size_t n = c.control_points.size();
      const double lo = c.knots[c.degree], hi = c.knots[n];
      // s is the spline's size, the largest distance of a control point from the first. It makes
      // the closing test relative: at s = 1000 the ends may lie 1e-6 apart. Only positions are
      // compared, so a spline that closes with a corner has a period too.
      double s = 0.0;
      for (const Vec3& q : c.control_points) s = std::max(s, vec3::norm(sub(q, c.control_points[0])));
      if (vec3::norm(sub(c.eval(lo), c.eval(hi))) <= 1e-9 * std::max(s, 1e-300)) return hi - lo;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- surfaces ----------------------------------------------------------------------

Vec3 StepSurface::point_at(double u, double v) const {
  return std::visit(
      Overloaded{
          [&](const Plane& s) { return in_frame(s.frame, u, v); },
          [&](const Cylinder& s) {
            return in_frame(s.frame, s.radius * std::cos(u), s.radius * std::sin(u), v);
          },
          [&](const Cone& s) {
            // v runs along the axis and not along the slant: radius 1 and half-angle 45° give rho
            // = 3 at v = 2.
            const double rho = s.radius + v * std::tan(s.semi_angle);
            return in_frame(s.frame, rho * std::cos(u), rho * std::sin(u), v);
          },
          [&](const Sphere& s) {
            const double rho = s.radius * std::cos(v);
            return in_frame(s.frame, rho * std::cos(u), rho * std::sin(u), s.radius * std::sin(v));
          },
          [&](const Torus& s) {
            const double rho = s.major_radius + s.minor_radius * std::cos(v);
            return in_frame(s.frame, rho * std::cos(u), rho * std::sin(u), s.minor_radius * std::sin(v));
          },
          [&](const Nurbs& s) { return s.surface->point_at(u, v); },
      },
      value);
}

std::array<double, 2> StepSurface::params_of(const Vec3& p) const {
  using Params = std::array<double, 2>;
  return std::visit(
      Overloaded{
          [&](const Plane& s) {
            const Vec3 q = step_frame_local(s.frame, p);
            return Params{q[0], q[1]};
          },
          [&](const Cylinder& s) {
            const Vec3 q = step_frame_local(s.frame, p);
            return Params{std::atan2(q[1], q[0]), q[2]};
          },
          [&](const Cone& s) {
            const Vec3 q = step_frame_local(s.frame, p);
            const double c = std::cos(s.semi_angle), sn = std::sin(s.semi_angle);
            // Projects (rho, z) onto the slanted line, whose direction is (sn, c), and multiplies
            // by c to turn the length along it into height. For the local point (3, 0, 2) on the
            // cone of radius 1 and 45° that is 0.5 · (2 + 2) = 2.
            const double v = c * (q[2] * c + sn * (std::hypot(q[0], q[1]) - s.radius));
            return Params{std::atan2(q[1], q[0]), v};
          },
          [&](const Sphere& s) {
            const Vec3 q = step_frame_local(s.frame, p);
            return Params{std::atan2(q[1], q[0]), std::atan2(q[2], std::hypot(q[0], q[1]))};
          },
          [&](const Torus& s) {
            const Vec3 q = step_frame_local(s.frame, p);
            return Params{std::atan2(q[1], q[0]), std::atan2(q[2], std::hypot(q[0], q[1]) - s.major_radius)};
          },
          [&](const Nurbs& s) { return s.surface->closest_params(p); },
      },
      value);
}

Vec3 StepSurface::normal_at(double u, double v) const {
  // The differences aren't divided by 2h, since a positive factor doesn't change the direction.
  // They reach h beyond (u, v) on both sides, past the edge of the domain too when the point lies
  // on it. The order du × dv fixes which side the normal points to.
  constexpr double h = 1e-6;
  const Vec3 du = sub(point_at(u + h, v), point_at(u - h, v));
  const Vec3 dv = sub(point_at(u, v + h), point_at(u, v - h));
  return vec3::unit_or_same(vec3::cross(du, dv));
}

std::array<double, 5> StepSurface::derivative_sizes(double u, double v, double hu, double hv) const {
  return step::derivative_sizes_by([this](double a, double b) { return point_at(a, b); }, u, v, hu, hv);
}

Carrier StepSurface::to_carrier() const {
  return std::visit(
      Overloaded{
          [](const Plane& s) { return Carrier{Carrier::Plane{s.frame.origin, s.frame.z}}; },
          [](const Cylinder& s) {
            return Carrier{Carrier::Cylinder{s.frame.origin, s.frame.z, s.frame.x, s.radius}};
          },
          [](const Cone& s) {
            const double slope = std::tan(s.semi_angle);
            // A cone of half-angle 0 has its apex at infinity: it is the cylinder.
            if (slope == 0.0) return Carrier{Carrier::Cylinder{s.frame.origin, s.frame.z, s.frame.x, s.radius}};
            // The radius shrinks to 0 at height −radius / slope: radius 2 and slope 0.5 put the
            // apex 4 below the origin, slope −0.5 puts it 4 above.
            const Vec3 apex = sub(s.frame.origin, scale(s.frame.z, s.radius / slope));
            // A carrier cone opens along its axis; a negative half-angle (a cone that
            // narrows along z, as revolved lines give) opens along −z. The normal keeps
            // its side.
            if (slope < 0.0) return Carrier{Carrier::Cone{apex, scale(s.frame.z, -1.0), s.frame.x, -slope}};
            return Carrier{Carrier::Cone{apex, s.frame.z, s.frame.x, slope}};
          },
          [](const Sphere& s) { return Carrier{Carrier::Sphere{s.frame.origin, s.frame.z, s.frame.x, s.radius}}; },
          [](const Torus& s) {
            return Carrier{
                Carrier::Torus{s.frame.origin, s.frame.z, s.frame.x, s.major_radius, s.minor_radius}};
          },
          [](const Nurbs& s) { return Carrier{Carrier::Nurbs{s.surface}}; },
      },
      value);
}

// ---- parameter curves --------------------------------------------------------------

Point2 StepCurve2::point_at(double t) const {
  // No y axis is stored: it is x turned a quarter counterclockwise, (−x[1], x[0]), so a counts
  // along x and b along that.
  const auto on = [](const Point2& c, const Point2& x, double a, double b) {
    return Point2{c[0] + a * x[0] - b * x[1], c[1] + a * x[1] + b * x[0]};
  };
  return std::visit(
      Overloaded{
          [&](const Line& l) { return Point2{l.point[0] + t * l.vector[0], l.point[1] + t * l.vector[1]}; },
          [&](const Circle& c) { return on(c.origin, c.x, c.radius * std::cos(t), c.radius * std::sin(t)); },
          [&](const Ellipse& e) {
            return on(e.origin, e.x, e.semi_axis_1 * std::cos(t), e.semi_axis_2 * std::sin(t));
          },
          [&](const BSpline& b) { return b.curve.eval(t); },
      },
      value);
}

namespace step {

// `along_u` names the direction walked, not the one tested: it compares the two v ends, and so
// tells whether the surface closes in v.
bool seam_probe(const NurbsSurface& surface, bool along_u, std::array<double, 2> u_range,
                std::array<double, 2> v_range, double scale, int k) {
  const double f = static_cast<double>(k) / 8.0;
  Vec3 a, b;
  if (along_u) {
    const double t = u_range[0] + f * (u_range[1] - u_range[0]);
    a = surface.point_at(t, v_range[0]);
    b = surface.point_at(t, v_range[1]);
  } else {
    const double t = v_range[0] + f * (v_range[1] - v_range[0]);
    a = surface.point_at(u_range[0], t);
    b = surface.point_at(u_range[1], t);
  }
  return vec3::norm(sub(a, b)) > 1e-9 * scale;
}

}  // namespace step
}  // namespace tessark
