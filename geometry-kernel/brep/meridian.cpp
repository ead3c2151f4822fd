/*
 * Finds the circle in which two surfaces around a common axis meet, by working in the half-plane
 * through that axis, with r the distance from it and z the height along it. meridian_profile
 * reduces each surface to a line, circle or curve there, so a shared circle becomes one common
 * point of two profiles. common_axis_circle searches for that point, starting from sample points
 * of the chain. tangent_seam takes a circle already known and checks that both surfaces share a
 * tangent along it and that the chain follows it.
 */
#include "geometry-kernel/brep/meridian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "geometry-kernel/brep/build.hpp"
#include "geometry-kernel/geom/nurbs.hpp"

namespace tessark::build {

namespace {

// The smallest positive normal double; it keeps the divisor in project above zero where a curve's
// derivative vanishes.
constexpr double kTiny = std::numeric_limits<double>::min();

// direction should have unit length, because heights and radii are taken from dot products with it
// without dividing by its length.
struct Axis {
  Vec3 point{};
  Vec3 direction{};
};

// For two unit tangents this is the sine of the angle between them, so the limits of 1e-9 and 1e-6
// set on it below are close to angles in radians.
double cross2(const Point2& a, const Point2& b) { return a[0] * b[1] - a[1] * b[0]; }
double dot2(const Point2& a, const Point2& b) { return a[0] * b[0] + a[1] * b[1]; }
Point2 sub2(const Point2& a, const Point2& b) { return {a[0] - b[0], a[1] - b[1]}; }
Point2 along(const Point2& o, double s, const Point2& d) { return {o[0] + s * d[0], o[1] + s * d[1]}; }
double norm2(const Point2& a) { return std::hypot(a[0], a[1]); }

// The axis of a cylinder, cone, torus or surface of revolution.
std::optional<Axis> own_axis(const Carrier& c) {
  if (const auto* s = std::get_if<Carrier::Cylinder>(&c.value)) return Axis{s->origin, vec3::unit_or_same(s->axis)};
  if (const auto* s = std::get_if<Carrier::Cone>(&c.value)) return Axis{s->apex, vec3::unit_or_same(s->axis)};
  if (const auto* s = std::get_if<Carrier::Torus>(&c.value)) return Axis{s->centre, vec3::unit_or_same(s->axis)};
  if (const auto* s = std::get_if<Carrier::Revolution>(&c.value)) return Axis{s->origin, vec3::unit_or_same(s->axis)};
  return std::nullopt;
}

// The axis two surfaces may share: an axial surface's own; the line through two sphere
// centres; a sphere's centre along a plane's normal.
std::optional<Axis> shared_axis(const Carrier& a, const Carrier& b) {
  // The first surface with an axis decides, without asking whether the other shares it;
  // meridian_profile later gives nothing for a surface that does not fit.
  if (auto axis = own_axis(a)) return axis;
  if (auto axis = own_axis(b)) return axis;
  const auto* sa = std::get_if<Carrier::Sphere>(&a.value);
  const auto* sb = std::get_if<Carrier::Sphere>(&b.value);
  if (sa && sb) {
    const Vec3 d = vec3::sub(sb->centre, sa->centre);
    // Concentric spheres have no single line through their centres, so no axis stands out.
    if (d == Vec3{0, 0, 0}) return std::nullopt;
    return Axis{sa->centre, vec3::unit_or_same(d)};
  }
  const auto* sphere = sa ? sa : sb;
  // Looks at the surface that is not the sphere. When neither is a sphere, the null pointer fails
  // the test below.
  const auto plane = (sa ? b : a).as_plane();
  if (sphere && plane) return Axis{sphere->centre, plane->normal};
  return std::nullopt;
}

// The nearest point of a profile to a query point and the unit tangent there, both as (r, z).
struct Foot {
  Point2 point{};
  Point2 tangent{};
};

Foot project(const MeridianProfile& profile, const Point2& q) {
  if (const auto* l = std::get_if<MeridianProfile::Line>(&profile.value)) {
    const Point2 o{l->r0, l->z0}, d{l->dr, l->dz};
    // Line profiles made by meridian_profile have a unit direction, so the dot product is directly
    // the distance to go along the line.
    return {along(o, dot2(sub2(q, o), d), d), d};
  }
  if (const auto* c = std::get_if<MeridianProfile::Circle>(&profile.value)) {
    const Point2 centre{c->centre_r, c->centre_z};
    const Point2 v = sub2(q, centre);
    const double length = norm2(v);
    // At the circle's centre each direction is equally near, so +r is chosen instead of dividing
    // by zero. With centre (3, 0) and rho 1, the point (5, 0) has its foot at (4, 0) and the
    // tangent (0, 1).
    const Point2 u = length > 0.0 ? Point2{v[0] / length, v[1] / length} : Point2{1.0, 0.0};
    return {along(centre, c->rho, u), {-u[1], u[0]}};
  }
  const auto& curve = std::get<MeridianProfile::Curve>(profile.value);
  const NurbsCurve2& c = *curve.profile;
  // The stored curve has its own height axis: z = offset + sign * stored height. The query is
  // mapped into that frame, and the point and derivative are mapped back. With offset 5 and sign
  // -1, z = 3 is looked up at height 2, and height 2 maps back to 3.
  const auto [point, derivative, second] = c.eval_d2(c.closest_param({q[0], curve.sign * (q[1] - curve.offset)}));
  const Point2 d{derivative[0], curve.sign * derivative[1]};
  const double length = std::fmax(norm2(d), kTiny);
  return {{point[0], curve.offset + curve.sign * point[1]}, {d[0] / length, d[1] / length}};
}

// Where a line and a circle profile touch, or two circle profiles cross on the line
// through their centres, within 1e-6·scale.
std::optional<Point2> closed_form(const MeridianProfile& a, const MeridianProfile& b, double scale) {
  // Serves the profiles that touch: their tangents are parallel at the meeting point, where
  // Newton's method in common_axis_circle has to give up.
  const double slack = 1e-6 * scale;
  const auto* la = std::get_if<MeridianProfile::Line>(&a.value);
  const auto* lb = std::get_if<MeridianProfile::Line>(&b.value);
  const auto* ca = std::get_if<MeridianProfile::Circle>(&a.value);
  const auto* cb = std::get_if<MeridianProfile::Circle>(&b.value);
  const auto* line = la ? la : lb;
  const auto* circle = ca && lb ? ca : (cb && la ? cb : nullptr);
  if (line && circle) {
    const Point2 centre{circle->centre_r, circle->centre_z};
    const Point2 o{line->r0, line->z0}, d{line->dr, line->dz};
    // A line touches a circle at the foot of the perpendicular from the centre, so that foot must
    // lie rho away from it. For centre (3, 0), rho 1 and the line z = 1, the foot (3, 1) is at
    // distance 1 and is accepted.
    const Point2 foot = along(o, dot2(sub2(centre, o), d), d);
    if (std::fabs(norm2(sub2(foot, centre)) - circle->rho) <= slack) return foot;
    return std::nullopt;
  }
  if (!ca || !cb) return std::nullopt;
  const Point2 c1{ca->centre_r, ca->centre_z}, c2{cb->centre_r, cb->centre_z};
  const Point2 between = sub2(c2, c1);
  const double length = norm2(between);
  if (!(length > 0.0)) return std::nullopt;
  // Circles that touch do so on the line through their centres, so the first circle's two points
  // on it are measured against the second. Centres (0, 0) and (5, 0) with radii 3 and 2 give (3,
  // 0), which misses by 0, and (-3, 0), which misses by 6.
  const auto [plus, minus] = points_either_side(c1, ca->rho, {between[0] / length, between[1] / length});
  const double miss_plus = std::fabs(norm2(sub2(plus, c2)) - cb->rho);
  const double miss_minus = std::fabs(norm2(sub2(minus, c2)) - cb->rho);
  const Point2 best = miss_minus < miss_plus ? minus : plus;
  if (std::fmin(miss_plus, miss_minus) <= slack) return best;
  return std::nullopt;
}

}  // namespace

// Gives the carrier's profile about the axis through p along d, with heights measured from p, or
// nothing when the carrier does not turn about that axis within the tolerances. d must have unit
// length.
std::optional<MeridianProfile> meridian_profile(const Carrier& carrier, const Vec3& p, const Vec3& d, double scale) {
  const double e = 1e-9 * scale;
  auto on_axis = [&](const Vec3& x) {
    const Vec3 w = vec3::sub(x, p);
    return vec3::norm(vec3::sub(w, vec3::scale(d, vec3::dot(w, d)))) <= e;
  };
  // â·d, with â the carrier's axis made unit.
  auto cosine = [&](const Vec3& axis) { return vec3::dot(vec3::unit_or_same(axis), d); };
  // The limit lets the directions differ by about 4.5e-5 radians, and fabs accepts an axis that
  // runs against d.
  auto parallel = [&](const Vec3& axis) { return std::fabs(cosine(axis)) >= 0.999999999; };
  auto height = [&](const Vec3& x) { return vec3::dot(d, vec3::sub(x, p)); };
  auto sign = [](double x) { return x < 0.0 ? -1.0 : 1.0; };

  if (const auto* s = std::get_if<Carrier::Plane>(&carrier.value)) {
    // A plane across the axis has the same height at every r, so its profile runs along r.
    if (parallel(s->normal)) return MeridianProfile{MeridianProfile::Line{0.0, height(s->origin), 1.0, 0.0}};
  } else if (const auto* s = std::get_if<Carrier::Cylinder>(&carrier.value)) {
    // The profile runs parallel to the axis at r = radius, so any starting height would do and 0
    // is used.
    if (parallel(s->axis) && on_axis(s->origin)) return MeridianProfile{MeridianProfile::Line{s->radius, 0.0, 0.0, 1.0}};
  } else if (const auto* s = std::get_if<Carrier::Sphere>(&carrier.value)) {
    if (on_axis(s->centre)) return MeridianProfile{MeridianProfile::Circle{s->radius, 0.0, height(s->centre)}};
  } else if (const auto* s = std::get_if<Carrier::Cone>(&carrier.value)) {
    if (parallel(s->axis) && on_axis(s->apex)) {
      // The profile direction is (slope, ±1) divided by its length: a slope of 0.75 gives h = 1.25
      // and the direction (0.6, 0.8). The sign turns it round when the cone's axis runs against d.
      const double h = std::hypot(s->slope, 1.0);
      return MeridianProfile{
          MeridianProfile::Line{0.0, height(s->apex), s->slope / h, sign(cosine(s->axis)) / h}};
    }
  } else if (const auto* s = std::get_if<Carrier::Torus>(&carrier.value)) {
    if (parallel(s->axis) && on_axis(s->centre))
      return MeridianProfile{MeridianProfile::Circle{s->minor_radius, s->major_radius, height(s->centre)}};
  } else if (const auto* s = std::get_if<Carrier::Revolution>(&carrier.value)) {
    // A null profile gives no meridian here, since project dereferences the pointer without a
    // test.
    if (s->profile && parallel(s->axis) && on_axis(s->origin))
      return MeridianProfile{MeridianProfile::Curve{height(s->origin), sign(cosine(s->axis)), s->profile}};
  }
  return std::nullopt;
}

std::optional<BrepCurve::Circle> common_axis_circle(const Carrier& a, const Carrier& b, std::span<const Vec3> points,
                                                    double scale) {
  const auto axis = shared_axis(a, b);
  if (!axis || points.empty()) return std::nullopt;
  const auto pa = meridian_profile(a, axis->point, axis->direction, scale);
  const auto pb = meridian_profile(b, axis->point, axis->direction, scale);
  if (!pa || !pb) return std::nullopt;

  // The search starts at the mean (r, z) of the chain's points, which favours the crossing near
  // the chain when the profiles meet more than once.
  Point2 current{0.0, 0.0};
  for (const Vec3& p : points) {
    const Vec3 w = vec3::sub(p, axis->point);
    const double z = vec3::dot(w, axis->direction);
    current[0] += vec3::norm(vec3::sub(w, vec3::scale(axis->direction, z)));
    current[1] += z;
  }
  current = {current[0] / static_cast<double>(points.size()), current[1] / static_cast<double>(points.size())};

  // Newton's method on the two meridians: each round meets their tangent lines.
  std::optional<Point2> meeting;
  for (int round = 0; round < 64; ++round) {
    const Foot fa = project(*pa, current), fb = project(*pb, current);
    const double cross = cross2(fa.tangent, fb.tangent);
    // Nearly parallel tangents have no usable crossing, and a NaN ends the loop here too;
    // closed_form is then tried.
    if (!(std::fabs(cross) >= 1e-9)) break;
    // Goes along the first tangent to where it crosses the second. For feet (0, 1) and (2, 0) with
    // tangents (1, 0) and (0, 1), cross is 1, the step is 2 and the lines meet at (2, 1).
    const Point2 next = along(fa.point, cross2(sub2(fb.point, fa.point), fb.tangent) / cross, fa.tangent);
    // Only a step this small counts as converged. After 64 rounds without one, meeting stays empty
    // and closed_form decides.
    if (norm2(sub2(next, current)) <= 1e-15 * scale) {
      meeting = next;
      break;
    }
    current = next;
  }
  if (!meeting) meeting = closed_form(*pa, *pb, scale);
  // A meeting point on the axis, or at negative r, is not a circle; the negated test refuses a NaN
  // radius as well.
  if (!meeting || !((*meeting)[0] > 1e-12 * scale)) return std::nullopt;

  BrepCurve::Circle circle;
  circle.centre = vec3::add(axis->point, vec3::scale(axis->direction, (*meeting)[1]));
  circle.normal = axis->direction;
  circle.radius = (*meeting)[0];
  // The x axis points from the centre towards the first sample, with the part along the axis
  // removed, so angles start where the chain does.
  const Vec3 w = vec3::sub(points.front(), circle.centre);
  circle.x_axis = vec3::unit_or_same(vec3::sub(w, vec3::scale(axis->direction, vec3::dot(w, axis->direction))));
  return circle;
}

bool tangent_seam(const Carrier& a, const Carrier& b, const BrepCurve::Circle& circle, std::span<const Vec3> points,
                  double band, double scale) {
  const Vec3 d = vec3::unit_or_same(circle.normal);
  const auto pa = meridian_profile(a, circle.centre, d, scale);
  const auto pb = meridian_profile(b, circle.centre, d, scale);
  if (!pa || !pb) return false;
  // Heights are measured from circle.centre, so the whole circle is the point (radius, 0).
  const Point2 meeting{circle.radius, 0.0};
  const Foot fa = project(*pa, meeting), fb = project(*pb, meeting);
  // project returns the nearest profile point, so its distance from the meeting point shows how
  // far each surface misses the circle.
  if (!(norm2(sub2(fa.point, meeting)) <= 1e-6 * scale && norm2(sub2(fb.point, meeting)) <= 1e-6 * scale))
    return false;
  // fabs ignores which way each tangent runs, so profiles traced in opposite directions can still
  // match.
  if (!(std::fabs(cross2(fa.tangent, fb.tangent)) <= 1e-6)) return false;
  // The chain runs one way round the axis: an island of one face among the other's
  // pieces along the seam would fold onto the circle.
  const Vec3 x = vec3::unit_or_same(circle.x_axis), y = vec3::cross(d, x);
  double turned = 0.0, previous = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Vec3 w = vec3::sub(points[i], circle.centre);
    const double angle = std::atan2(vec3::dot(w, y), vec3::dot(w, x));
    if (i > 0) {
      // remainder brings the step into [-π, π], so crossing the cut of atan2 does not look like
      // almost a full turn: going from 3.1 to -3.1 counts as about 0.083, not -6.2.
      const double step = std::remainder(angle - previous, 2.0 * std::numbers::pi);
      // A zero or NaN step fails, and so does one against the steps before it. turned sums steps
      // of one sign only, so its sign is the direction of the chain.
      if (!(step != 0.0) || (turned != 0.0 && (step > 0.0) != (turned > 0.0))) return false;
      turned += step;
    }
    previous = angle;
  }
  // Each chain point, reduced to (r, z), must also lie within band of both profiles. An empty
  // chain passes, leaving the checks at the circle to decide.
  return std::all_of(points.begin(), points.end(), [&](const Vec3& p) {
    const Vec3 w = vec3::sub(p, circle.centre);
    const double z = vec3::dot(w, d);
    const Point2 q{vec3::norm(vec3::sub(w, vec3::scale(d, z))), z};
    return norm2(sub2(project(*pa, q).point, q)) <= band && norm2(sub2(project(*pb, q).point, q)) <= band;
  });
}

}  // namespace tessark::build
