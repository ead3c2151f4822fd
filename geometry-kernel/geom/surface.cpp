/*
 * Turns a face's carrier into a surface with unit directions, then answers three questions about
 * it: the point at (u, v), the parameters of a point, and the nearest point with its normal.
 * Carrier::to_surface comes first and settles axes, references and plane frames; the later methods
 * use the stored vectors as unit length without checking them. point_at and project share one
 * meaning of u and v for the parameterised kinds, so changing a formula in one needs the matching
 * change in the other. project_from searches near a neighbour's parameters for profile, NURBS and
 * tube kinds and hands the rest to closest_point.
 */
#include "geometry-kernel/geom/surface.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"
#include "common/overloaded.hpp"
#include "geometry-kernel/geom/carrier.hpp"
#include "geometry-kernel/geom/discrete.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/geom/tube.hpp"

namespace tessark {

std::string_view kind_name(SurfaceKind kind) {
  switch (kind) {
    case SurfaceKind::Plane: return "plane";
    case SurfaceKind::Cylinder: return "cylinder";
    case SurfaceKind::Sphere: return "sphere";
    case SurfaceKind::Cone: return "cone";
    case SurfaceKind::Torus: return "torus";
    case SurfaceKind::Extrusion: return "extruded";
    case SurfaceKind::Revolution: return "revolved";
    case SurfaceKind::Nurbs: return "nurbs";
    case SurfaceKind::Discrete: return "discrete";
    case SurfaceKind::Tube: return "tube";
  }
  // Reached only by a value outside the enumerators, such as a bad cast. With no default label,
  // compiler switch warnings can still point out a newly added kind.
  quellon::internal_error("surface kind out of range");
}

namespace {

using namespace vec3;

// v / |v| when |v|² > 0, else `fallback`.
Vec3 unit_or(const Vec3& v, const Vec3& fallback) {
  // The test is on the square, so a tiny vector whose square underflows also takes the fallback:
  // components of 1e-170 square to 0. A NaN compares false and does the same.
  const double length2 = dot(v, v);
  return length2 > 0 ? scale(v, 1.0 / std::sqrt(length2)) : fallback;
}

// A unit vector perpendicular to the unit vector a: a × x̂ when |aₓ| < 0.9, else a × ŷ.
Vec3 perpendicular(const Vec3& a) {
  // The 0.9 split keeps the cross product well away from zero length: below it the length is at
  // least about 0.43, and otherwise |a_y| is at most about 0.44, so a × ŷ has length about 0.9 or
  // more.
  return unit_or_same(cross(a, std::abs(a[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0}));
}

// The radial direction at angle u about axis a from reference r.
Vec3 radial(const Vec3& a, const Vec3& r, double u) {
  // Unit length needs a and r to be unit and perpendicular. The result is r at u = 0 and a × r at
  // u = π/2.
  return add(scale(r, std::cos(u)), scale(cross(a, r), std::sin(u)));
}

// A point seen from an axis through `origin` along unit `axis`: d = p − origin, its
// height t along the axis and its radial offset w = d − t axis.
struct AxisView {
  // Members are initialised in declaration order, so d must stay declared before t, whose
  // initialiser reads it. w needs t and is therefore set in the constructor body.
  Vec3 d, w;
  double t;
  AxisView(const Vec3& p, const Vec3& origin, const Vec3& axis) : d(sub(p, origin)), w{}, t(dot(axis, d)) {
    w = sub(d, scale(axis, t));
  }
  // The angle of w about `axis` from `reference`.
  double angle(const Vec3& axis, const Vec3& reference) const {
    // The length of w cancels in atan2, so w need not be unit. With axis z, reference x and w =
    // (0, 2, 0) this is atan2(2, 0) = π/2.
    return std::atan2(dot(cross(axis, reference), w), dot(reference, w));
  }
};

// The unit axis and a unit reference orthogonal to it, for the axis carriers.
std::pair<Vec3, Vec3> axis_frame(const Vec3& axis, const Vec3& reference) {
  const Vec3 a = unit_or_same(axis);
  const Vec3 r = sub(reference, scale(a, dot(a, reference)));
  // The threshold is on a squared length: a reference whose part across the axis is 1e-12 or
  // shorter has no dependable direction and is replaced. Axis (0, 0, 2) with reference (1, 0, 1)
  // gives z and x.
  return {a, dot(r, r) > 1e-24 ? unit_or_same(r) : perpendicular(a)};
}

// The plane frame of a Plane or Facets carrier: its own normal when usable, else the
// plane fitted to the face points (z = 0 when that fails too); the origin moved to the
// face points' centroid projected onto the plane and U toward the first face point off
// that origin.
Surface::Plane plane_frame(const Carrier::Plane* plane, std::span<const Vec3> face_points) {
  // Rejects zero and NaN normals through the comparison, and those whose squared length overflows
  // through isfinite.
  auto usable = [](const Vec3& n) {
    const double length2 = dot(n, n);
    return length2 > 0 && std::isfinite(std::sqrt(length2));
  };
  Vec3 o{0, 0, 0}, n{0, 0, 1};
  if (plane && usable(plane->normal)) {
    o = plane->origin;
    n = unit_or_same(plane->normal);
  } else {
    // Relies on fit_plane returning a Plane alternative; std::get throws on any other.
    const auto fitted = std::get<Carrier::Plane>(fit_plane(face_points).value);
    if (usable(fitted.normal)) {
      o = fitted.origin;
      n = unit_or_same(fitted.normal);
    }
  }
  Surface::Plane s;
  s.normal = n;
  s.origin = o;
  std::optional<Vec3> u;
  if (!face_points.empty()) {
    Vec3 c{0, 0, 0};
    for (const Vec3& p : face_points) c = add(c, p);
    c = scale(c, 1.0 / static_cast<double>(face_points.size()));
    // Removing the centroid's height above the plane keeps the origin on it: with n = z, o at
    // height 5 and centroid (1, 1, 7), the origin becomes (1, 1, 5).
    s.origin = sub(c, scale(n, dot(n, sub(c, o))));
    for (const Vec3& p : face_points) {
      const Vec3 q = sub(sub(p, scale(n, dot(n, sub(p, o)))), s.origin);
      // A point within 1e-10 of the origin (1e-20 squared) gives no stable direction and is
      // skipped. The first that passes wins, so U depends on the order of the face points.
      if (dot(q, q) > 1e-20) {
        u = unit_or_same(q);
        break;
      }
    }
  }
  // Without face points, or with all of them at the origin, U is an arbitrary but repeatable
  // direction in the plane.
  s.u = u ? *u : perpendicular(n);
  s.v = cross(n, s.u);
  return s;
}

// The nearest point of segment k of the path to p, and its squared distance.
struct SegmentFoot {
  Vec3 point;
  double distance2;
};
// Needs k + 1 to be a valid node index. The foot is clamped to the segment's ends: for (0,0,0) to
// (4,0,0) and p = (5,3,0), s = 20/16 is cut to 1, giving foot (4,0,0) and squared distance 10.
SegmentFoot segment_foot(const TubePath& path, std::size_t k, const Vec3& p) {
  const Vec3& a = path.points[k];
  const Vec3 e = sub(path.points[k + 1], a);
  const double length2 = dot(e, e);
  // A zero-length segment would divide by zero, so its start node serves as the foot.
  const double s = length2 > 0 ? std::clamp(dot(sub(p, a), e) / length2, 0.0, 1.0) : 0.0;
  const Vec3 foot = add(a, scale(e, s));
  const Vec3 r = sub(p, foot);
  return {foot, dot(r, r)};
}

// The tube point off the path point c toward p (straight up when p is on the path).
Vec3 tube_normal(const Vec3& p, const Vec3& c) { return unit_or(sub(p, c), {0, 0, 1}); }

// The NURBS normal at (u, v), taken a little toward the domain centre where S_u × S_v
// vanishes (a pole or a collapsed edge): nudges 0, 1e-9, 1e-6, 1e-3 of the way; (0, 0, 1)
// when all four fail.
Vec3 nurbs_normal(const NurbsSurface& s, double u, double v) {
  const auto [pu, pv] = s.degrees;
  const auto [nu, nv] = s.counts;
  QUELLON_ASSERT(nu < s.knots_u.size() && nv < s.knots_v.size(), "nurbs surface knot index");
  // The domain in each direction runs from knot [degree] to knot [count], so these are its
  // midpoints.
  const double uc = 0.5 * (s.knots_u[pu] + s.knots_u[nu]), vc = 0.5 * (s.knots_v[pv] + s.knots_v[nv]);
  for (const double f : {0.0, 1e-9, 1e-6, 1e-3}) {
    const auto d = s.eval_derivs(u + f * (uc - u), v + f * (vc - v));
    const Vec3 n = cross(d[1], d[2]);
    const double length = norm(n);
    // The length over the product of the two norms is the sine of the angle between the
    // derivatives, so the 1e-12 limit does not depend on model scale. The first test rejects a
    // cross product whose square is zero.
    if (dot(n, n) > 0 && length > 1e-12 * norm(d[1]) * norm(d[2])) return scale(n, 1.0 / length);
  }
  return {0, 0, 1};
}

}  // namespace

// face_points matter only to Plane and Facets, which both become Surface::Plane. Profiles, meshes,
// paths and NURBS surfaces are passed on as pointers, not duplicated.
Surface Carrier::to_surface(std::span<const Vec3> face_points) const {
  return std::visit(
      quellon::Overloaded{
          [&](const Plane& p) -> Surface { return {plane_frame(&p, face_points)}; },
          [&](const Facets&) -> Surface { return {plane_frame(nullptr, face_points)}; },
          [](const Discrete& d) -> Surface { return {Surface::Discrete{d.surface}}; },
          [](const Cylinder& c) -> Surface {
            const auto [a, r] = axis_frame(c.axis, c.reference);
            return {Surface::Cylinder{c.origin, a, r, c.radius}};
          },
          [](const Sphere& s) -> Surface {
            const auto [a, r] = axis_frame(s.axis, s.reference);
            // Surface::Sphere declares reference before axis, unlike the other axis kinds. Both
            // are Vec3, so swapping them would still compile.
            return {Surface::Sphere{s.centre, r, a, s.radius}};
          },
          [](const Cone& c) -> Surface {
            const auto [a, r] = axis_frame(c.axis, c.reference);
            // The carrier stores radius per unit height and the surface an angle: slope 1 becomes
            // π/4, and point_at gets the slope back with tan.
            return {Surface::Cone{c.apex, a, r, std::atan(c.slope)}};
          },
          [](const Torus& t) -> Surface {
            const auto [a, r] = axis_frame(t.axis, t.reference);
            return {Surface::Torus{t.centre, a, r, t.major_radius, t.minor_radius}};
          },
          [](const Extrusion& e) -> Surface {
            return {Surface::Extrusion{e.origin, unit_or_same(e.u), unit_or_same(e.v), unit_or_same(e.direction),
                                       e.profile}};
          },
          [](const Tube& t) -> Surface { return {Surface::Tube{t.radius, t.path}}; },
          [](const Revolution& r) -> Surface {
            // The reference is only normalised here; stretched_carrier strips its part along the
            // axis itself before using it.
            return {Surface::Revolution{r.origin, unit_or_same(r.axis), unit_or_same(r.reference), r.profile}};
          },
          [](const Nurbs& n) -> Surface { return {Surface::Nurbs{n.surface}}; },
      },
      value);
}

Vec3 Surface::point_at(double u, double v) const {
  return std::visit(
      quellon::Overloaded{
          [&](const Plane& s) { return add(s.origin, add(scale(s.u, u), scale(s.v, v))); },
          [&](const Cylinder& s) {
            return add(add(s.origin, scale(s.axis, v)), scale(radial(s.axis, s.reference, u), s.radius));
          },
          [&](const Sphere& s) {
            // At v = ±π/2 the cosine vanishes and u no longer moves the point, so a whole
            // parameter edge collapses to a pole.
            const Vec3 dir = add(scale(s.axis, std::sin(v)), scale(radial(s.axis, s.reference, u), std::cos(v)));
            return add(s.centre, scale(dir, s.radius));
          },
          [&](const Cone& s) {
            // A negative v lands on the mirrored half beyond the apex; project clamps its height
            // at 0 and does not return one.
            return add(add(s.apex, scale(s.axis, v)), scale(radial(s.axis, s.reference, u), v * std::tan(s.half_angle)));
          },
          [&](const Torus& s) {
            // With major 5 and minor 1, the distance from the axis is 6 at v = 0 and 4 at v = π.
            return add(add(s.centre, scale(s.axis, s.minor_radius * std::sin(v))),
                       scale(radial(s.axis, s.reference, u), s.major_radius + s.minor_radius * std::cos(v)));
          },
          [&](const Extrusion& s) {
            const Point2 c = s.profile->eval(u);
            return add(add(s.origin, add(scale(s.x, c[0]), scale(s.y, c[1]))), scale(s.direction, v));
          },
          [&](const Revolution& s) {
            // The profile runs along v here, but along u for an extrusion; project and
            // project_from follow the same split.
            const Point2 c = s.profile->eval(v);
            return add(add(s.origin, scale(s.axis, c[1])), scale(radial(s.axis, s.reference, u), c[0]));
          },
          [&](const Nurbs& s) { return s.surface->point_at(u, v); },
          [&](const Discrete&) { return Vec3{u, v, 0}; },
          [&](const Tube&) { return Vec3{u, v, 0}; },
      },
      value);
}

std::array<double, 2> Surface::project(const Vec3& p) const {
  using Params = std::array<double, 2>;
  return std::visit(
      quellon::Overloaded{
          [&](const Plane& s) -> Params {
            const Vec3 d = sub(p, s.origin);
            return {dot(s.u, d), dot(s.v, d)};
          },
          [&](const Cylinder& s) -> Params {
            const AxisView a(p, s.origin, s.axis);
            return {a.angle(s.axis, s.reference), a.t};
          },
          [&](const Sphere& s) -> Params {
            Vec3 d = sub(p, s.centre);
            const double length = norm(d);
            // A point at the centre has no direction; d stays zero instead of being divided by
            // zero, and the latitude comes out as 0.
            if (length != 0) d = scale(d, 1.0 / length);
            // Rounding can push the dot product just past ±1, where asin would return NaN.
            return {std::atan2(dot(cross(s.axis, s.reference), d), dot(s.reference, d)),
                    std::asin(std::clamp(dot(s.axis, d), -1.0, 1.0))};
          },
          [&](const Cone& s) -> Params {
            const AxisView a(p, s.apex, s.axis);
            const double ca = std::cos(s.half_angle), sa = std::sin(s.half_angle);
            // The inner sum is the distance along the nearest generator, floored at the apex; the
            // outer cosine turns it into a height. At a half angle of 45°, a point at height 0 and
            // distance 2 gives 1.414 × 0.707 = 1.
            return {a.angle(s.axis, s.reference), ca * std::max(a.t * ca + norm(a.w) * sa, 0.0)};
          },
          [&](const Torus& s) -> Params {
            const AxisView a(p, s.centre, s.axis);
            // Measured around the tube's centre circle in the plane through the axis and p: major
            // 5, distance 5 and height 1 give atan2(1, 0) = π/2, the top.
            return {a.angle(s.axis, s.reference), std::atan2(a.t, norm(a.w) - s.major_radius)};
          },
          [&](const Extrusion& s) -> Params {
            const Vec3 d = sub(p, s.origin);
            return {s.profile->closest_param({dot(s.x, d), dot(s.y, d)}), dot(s.direction, d)};
          },
          [&](const Revolution& s) -> Params {
            const AxisView a(p, s.origin, s.axis);
            return {a.angle(s.axis, s.reference), s.profile->closest_param({norm(a.w), a.t})};
          },
          [&](const Nurbs& s) -> Params { return s.surface->closest_params(p); },
          [&](const Discrete&) -> Params { return {p[0], p[1]}; },
          [&](const Tube&) -> Params { return {p[0], p[1]}; },
      },
      value);
}

Surface::Projection Surface::project_from(const Vec3& p, std::array<double, 2> hint) const {
  return std::visit(
      quellon::Overloaded{
          [&](const Extrusion& s) -> Projection {
            const Vec3 d = sub(p, s.origin);
            const double u = s.profile->closest_param_from({dot(s.x, d), dot(s.y, d)}, hint[0]);
            const double v = dot(s.direction, d);
            return {point_at(u, v), u, v};
          },
          [&](const Revolution& s) -> Projection {
            const AxisView a(p, s.origin, s.axis);
            const double u = a.angle(s.axis, s.reference);
            // The profile parameter is v, so the search starts from hint[1]; the angle has a
            // closed form and needs no hint.
            const double v = s.profile->closest_param_from({norm(a.w), a.t}, hint[1]);
            return {point_at(u, v), u, v};
          },
          [&](const Nurbs& s) -> Projection {
            // The refinement is given the squared distance at the hint along with the hint itself.
            const Vec3 r = sub(s.surface->point_at(hint[0], hint[1]), p);
            const SurfaceParams found = s.surface->refine_params(hint, p, dot(r, r));
            return {s.surface->point_at(found.u, found.v), found.u, found.v};
          },
          [&](const Tube& s) -> Projection {
            const TubePath& path = *s.path;
            // Checked before the subtraction below, which would wrap around in unsigned arithmetic
            // on a shorter path.
            QUELLON_ASSERT(path.points.size() >= 2, "tube path needs at least 2 nodes");
            const std::size_t last = path.points.size() - 2;
            // Negative and undefined hints start at segment 0, large ones at the last.
            std::size_t k = std::min<std::size_t>(quellon::saturating_cast<std::uint64_t>(hint[0]), last);
            SegmentFoot here = segment_foot(path, k, p);
            // Steps to the nearer neighbouring segment as long as it is strictly closer. The
            // distance falls at each step and a tie stays put, so the walk cannot cycle between
            // segments.
            while (true) {
              std::size_t next = k;
              SegmentFoot best = here;
              if (k >= 1) {
                const SegmentFoot before = segment_foot(path, k - 1, p);
                if (before.distance2 < best.distance2) best = before, next = k - 1;
              }
              if (k + 1 <= last) {
                const SegmentFoot after = segment_foot(path, k + 1, p);
                if (after.distance2 < best.distance2) best = after, next = k + 1;
              }
              if (next == k) break;
              k = next;
              here = best;
            }
            Vec3 c = here.point;
            // The walk can stop at a local minimum, for instance where the path bends back. A foot
            // more than one tube diameter away triggers the search over the whole path: with
            // radius 1, a distance of 2.5 does, 1.1 does not.
            if (norm(sub(p, c)) > 2 * s.radius) {
              const TubePath::Foot global = path.closest_point(p);
              c = global.point;
              k = global.segment;
            }
            // The segment number goes out as u so that the caller can pass it back as the next
            // hint.
            return {add(c, scale(tube_normal(p, c), s.radius)), static_cast<double>(k), 0.0};
          },
          [&](const auto&) -> Projection { return {closest_point(p).point, hint[0], hint[1]}; },
      },
      value);
}

Surface::Foot Surface::closest_point(const Vec3& p) const {
  return std::visit(
      quellon::Overloaded{
          [&](const Plane& s) -> Foot {
            const Vec3 d = sub(p, s.origin);
            return {add(s.origin, add(scale(s.u, dot(s.u, d)), scale(s.v, dot(s.v, d)))), s.normal};
          },
          [&](const Cylinder& s) -> Foot {
            const Vec3 c = add(s.origin, scale(s.axis, dot(s.axis, sub(p, s.origin))));
            // On the axis all directions are equally near, so the reference picks one and the
            // result stays repeatable.
            const Vec3 e = unit_or(sub(p, c), s.reference);
            return {add(c, scale(e, s.radius)), e};
          },
          [&](const Sphere& s) -> Foot {
            const Vec3 n = unit_or(sub(p, s.centre), s.reference);
            return {add(s.centre, scale(n, s.radius)), n};
          },
          [&](const Cone& s) -> Foot {
            const AxisView a(p, s.apex, s.axis);
            const Vec3 e = unit_or(a.w, s.reference);
            const double ca = std::cos(s.half_angle), sa = std::sin(s.half_angle);
            const Vec3 g = add(scale(s.axis, ca), scale(e, sa));
            // A point behind the apex has a negative component along g and lands on the apex
            // itself. The normal is perpendicular to g and leans away from the axis.
            return {add(s.apex, scale(g, std::max(dot(a.d, g), 0.0))), sub(scale(e, ca), scale(s.axis, sa))};
          },
          [&](const Torus& s) -> Foot {
            const AxisView a(p, s.centre, s.axis);
            const Vec3 e = unit_or(a.w, s.reference);
            const Vec3 c = add(s.centre, scale(e, s.major_radius));
            // Two fallbacks chain here: a point on the axis takes the reference as e, and a point
            // on the tube's centre circle takes e as its normal, landing on the outer equator.
            const Vec3 n = unit_or(sub(p, c), e);
            return {add(c, scale(n, s.minor_radius)), n};
          },
          [&](const Extrusion& s) -> Foot {
            const auto [u, v] = project(p);
            const Point2 d = s.profile->eval_d2(u)[1];
            const Vec3 tangent = add(scale(s.x, d[0]), scale(s.y, d[1]));
            // The sign follows the profile's direction: where X × Y = D, a counterclockwise circle
            // gives an outward normal. Reversing the profile flips it.
            return {point_at(u, v), unit_or_same(cross(tangent, s.direction))};
          },
          [&](const Revolution& s) -> Foot {
            const auto [u, v] = project(p);
            const Point2 d = s.profile->eval_d2(v)[1];
            // This is the profile tangent turned by a quarter in the plane of axis and radius: a
            // profile rising parallel to the axis, derivative (0, 1), gives the outward radial
            // direction.
            return {point_at(u, v), unit_or_same(sub(scale(radial(s.axis, s.reference, u), d[1]), scale(s.axis, d[0])))};
          },
          [&](const Nurbs& s) -> Foot {
            const auto [u, v] = s.surface->closest_params(p);
            return {s.surface->point_at(u, v), nurbs_normal(*s.surface, u, v)};
          },
          [&](const Discrete& s) -> Foot {
            const DiscreteSurface::Foot f = s.surface->closest_point(p);
            return {f.point, f.normal};
          },
          [&](const Tube& s) -> Foot {
            // Unlike project_from, this searches the whole path, so it needs no hint.
            const Vec3 c = s.path->closest_point(p).point;
            const Vec3 n = tube_normal(p, c);
            return {add(c, scale(n, s.radius)), n};
          },
      },
      value);
}

}  // namespace tessark
