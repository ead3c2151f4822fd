/*
 * Finds the curve of a chain of points by trying recognisers in turn, the first answer winning:
 * stored feature curves, then a line from the points alone, then shapes derived from the carriers
 * of the faces around the chain. A circle may be accepted although points stand slightly off it,
 * so settle_onto_circle has to run on the same points after edge_curve to bring them onto it.
 */
#include "geometry-kernel/brep/edge_curve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry-kernel/brep/meridian.hpp"
#include "geometry-kernel/geom/nurbs.hpp"

namespace tessark::build {

namespace {

// The smallest positive normal double, which keeps the scale passed on by axis_circle above zero
// for a chain of no length.
constexpr double kTiny = std::numeric_limits<double>::min();
// How far off two tangent surfaces a seam's chain may stand, as a share of the seam's
// radius: well beyond the sag of a solid's facets.
constexpr double kSeamBand = 1e-2;

// Two checked lookups: the recovered face gives its complex face, and that gives the carrier.
// Passing a complex face index here would pick the wrong carrier.
const Carrier& carrier_of(const CurveContext& ctx, std::uint32_t face) {
  return at(ctx.plc.carriers, at(ctx.faces, face, "face").plc_face, "complex face");
}

// The negated test makes a NaN coordinate count as outside.
bool inside_grown(const Box& box, const Vec3& p, double grow) {
  for (int k = 0; k < 3; ++k)
    if (!(p[k] >= box.min[k] - grow && p[k] <= box.max[k] + grow)) return false;
  return true;
}

// Whether p lies within tol of a segment of the sample polyline.
bool near_samples(std::span<const Vec3> samples, const Vec3& p, double tol) {
  // A single sample forms no segment, so the loop below would reject every point.
  if (samples.size() == 1) return vec3::norm(vec3::sub(p, samples[0])) <= tol;
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    const Vec3 s = samples[i], d = vec3::sub(samples[i + 1], s);
    const double d2 = vec3::dot(d, d);
    // The foot's parameter is clamped to the segment: from (0,0,0) to (4,0,0), the point (5,1,0)
    // gives 20/16 = 1.25, cut to 1, and so a distance of about 1.41 from the end. A segment of no
    // length is treated as its start point.
    const double u = d2 > 0.0 ? std::clamp(vec3::dot(vec3::sub(p, s), d) / d2, 0.0, 1.0) : 0.0;
    if (vec3::norm(vec3::sub(p, vec3::add(s, vec3::scale(d, u)))) <= tol) return true;
  }
  return false;
}

// The part of a NURBS feature curve the chain runs along, when its interior points
// advance strictly from the first point's parameter to the last's.
std::optional<BrepCurve> nurbs_part(const std::shared_ptr<const NurbsCurve>& curve, std::span<const Vec3> points,
                                    double tol) {
  // Both knots read below must exist: the indices are the degree and the number of control points.
  if (!curve || curve->control_points.size() <= curve->degree || curve->knots.size() <= curve->control_points.size())
    return std::nullopt;
  const double k0 = curve->knots[curve->degree], k1 = curve->knots[curve->control_points.size()];
  double ta = curve->closest_param(points.front()), tb = 0.0;
  // When the ends lie within tol of each other, their parameters cannot tell the direction. The
  // whole knot range is taken instead, upwards if the second point's parameter exceeds the
  // first's, otherwise downwards.
  if (vec3::norm(vec3::sub(points.front(), points.back())) > tol) {
    tb = curve->closest_param(points.back());
  } else if (points.size() > 1 && curve->closest_param(points[1]) > ta) {
    ta = k0, tb = k1;
  } else {
    ta = k1, tb = k0;
  }
  // Equal ends would make the division below a division by zero.
  if (ta == tb) return std::nullopt;
  double previous = 0.0;
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    // Scaling by the signed range lets one test serve both directions: with ta = 0.8 and tb = 0.2,
    // a parameter of 0.5 gives -0.3 / -0.6 = 0.5. A repeated or backward step, or NaN, rejects the
    // curve.
    const double u = (curve->closest_param(points[i]) - ta) / (tb - ta);
    if (!(u > previous && u < 1.0)) return std::nullopt;
    previous = u;
  }
  return BrepCurve{BrepCurve::Nurbs{ta, tb, curve}};
}

// The bound within which the points of a line, circle or ellipse must lie.
double on_curve_bound(std::span<const Vec3> points, double tol) {
  // The relative part takes over on long chains: with tol 1e-6 and length 100 the bound is 1e-5.
  return std::fmax(tol, 1e-7 * polyline_length(points));
}

// The comparison is strict, so a NaN distance fails, and so does a point exactly at the bound.
template <class Distance>
bool all_within(std::span<const Vec3> points, double bound, Distance distance) {
  return std::all_of(points.begin(), points.end(), [&](const Vec3& p) { return distance(p) < bound; });
}

}  // namespace

double polyline_length(std::span<const Vec3> points) {
  double length = 0.0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) length += vec3::norm(vec3::sub(points[i + 1], points[i]));
  return length;
}

double circle_distance(const BrepCurve::Circle& circle, const Vec3& p) {
  const Vec3 n = vec3::unit_or_same(circle.normal);
  const Vec3 w = vec3::sub(p, circle.centre);
  const double h = vec3::dot(w, n);
  // Combines the miss in the circle's plane with the height above it: radius 5, a point 8 from the
  // axis and 4 up gives hypot(3, 4) = 5.
  return std::hypot(vec3::norm(vec3::sub(w, vec3::scale(n, h))) - circle.radius, h);
}

double ellipse_distance(const BrepCurve::Ellipse& e, const Vec3& p) {
  const Vec3 w = vec3::sub(p, e.centre);
  const double x = vec3::dot(w, e.axis_a), y = vec3::dot(w, e.axis_b);
  // The offset out of the ellipse's plane; the search below works in the plane only, and the two
  // are combined at the end.
  const double z = vec3::dot(w, vec3::unit_or_same(vec3::cross(e.axis_a, e.axis_b)));
  const double a = e.radius_a, b = e.radius_b;
  // Newton on the squared in-plane distance from the point's eccentric angle; every
  // iterate is a point of the ellipse, so the least distance met bounds the true one.
  double t = std::atan2(a * y, b * x), best = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 8; ++round) {
    const double c = std::cos(t), s = std::sin(t);
    best = std::fmin(best, std::hypot(a * c - x, b * s - y));
    // Half the first derivative of the squared distance by the angle t; dg is the derivative of g.
    const double g = (b * b - a * a) * s * c + a * x * s - b * y * c;
    const double dg = (b * b - a * a) * (c * c - s * s) + a * x * c + b * y * s;
    // Without positive curvature a Newton step could head for a maximum, so the search stops with
    // the best distance met so far. A point at the centre of a circle (a = b) stops here in the
    // first round, with best already equal to the radius.
    if (!(dg > 0.0)) break;
    t -= g / dg;
  }
  return std::hypot(best, z);
}

std::optional<BrepCurve> feature_curve(std::span<const Vec3> points, const CurveContext& ctx) {
  // One curve must hold all the points; a chain spread over two feature curves matches neither.
  // The box test comes first to spare the walk along the samples.
  const auto match = std::find_if(ctx.feature_curves.begin(), ctx.feature_curves.end(), [&](const CurveBox& record) {
    return std::all_of(points.begin(), points.end(), [&](const Vec3& p) {
      return inside_grown(record.box, p, ctx.tol) && near_samples(record.curve->samples, p, ctx.tol);
    });
  });
  if (match == ctx.feature_curves.end()) return std::nullopt;
  const auto& curve = match->curve->curve;
  if (const auto* line = std::get_if<EdgeCurve::Line>(&curve)) return BrepCurve{*line};
  if (const auto* circle = std::get_if<EdgeCurve::Circle>(&curve)) return BrepCurve{*circle};
  if (const auto* ellipse = std::get_if<EdgeCurve::Ellipse>(&curve)) return BrepCurve{*ellipse};
  // If the matched NURBS curve is refused, later feature curves are not tried; the cascade goes on
  // with the straight line.
  return nurbs_part(std::get<EdgeCurve::Nurbs>(curve).curve, points, ctx.tol);
}

std::optional<BrepCurve> straight_line(std::span<const Vec3> points, double tol) {
  const double length = polyline_length(points);
  const Vec3 chord = vec3::sub(points.back(), points.front());
  // Ends within tol of each other give no dependable direction, so closed chains are left to the
  // later steps.
  if (!(length > 0.0) || !(vec3::norm(chord) > tol)) return std::nullopt;
  const BrepCurve::Line line{points.front(), vec3::unit_or_same(chord)};
  const bool straight = all_within(points, std::fmax(tol, 1e-7 * length), [&](const Vec3& p) {
    const Vec3 w = vec3::sub(p, line.origin);
    return vec3::norm(vec3::sub(w, vec3::scale(line.direction, vec3::dot(w, line.direction))));
  });
  return straight ? std::optional<BrepCurve>(BrepCurve{line}) : std::nullopt;
}

// Tries each pair of faces once, in the order of around, and returns the first circle accepted.
std::optional<BrepCurve> axis_circle(std::span<const Vec3> points, std::span<const std::uint32_t> around,
                                     const CurveContext& ctx) {
  const double scale = std::fmax(polyline_length(points), kTiny);
  const double bound = on_curve_bound(points, ctx.tol);
  for (std::size_t i = 0; i < around.size(); ++i)
    for (std::size_t j = i + 1; j < around.size(); ++j) {
      const Carrier &a = carrier_of(ctx, around[i]), &b = carrier_of(ctx, around[j]);
      const auto circle = common_axis_circle(a, b, points, scale);
      if (!circle) continue;
      // Either every point lies on the circle within the tight bound, or the pair passes as a
      // tangent seam with a band of a hundredth of the radius, 0.2 for radius 20. In the second
      // case points may stand off the returned circle.
      if (all_within(points, bound, [&](const Vec3& p) { return circle_distance(*circle, p); }) ||
          tangent_seam(a, b, *circle, points, kSeamBand * circle->radius, scale))
        return BrepCurve{*circle};
    }
  return std::nullopt;
}

std::optional<BrepCurve> plane_cut_ellipse(std::span<const Vec3> points, std::span<const std::uint32_t> around,
                                           const CurveContext& ctx) {
  const auto planes = edge_planes(ctx.plc, ctx.faces, around);
  const double bound = on_curve_bound(points, ctx.tol);
  for (std::uint32_t f : around) {
    const auto* cylinder = std::get_if<Carrier::Cylinder>(&carrier_of(ctx, f).value);
    if (!cylinder) continue;
    const Vec3 a = vec3::unit_or_same(cylinder->axis);
    for (const auto& [q, n] : planes) {
      const double c = vec3::dot(a, n);
      // c is the cosine between the axis and the plane's normal. Near 0 the plane runs along the
      // axis and the division by c would blow up; near 1 it cuts square across and the section is
      // a circle, with no usable direction from the cross product.
      if (!(std::fabs(c) > 1e-9 && std::fabs(c) < 0.999999999)) continue;
      BrepCurve::Ellipse e;
      // The centre is where the axis pierces the plane: origin + t a with t = (q - origin)·n /
      // (a·n).
      e.centre = vec3::add(cylinder->origin, vec3::scale(a, vec3::dot(vec3::sub(q, cylinder->origin), n) / c));
      e.axis_b = vec3::unit_or_same(vec3::cross(a, n));
      e.axis_a = vec3::unit_or_same(vec3::cross(n, e.axis_b));
      // The tilt stretches only the axis_a direction: radius 3 with |c| = 0.5 gives radii 6 and 3.
      e.radius_a = cylinder->radius / std::fabs(c);
      e.radius_b = cylinder->radius;
      if (all_within(points, bound, [&](const Vec3& p) { return ellipse_distance(e, p); })) return BrepCurve{e};
    }
  }
  return std::nullopt;
}

std::optional<BrepCurve> extrusion_section(std::span<const Vec3> points, std::span<const std::uint32_t> around,
                                           const CurveContext& ctx) {
  for (std::uint32_t f : around) {
    const auto* extrusion = std::get_if<Carrier::Extrusion>(&carrier_of(ctx, f).value);
    if (!extrusion || !extrusion->profile) continue;
    BrepCurve::ExtrusionSection section;
    section.origin = extrusion->origin;
    section.u = vec3::unit_or_same(extrusion->u);
    section.v = vec3::unit_or_same(extrusion->v);
    section.direction = vec3::unit_or_same(extrusion->direction);
    const auto height = [&](const Vec3& p) { return vec3::dot(section.direction, vec3::sub(p, section.origin)); };
    // The first point sets the height, and the others must match it within the slack; otherwise
    // the next face is tried.
    section.height = height(points.front());
    const double slack = std::fmax(ctx.tol, 1e-7);
    if (!std::all_of(points.begin(), points.end(),
                     [&](const Vec3& p) { return std::fabs(height(p) - section.height) < slack; }))
      continue;
    const auto param = [&](const Vec3& p) {
      const Vec3 w = vec3::sub(p, section.origin);
      // The profile is a curve in the (u, v) plane, so the point's offset along the direction
      // drops out.
      return extrusion->profile->closest_param({vec3::dot(section.u, w), vec3::dot(section.v, w)});
    };
    section.t_start = param(points.front());
    section.t_end = param(points.back());
    section.profile = extrusion->profile;
    return BrepCurve{std::move(section)};
  }
  return std::nullopt;
}

std::optional<BrepCurve> surface_meeting(std::span<const std::uint32_t> around, const CurveContext& ctx) {
  auto records = edge_carriers(ctx.plc, ctx.faces, around);
  // Erasing only adjacent repeats is enough because edge_carriers orders each class by complex
  // face. Curved 4, curved 4, flat 2 becomes 4, 2.
  records.erase(std::unique(records.begin(), records.end(),
                            [](const CarrierRecord& a, const CarrierRecord& b) { return a.plc_face == b.plc_face; }),
                records.end());
  // Curved carriers come first, so a flat first record means there is no curved one.
  if (records.size() < 2 || records[0].flat) return std::nullopt;
  return BrepCurve{BrepCurve::SurfaceIntersection{records[0].face, records[1].face}};
}

// The bound is measured once, before any point moves, so shifting points cannot change the test
// for later ones.
bool settle_onto_circle(std::span<Vec3> points, const BrepCurve& curve, double tol) {
  const auto* circle = std::get_if<BrepCurve::Circle>(&curve.value);
  if (!circle) return false;
  const double bound = on_curve_bound(points, tol);
  const Vec3 n = vec3::unit_or_same(circle->normal);
  bool moved = false;
  for (Vec3& p : points) {
    if (circle_distance(*circle, p) < bound) continue;
    const Vec3 w = vec3::sub(p, circle->centre);
    // Removing the part along the normal puts the point in the circle's plane as well as at its
    // radius: for radius 5 about the z axis at the origin, (6, 0, 1) moves to (5, 0, 0).
    const Vec3 radial = vec3::unit_or_same(vec3::sub(w, vec3::scale(n, vec3::dot(w, n))));
    p = vec3::add(circle->centre, vec3::scale(radial, circle->radius));
    moved = true;
  }
  return moved;
}

// The order matters: surface_meeting compares no points with its result, so it must follow the
// steps that do, or it would claim chains that have an exact line or circle.
BrepCurve edge_curve(std::span<const Vec3> points, std::span<const std::uint32_t> around, const CurveContext& ctx) {
  if (auto curve = feature_curve(points, ctx)) return *curve;
  if (auto curve = straight_line(points, ctx.tol)) return *curve;
  if (auto curve = axis_circle(points, around, ctx)) return *curve;
  if (auto curve = plane_cut_ellipse(points, around, ctx)) return *curve;
  if (auto curve = extrusion_section(points, around, ctx)) return *curve;
  if (auto curve = surface_meeting(around, ctx)) return *curve;
  return BrepCurve{BrepCurve::Polyline{}};
}

}  // namespace tessark::build
