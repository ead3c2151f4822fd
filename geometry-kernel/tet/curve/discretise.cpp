/*
 * Turns each B-rep edge into a curve addressed by arc length, samples it and builds a tree over
 * the sample segments. For each edge, edge_curve drops repeated points and chooses a builder by
 * the recorded kind; a builder that returns null leaves the edge with its polyline. sample_curve
 * then takes ownership of the curve. Arcs and ellipses take their direction and extent from the
 * edge's points, splines from the recorded parameter range.
 */
#include "geometry-kernel/tet/curve/discretise.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "common/numeric_cast.hpp"
#include "common/overloaded.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/tet/curve/kinds.hpp"

namespace tessark::curve {

namespace {

using namespace vec3;

constexpr double TWO_PI = 2 * std::numbers::pi;

// d wrapped into [-π, π).
double wrap_angle(double d) {
  // fmod keeps the sign of its first argument, so a negative remainder is lifted by one turn. For
  // d = -3π/2 the remainder is -π/2, lifted to 3π/2, and the result is π/2.
  double r = std::fmod(d + std::numbers::pi, TWO_PI);
  if (r < 0) r += TWO_PI;
  return r - std::numbers::pi;
}

// The signed angle the points turn through about the centre: the sum of the wrapped
// steps between the angles `angle(P_j)` of consecutive points.
template <class Angle>
double swept_angle(std::span<const Vec3> points, Angle&& angle) {
  // Needs at least one point. From 170° to -170° the raw step is -340° and the wrapped one +20°,
  // so crossing the cut of atan2 does no harm. A closed circle sums to a full turn instead of 0,
  // as long as neighbouring points lie less than half a turn apart.
  double sweep = 0.0, last = angle(points[0]);
  for (std::size_t j = 1; j < points.size(); ++j) {
    const double a = angle(points[j]);
    sweep += wrap_angle(a - last);
    last = a;
  }
  return sweep;
}

// The length table of a curve from t0 to t1: 256 equal steps, each measured by two
// 3-point Gauss-Legendre rules (one per half) of the speed |C'(t)|.
template <class Speed>
ArcLengthTable gauss_length_table(double t0, double t1, Speed&& speed) {
  constexpr int STEPS = 256;
  constexpr double NODE = 0.7745966692414834;
  ArcLengthTable table;
  table.params.reserve(STEPS + 1);
  table.lens.reserve(STEPS + 1);
  table.params.push_back(t0);
  table.lens.push_back(0.0);
  for (int k = 1; k <= STEPS; ++k) {
    // Computed from t0 each time, so rounding does not build up over the steps.
    const double a = table.params.back(), b = t0 + (t1 - t0) * (static_cast<double>(k) / STEPS);
    // A quarter of the step is the half-width of each of its two halves. For a = 0 and b = 1 it is
    // 0.25, with midpoints 0.25 and 0.75. abs, min and max keep the length positive when t1 < t0
    // and the parameters run down.
    const double half = 0.25 * std::abs(b - a);
    double length = 0.0;
    for (const double mid : {std::min(a, b) + half, std::max(a, b) - half})
      length += half * (5.0 / 9.0 * speed(mid - NODE * half) + 8.0 / 9.0 * speed(mid) +
                        5.0 / 9.0 * speed(mid + NODE * half));
    table.params.push_back(b);
    table.lens.push_back(table.lens.back() + length);
  }
  return table;
}

bool finite_range(double lo, double hi) { return std::isfinite(lo) && std::isfinite(hi) && lo != hi; }

std::unique_ptr<CurveKind> arc(const BrepCurve::Circle& c, std::span<const Vec3> points) {
  if (!(c.radius > 0) || points.size() < 2) return nullptr;
  // With y = normal × x, positive angles turn counter-clockwise about the normal.
  const Vec3 x = c.x_axis, y = cross(c.normal, c.x_axis);
  const auto angle = [&](const Vec3& p) {
    const Vec3 d = sub(p, c.centre);
    return std::atan2(dot(y, d), dot(x, d));
  };
  const double sweep = swept_angle(points, angle);
  // Written as a negated comparison so that a NaN sweep is rejected too.
  if (!(std::abs(sweep) >= 1e-9)) return nullptr;
  return std::make_unique<ArcCurve>(c.centre, x, y, c.radius, angle(points[0]), sweep);
}

std::unique_ptr<CurveKind> plane_spline(const BrepCurve::ExtrusionSection& e) {
  // Sorted, so arc length runs toward larger t here, whereas spline() keeps the recorded
  // direction.
  const double lo = std::min(e.t_start, e.t_end), hi = std::max(e.t_start, e.t_end);
  if (!e.profile || !finite_range(lo, hi)) return nullptr;
  const NurbsCurve2& profile = *e.profile;
  auto table = gauss_length_table(lo, hi, [&](double t) {
    const Point2 d = profile.eval_d2(t)[1];
    return std::hypot(d[0], d[1]);
  });
  if (!(table.lens.back() > 0)) return nullptr;
  auto c = std::make_unique<PlaneSplineCurve>();
  c->table = std::move(table);
  c->curve = e.profile;
  c->origin = e.origin;
  c->u_axis = e.u;
  c->v_axis = e.v;
  c->normal = e.direction;
  c->offset = e.height;
  return c;
}

std::unique_ptr<CurveKind> ellipse(const BrepCurve::Ellipse& e, std::span<const Vec3> points) {
  const double a = e.radius_a, b = e.radius_b;
  if (points.size() < 2 || !(a > 0) || !(b > 0)) return nullptr;
  const auto angle = [&](const Vec3& p) {
    const Vec3 d = sub(p, e.centre);
    // Dividing by the radii maps the ellipse onto a unit circle, so this is the parameter t of a
    // cos t, b sin t used for the table below, not the geometric angle. With a = 4 and b = 2, the
    // offset (2√2, √2) gives π/4.
    return std::atan2(dot(e.axis_b, d) / b, dot(e.axis_a, d) / a);
  };
  const double start = angle(points[0]), sweep = swept_angle(points, angle);
  const double end = start + sweep;
  if (!(std::abs(sweep) >= 1e-9) || !finite_range(start, end)) return nullptr;
  constexpr int STEPS = 512;
  auto c = std::make_unique<EllipseCurve>();
  c->center = e.centre;
  c->u_axis = e.axis_a;
  c->v_axis = e.axis_b;
  c->a = a;
  c->b = b;
  c->table.params.reserve(STEPS + 1);
  c->table.lens.reserve(STEPS + 1);
  Vec3 last{};
  for (int k = 0; k <= STEPS; ++k) {
    const double t = start + sweep * k / STEPS;
    // The centre is left out because only differences between these points are used.
    const Vec3 p = add(scale(e.axis_a, a * std::cos(t)), scale(e.axis_b, b * std::sin(t)));
    c->table.params.push_back(t);
    // The length is a sum of chords over 512 steps, a little below the true arc length.
    c->table.lens.push_back(k == 0 ? 0.0 : c->table.lens.back() + norm(sub(p, last)));
    last = p;
  }
  if (!(c->table.lens.back() > 0)) return nullptr;
  return c;
}

std::unique_ptr<CurveKind> spline(const BrepCurve::Nurbs& n) {
  if (!n.curve || !finite_range(n.t_start, n.t_end)) return nullptr;
  const NurbsCurve& nurbs = *n.curve;
  auto table = gauss_length_table(n.t_start, n.t_end, [&](double t) { return norm(nurbs.eval_d2(t)[1]); });
  if (!(table.lens.back() > 0)) return nullptr;
  auto c = std::make_unique<SplineCurve>();
  c->table = std::move(table);
  c->curve = n.curve;
  return c;
}

// The meeting of two surfaces through the edge's polyline: each segment cut into parts
// of at most L/256, every part's start walked onto both surfaces (kept only when it moved
// at most max(0.05 L, the segment's length)), the edge's own ends at both ends.
std::unique_ptr<CurveKind> meeting(const BrepModel& brep, const BrepCurve::SurfaceIntersection& m,
                                   const BrepEdge& edge, const CurvePolyline& polyline) {
  if (m.face_a >= brep.surfaces.size() || m.face_b >= brep.surfaces.size()) return nullptr;
  const Surface &a = brep.surfaces[m.face_a], &b = brep.surfaces[m.face_b];
  const double length = polyline.lens.back();
  if (!(length > 0)) return nullptr;
  std::vector<Vec3> refined;
  for (std::size_t i = 0; i + 1 < polyline.points.size(); ++i) {
    const Vec3 &s = polyline.points[i], &e = polyline.points[i + 1];
    const double span = polyline.lens[i + 1] - polyline.lens[i];
    // At least one part, so each segment contributes its start point. With L = 256 a segment of
    // length 10.5 is cut into 11 parts.
    const double parts = std::max(std::ceil(span / (length / 256)), 1.0);
    const auto k = quellon::saturating_cast<std::size_t>(parts);
    // The segment's end is not added here: it is the start of the next segment, and the edge's
    // last point is appended after the loops.
    for (std::size_t j = 0; j < k; ++j) {
      const Vec3 q0 = add(s, scale(sub(e, s), static_cast<double>(j) / parts));
      const Vec3 q = meet_surfaces(a, b, q0, 1e-12 * length);
      // The limit keeps a sample from jumping to a distant branch of the meeting. With L = 100 and
      // a segment of length 2, a move of up to 5 is accepted. A NaN distance fails the test and
      // keeps q0.
      refined.push_back(norm(sub(q, q0)) <= std::max(0.05 * length, span) ? q : q0);
    }
  }
  // The walk may have shifted the first sample, so the recorded end is put back. The list is not
  // empty, since a positive length means at least one segment.
  refined.front() = edge.points.front();
  refined.push_back(edge.points.back());
  // The walked points have new distances, so the lengths are measured again.
  auto samples = dedup_points(refined);
  if (!samples) return nullptr;
  auto c = std::make_unique<IntersectionCurve>();
  c->surface_a = a;
  c->surface_b = b;
  // Must be read before the next line moves the samples away.
  c->tol = 1e-12 * samples->lens.back();
  c->polyline = std::move(*samples);
  return c;
}

}  // namespace

std::unique_ptr<CurveKind> edge_curve(const BrepModel& brep, const BrepEdge& edge) {
  std::optional<CurvePolyline> polyline = dedup_points(edge.points);
  if (!polyline) return nullptr;
  const std::span<const Vec3> points = edge.points;
  // A null result, as lines and polylines give on purpose, means the polyline below is used. Those
  // two spell out the pointer type because std::visit needs the same return type from each case.
  std::unique_ptr<CurveKind> c = std::visit(
      quellon::Overloaded{
          [&](const BrepCurve::Circle& circle) { return arc(circle, points); },
          [&](const BrepCurve::ExtrusionSection& e) { return plane_spline(e); },
          [&](const BrepCurve::Ellipse& e) { return ellipse(e, points); },
          [&](const BrepCurve::SurfaceIntersection& m) { return meeting(brep, m, edge, *polyline); },
          [&](const BrepCurve::Nurbs& n) { return spline(n); },
          [&](const BrepCurve::Line&) { return std::unique_ptr<CurveKind>(); },
          [&](const BrepCurve::Polyline&) { return std::unique_ptr<CurveKind>(); },
      },
      edge.curve.value);
  if (c) return c;
  return std::make_unique<CurvePolyline>(std::move(*polyline));
}

SnapCurve sample_curve(std::unique_ptr<CurveKind> curve, std::size_t recorded_points) {
  SnapCurve out;
  // An edge of 5 recorded points gets 4 * 16 = 64 segments, one of 100 points gets 400.
  const std::size_t segments = 4 * std::max<std::size_t>(recorded_points, 16);
  // The curve is used without a check, so callers must not pass null.
  const double length = curve->param_end();
  out.samples.reserve(segments + 1);
  for (std::size_t j = 0; j <= segments; ++j) {
    const double t = length * static_cast<double>(j) / static_cast<double>(segments);
    out.samples.push_back({t, curve->point_at(t)});
  }
  std::vector<Aabb> boxes(segments);
  std::vector<Vec3> centres(segments);
  for (std::size_t j = 0; j < segments; ++j) {
    // Box j belongs to the segment from sample j to j + 1. It bounds the straight chord, not the
    // curve's bulge between the two samples.
    const Vec3 &p = out.samples[j].point, &q = out.samples[j + 1].point;
    boxes[j].extend(p);
    boxes[j].extend(q);
    centres[j] = scale(add(p, q), 0.5);
  }
  out.bvh = Bvh::build(std::move(boxes), centres);
  out.curve = std::move(curve);
  return out;
}

BrepSnap discretise_edges(const BrepModel& brep) {
  BrepSnap snap;
  snap.brep = &brep;
  snap.entries.reserve(brep.edges.size());
  snap.shaped.reserve(brep.edges.size());
  for (const BrepEdge& edge : brep.edges) {
    std::unique_ptr<CurveKind> c = edge_curve(brep, edge);
    // A line, or an arc that fell back to its polyline, still counts as shaped; only the recorded
    // kind Polyline or a missing curve gives 0. An edge without a curve gets an empty entry, so
    // both lists stay indexed by edge.
    snap.shaped.push_back(c && edge.curve.kind() != BrepCurveKind::Polyline ? 1 : 0);
    if (c)
      snap.entries.emplace_back(sample_curve(std::move(c), edge.points.size()));
    else
      snap.entries.emplace_back(std::nullopt);
  }
  return snap;
}

}  // namespace tessark::curve
