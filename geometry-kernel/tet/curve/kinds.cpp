/*
 * Evaluates points, bend radii and frames of edge curves at an arc length s. Arcs turn s into an
 * angle directly; ellipses and splines look up their own parameter in a table, differentiate by it
 * and convert the result to arc-length terms. The intersection curve takes a point of its polyline
 * and moves it onto both surfaces. The frames feed refine_param, which reads tangent and curvature
 * as first and second derivatives by s, and the bend radii limit the sizes in resample.
 */
#include "geometry-kernel/tet/curve/kinds.hpp"

#include <cmath>
#include <limits>

#include "common/internal_error.hpp"

namespace tessark {

namespace {

using namespace vec3;

// An infinite radius means no bend; resample then leaves the size unlimited by curvature.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// +1 for a positive value or +0, -1 for a negative value or -0, NaN for NaN.
double signum(double x) { return std::isnan(x) ? NOT_A_NUMBER : std::copysign(1.0, x); }

// 1/κ of a curve with derivatives of lengths |D1| and |D1 × D2| = cross_length, or
// +infinity where it is straight or stationary.
double curve_bend_radius(double d1_length, double cross_length) {
  // The ratio does not depend on the speed of the parameter. A circle of radius 2 run by angle has
  // |D1| = 2 and a cross length of 4, so 4 / 8 = 0.5; at twice the speed it is 32 / 64, again 0.5.
  const double kappa = d1_length < 1e-15 ? 0.0 : cross_length / (d1_length * d1_length * d1_length);
  return kappa > 1e-12 ? 1.0 / kappa : INF;
}

// The unit tangent (times `orientation`) and the arc-length curvature vector of a curve
// with derivatives d1 and d2 by its own parameter; both zero where d1 vanishes.
CurveFrame frame_from_derivatives(const Vec3& point, const Vec3& d1, const Vec3& d2, double orientation) {
  CurveFrame f;
  f.point = point;
  const double g = dot(d1, d1);
  if (!(g > 0)) return f;
  const Vec3 t = div(d1, std::sqrt(g));
  f.tangent = scale(t, orientation);
  // Removes the part of d2 that only changes the speed, then divides by the squared speed. For d1
  // = (2,0,0) and d2 = (3,4,0) this leaves (0,4,0) / 4 = (0,1,0). The orientation plays no part,
  // because a second derivative keeps its sign when the direction is reversed.
  f.curvature = div(sub(d2, scale(t, dot(t, d2))), g);
  return f;
}

// The last entry is the total length, so s runs from 0 to it.
double table_end(const ArcLengthTable& table) {
  QUELLON_ASSERT(!table.lens.empty(), "edge curve with an empty arc-length table");
  return table.lens.back();
}

// +1 when the table's own parameter grows with s, -1 when it falls.
double table_orientation(const ArcLengthTable& table) {
  QUELLON_ASSERT(!table.params.empty(), "edge curve with an empty arc-length table");
  // Equal end parameters give a difference of +0 and so count as growing.
  return signum(table.params.back() - table.params.front());
}

}  // namespace

// ---- ArcCurve

double ArcCurve::param_end() const { return radius * std::abs(sweep); }

namespace {
// Beyond either end the angle stays at that end. Radius and sweep must be nonzero, since their
// product divides s. With radius 2, start 0 and sweep -π/2 the length is π, so s = π/2 gives t =
// 0.5 and the angle -π/4.
double arc_angle(const ArcCurve& arc, double s) {
  double t = s / (arc.radius * std::abs(arc.sweep));
  if (t < 0) t = 0;
  if (t > 1) t = 1;
  return arc.start + arc.sweep * t;
}
}  // namespace

Vec3 ArcCurve::point_at(double s) const {
  const double theta = arc_angle(*this, s);
  return add(center, scale(add(scale(u_axis, std::cos(theta)), scale(v_axis, std::sin(theta))), radius));
}

double ArcCurve::bend_at(double) const { return radius; }

CurveFrame ArcCurve::frame_at(double s) const {
  const double theta = arc_angle(*this, s);
  const double c = std::cos(theta), sn = std::sin(theta);
  const Vec3 radial = add(scale(u_axis, c), scale(v_axis, sn));
  CurveFrame f;
  f.point = add(center, scale(radial, radius));
  // The derivative by angle points against s when the sweep is negative, so the sign turns it
  // round.
  f.tangent = scale(add(scale(u_axis, -sn), scale(v_axis, c)), signum(sweep));
  // Points to the centre with length 1 / radius, whichever way the arc is run.
  f.curvature = div(scale(radial, -1.0), radius);
  return f;
}

// ---- EllipseCurve

double EllipseCurve::param_end() const { return table_end(table); }

Vec3 EllipseCurve::point_at(double s) const {
  const double t = table.param_at(s);
  return add(center, add(scale(u_axis, a * std::cos(t)), scale(v_axis, b * std::sin(t))));
}

double EllipseCurve::bend_at(double s) const {
  const double t = table.param_at(s);
  const double sn = std::sin(t), c = std::cos(t);
  // For a = 2 and b = 1 the radius is 1 / 2 = 0.5 at t = 0, the sharp end, and 8 / 2 = 4 at t =
  // π/2, the flat side.
  return std::pow(a * a * sn * sn + b * b * c * c, 1.5) / (a * b);
}

CurveFrame EllipseCurve::frame_at(double s) const {
  const double orientation = table_orientation(table);
  const double t = table.param_at(s);
  const double sn = std::sin(t), c = std::cos(t);
  const Vec3 d1 = add(scale(u_axis, -a * sn), scale(v_axis, b * c));
  const Vec3 d2 = add(scale(u_axis, -a * c), scale(v_axis, -b * sn));
  return frame_from_derivatives(point_at(s), d1, d2, orientation);
}

// ---- SplineCurve

double SplineCurve::param_end() const { return table_end(table); }

Vec3 SplineCurve::point_at(double s) const { return curve->eval(table.param_at(s)); }

double SplineCurve::bend_at(double s) const {
  const auto [p, d1, d2] = curve->eval_d2(table.param_at(s));
  return curve_bend_radius(norm(d1), norm(cross(d1, d2)));
}

CurveFrame SplineCurve::frame_at(double s) const {
  // The derivatives follow the spline's own parameter. If that falls as s grows, an unturned
  // tangent would send refine_param's steps away from p.
  const double orientation = table_orientation(table);
  const auto [p, d1, d2] = curve->eval_d2(table.param_at(s));
  return frame_from_derivatives(p, d1, d2, orientation);
}

// ---- PlaneSplineCurve

namespace {
Vec3 place(const PlaneSplineCurve& c, const Point2& q) {
  return add(add(c.origin, scale(c.normal, c.offset)), add(scale(c.u_axis, q[0]), scale(c.v_axis, q[1])));
}
// For derivatives, not points: origin and offset are constant and drop out on differentiation.
Vec3 in_plane(const PlaneSplineCurve& c, const Point2& d) { return add(scale(c.u_axis, d[0]), scale(c.v_axis, d[1])); }
}  // namespace

double PlaneSplineCurve::param_end() const { return table_end(table); }

Vec3 PlaneSplineCurve::point_at(double s) const { return place(*this, curve->eval(table.param_at(s))); }

double PlaneSplineCurve::bend_at(double s) const {
  const auto [p, d1, d2] = curve->eval_d2(table.param_at(s));
  // In the plane the cross product is a single number whose magnitude is the 3-D cross length, so
  // the radius needs no placing in space.
  return curve_bend_radius(std::hypot(d1[0], d1[1]), std::abs(d1[0] * d2[1] - d1[1] * d2[0]));
}

CurveFrame PlaneSplineCurve::frame_at(double s) const {
  const auto [p, d1, d2] = curve->eval_d2(table.param_at(s));
  return frame_from_derivatives(place(*this, p), in_plane(*this, d1), in_plane(*this, d2), 1.0);
}

// ---- IntersectionCurve

Vec3 curve::meet_surfaces(const Surface& a, const Surface& b, const Vec3& start, double tol) {
  Vec3 p = start, x = start;
  // When the steps run out, the last point is returned with no sign that it did not converge;
  // IntersectionCurve::point_at therefore checks how far it moved.
  for (int step = 0; step < 32; ++step) {
    const Surface::Foot fa = a.closest_point(p);
    const Surface::Foot fb = b.closest_point(p);
    const double c = dot(fa.normal, fb.normal);
    const double sin2 = 1 - c * c;
    // sin2 is the squared sine of the angle between the normals, so the limit is about 0.001
    // radians; the divisions below need it well away from zero.
    if (sin2 > 1e-6) {
      // The point nearest p on the line where the two tangent planes meet.
      const double ha = dot(fa.normal, sub(fa.point, p)), hb = dot(fb.normal, sub(fb.point, p));
      // Solves alpha + c beta = ha and c alpha + beta = hb, which puts x on both planes. For c =
      // 0.6 and ha = hb = 1, both are 0.4 / 0.64 = 0.625, and 0.625 + 0.6 * 0.625 = 1.
      const double alpha = (ha - c * hb) / sin2, beta = (hb - c * ha) / sin2;
      x = add(p, add(scale(fa.normal, alpha), scale(fb.normal, beta)));
    } else {
      // Nearly tangent surfaces: the planes' line is ill-defined; project across instead.
      x = b.closest_point(fa.point).point;
    }
    if (norm(sub(p, x)) < tol) break;
    p = x;
  }
  return x;
}

// The length is the polyline's, so s measures along the polyline and only approximately along the
// refined curve.
double IntersectionCurve::param_end() const { return polyline.param_end(); }

Vec3 IntersectionCurve::point_at(double s) const {
  const double length = param_end();
  const Vec3 start = curve::polyline_point_at(polyline, s);
  // The ends stay exactly on the polyline's end points, unrefined.
  if (s <= 0 || s >= length) return start;
  // On a curve of length 10 a refined point is accepted up to 0.5 from its sample; a NaN result
  // fails that comparison and gives the sample too.
  const Vec3 x = curve::meet_surfaces(surface_a, surface_b, start, tol);
  // A refinement that drifted far from its sample found another branch: keep the sample.
  return norm(sub(x, start)) <= 0.05 * length ? x : start;
}

double IntersectionCurve::bend_at(double s) const { return curve::polyline_bend_at(polyline, s); }

CurveFrame IntersectionCurve::frame_at(double s) const {
  const Vec3 p = point_at(s);
  // The curve lies in both surfaces, so its tangent is perpendicular to both normals. The cross
  // product gives only the line; its sign depends on the order of the surfaces and is taken from
  // the sampled tangent below.
  const Vec3 c = cross(surface_a.closest_point(p).normal, surface_b.closest_point(p).normal);
  const CurveFrame sampled = curve::polyline_frame_at(polyline, s);
  const double c_length = norm(c);
  // Where the surfaces touch tangentially the cross product vanishes, and the whole polyline frame
  // is used, its point included.
  if (!(c_length > 1e-9)) return sampled;
  CurveFrame f;
  f.point = p;
  f.tangent = scale(div(c, c_length), signum(dot(c, sampled.tangent)));
  // The curvature is left at its default zero, so h in refine_param is just the squared tangent
  // length and each step is the projection onto the tangent.
  return f;
}

}  // namespace tessark
