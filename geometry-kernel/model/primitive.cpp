/*
 * Dispatches a primitive description to the builder of its kind and answers with a solid or a
 * message. build_primitive visits the variant, and overload resolution picks the build_kind that
 * checks the values, derives counts and calls a shape builder. Where a triangle total is computed
 * here, the counts in it are bounded first, so the product stays small enough to compare with the
 * limit. primitive_face_roles visits the same variant separately, so its names must be kept in
 * step with the face order the builders produce.
 */
#include "geometry-kernel/model/primitive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/numeric_cast.hpp"
#include "common/overloaded.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/exact/sign.hpp"
#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/geom/prim/cone.hpp"
#include "geometry-kernel/geom/prim/extrude.hpp"
#include "geometry-kernel/geom/prim/icosphere.hpp"
#include "geometry-kernel/geom/prim/pipe.hpp"
#include "geometry-kernel/geom/prim/profile.hpp"
#include "geometry-kernel/model/airfoil.hpp"
#include "geometry-kernel/model/box_wedge.hpp"
#include "geometry-kernel/model/kernel_model.hpp"
#include "geometry-kernel/model/loft.hpp"
#include "geometry-kernel/model/mesh_solid.hpp"
#include "geometry-kernel/model/revolved_solid.hpp"
#include "geometry-kernel/model/torus.hpp"

namespace tessark {

namespace {

using namespace vec3;
using primitive::count_error;
using quellon::fail;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

bool finite(double x) { return std::isfinite(x); }
bool finite(const Vec3& p) { return finite(p[0]) && finite(p[1]) && finite(p[2]); }

// Cylinders and cones: r0 at the base, r1 at the top (r0 = r1 for a cylinder).
PrimitiveResult round_body(const std::optional<std::uint64_t>& rows, double r0, double r1, double height,
                           const Vec3& position, const Vec3& axis, std::uint64_t segments, bool with_rows,
                           bool is_cylinder) {
  // A rejected axis returns from here with its own message; from this line on `unit` has length 1
  // and `height` alone sets the length of the body.
  QUELLON_TRY(unit, primitive::unit_axis(axis));
  if (!(finite(r0) && finite(r1) && finite(position))) return fail(std::string("radii and position must be finite"));
  // A cylinder passes one radius twice, so it gets a message about that radius before the wording
  // meant for cones.
  if (is_cylinder && !(r0 > 0.0)) return fail(std::string("assertion failed: radius > 0.0"));
  if (!(r0 > 0.0 && r1 >= 0.0)) return fail(std::string("radii must be positive (top may be 0)"));
  // A negative height is accepted: the vector h below then points against the axis.
  if (!(height != 0.0 && finite(height)))
    return fail(fmt::format("height {} must be nonzero and finite", quellon::text::plain(height)));
  if (segments < 3) return fail(std::string("need at least 3 segments"));
  // Bounding segments here and rows below keeps the product in the triangle test near 2·10^12 at
  // most, far inside 64 bits.
  if (auto e = count_error("segments", segments)) return fail(std::move(*e));
  const Vec3 h = scale(unit, height);
  // This form leaves before the row count is worked out, so a `rows` value in the description has
  // no effect on it.
  if (!with_rows) return prim::revolved_body(position, h, segments, r0, r1);
  // Given rows win over derived ones. A cone with radii 4 and 2 is measured at 3. side_rows
  // returns at least 1, so the test for k < 1 can only catch a given 0.
  const std::uint64_t k = rows ? *rows : side_rows(is_cylinder ? r0 : (r0 + r1) / 2.0, height, segments);
  if (k < 1) return fail(std::string("need >= 3 segments and >= 1 row"));
  if (auto e = count_error("rows", k)) return fail(std::move(*e));
  // Counts 2 · segments triangles per row and one row's worth more. With 1000 segments, 4999 rows
  // make exactly 10,000,000 and pass, while 5000 rows make 10,002,000 and are refused.
  if (auto e = primitive::triangle_error(is_cylinder ? "cylinder" : "cone", 2 * segments * (k + 1)))
    return fail(std::move(*e));
  return is_cylinder ? prim::cylinder(position, h, segments, k, r0) : prim::cone(position, h, segments, k, r0, r1);
}

// The unused size parameter gives every kind the same signature, which lets build_primitive make
// one call for all of them.
PrimitiveResult build_kind(const PrimitiveSpec::Cylinder& c, std::optional<double>) {
  return round_body(c.rows, c.radius, c.radius, c.height, c.position, c.axis, c.segments, c.with_rows, true);
}

PrimitiveResult build_kind(const PrimitiveSpec::Cone& c, std::optional<double>) {
  return round_body(c.rows, c.r1, c.r2, c.height, c.position, c.axis, c.segments, c.with_rows, false);
}

// The level is not checked here; both callers bound it first, one through the clamp in
// sphere_level and the other against kMaxSphereLevel. An undefined radius fails the first test, an
// infinite one the second.
PrimitiveResult sphere(const Vec3& centre, std::uint64_t level, double radius) {
  if (!(radius > 0.0)) return fail(std::string("assertion failed: radius > 0.0"));
  if (!(finite(radius) && finite(centre))) return fail(std::string("sphere radius and centre must be finite"));
  return prim::icosphere(centre, level, radius);
}

// With no size and segments = 0 the chain runs 0 to 23 segments to level 2.
PrimitiveResult build_kind(const PrimitiveSpec::Sphere& s, std::optional<double> maxh) {
  return sphere(s.position, sphere_level(sphere_segments(s.radius, maxh, s.segments)), s.radius);
}

PrimitiveResult build_kind(const PrimitiveSpec::SphereLevel& s, std::optional<double>) {
  // Levels 7 and 8 are reached only through this kind, since sphere_level stops at 6.
  if (s.level > kMaxSphereLevel) return fail(fmt::format("sphere level {} is above {}", s.level, kMaxSphereLevel));
  return sphere(s.position, s.level, s.radius);
}

// A loop the extruder accepts: 3 points or more enclosing some area.
bool extrudable(std::span<const Point2> loop) {
  if (loop.size() < 3) return false;
  for (const Point2& p : loop)
    if (!(finite(p[0]) && finite(p[1]))) return false;
  // Either turning direction is accepted; only a loop with no orientation is refused. The
  // coordinates have been found finite by now, so the sign is well defined.
  return polygon::orientation2d(loop) != Sign::Zero;
}

PrimitiveResult build_kind(const PrimitiveSpec::PolygonExtrusion& p, std::optional<double>) {
  // The frame passed to the extruder is u = x, v = y and h = (0, 0, height), so the triple product
  // in the message equals the height and a positive height is the whole condition.
  if (!(p.height > 0.0 && finite(p.height) && finite(p.position)))
    return fail(std::string("extrusion frame must be right-handed: (u x v) . h > 0"));
  bool ok = extrudable(p.outer);
  for (const auto& hole : p.holes) ok = ok && extrudable(hole);
  if (!ok) return fail(std::string("degenerate polygon ring"));
  // The triangulation of the caps stops on crossing loops; say so while nothing is built.
  if (polygon::loops_cross(p.outer, p.holes)) return fail(std::string("the polygon's edges cross each other"));
  return prim::extrude(p.outer, p.holes, p.position, {1, 0, 0}, {0, 1, 0}, {0, 0, p.height});
}

// The pipe's own checks first, so a bad path is a message rather than a stop.
PrimitiveResult pipe(std::span<const Vec3> path, double radius, std::uint64_t segments) {
  // The segment count is bounded before it is multiplied by the path length in the triangle test.
  // Helix paths arrive here too, so their combined size is judged by the same limit.
  if (auto e = count_error("segments", segments)) return fail(std::move(*e));
  if (auto e = prim::pipe_input_error(path, radius, segments)) return fail(std::move(*e));
  if (auto e = primitive::triangle_error("pipe", 2 * segments * path.size())) return fail(std::move(*e));
  if (!finite(radius)) return fail(fmt::format("pipe radius {} is not finite", quellon::text::plain(radius)));
  return prim::pipe(path, radius, segments);
}

PrimitiveResult build_kind(const PrimitiveSpec::Pipe& p, std::optional<double>) {
  return pipe(p.path, p.radius, p.segments);
}

PrimitiveResult build_kind(const PrimitiveSpec::Helix& h, std::optional<double>) {
  // helix_path relies on this check. Undefined turns fail the comparison and are refused with the
  // rest.
  if (!(h.turns > 0.0 && h.points_per_turn >= 8))
    return fail(std::string("assertion failed: turns > 0.0 && points_per_turn >= 8"));
  QUELLON_TRY(path, helix_path(h));
  return pipe(path, h.wire_radius, h.segments);
}

PrimitiveResult build_kind(const PrimitiveSpec::Box& b, std::optional<double>) { return build_box(b); }
PrimitiveResult build_kind(const PrimitiveSpec::Wedge& w, std::optional<double>) { return build_wedge(w); }
PrimitiveResult build_kind(const PrimitiveSpec::Torus& t, std::optional<double>) { return build_torus(t); }
PrimitiveResult build_kind(const PrimitiveSpec::Airfoil& a, std::optional<double>) { return build_airfoil(a); }
PrimitiveResult build_kind(const PrimitiveSpec::Loft& l, std::optional<double>) { return build_loft(l); }
PrimitiveResult build_kind(const PrimitiveSpec::Revolve& r, std::optional<double> maxh) { return build_revolve(r, maxh); }

// Built from triangle soups by the import module.
PrimitiveResult build_kind(const PrimitiveSpec::MeshSolid& m, std::optional<double>) { return build_mesh_solid(m); }
PrimitiveResult build_kind(const PrimitiveSpec::Import& i, std::optional<double>) { return build_import(i); }

}  // namespace

namespace primitive {

// Saturating matters to the callers: a huge quotient from a tiny size stays huge, so count_error
// refuses it or sphere_level clamps it, where a wrapped value could look reasonable.
std::uint64_t ceil_count(double x) { return quellon::saturating_cast<std::uint64_t>(std::ceil(x)); }

// An empty result means the count is acceptable, and the bound itself still passes. Callers return
// the text as their own failure.
std::optional<std::string> count_error(std::string_view what, std::uint64_t count) {
  if (count <= kMaxPrimitiveCount) return std::nullopt;
  return fmt::format("too many {}: {} (at most {})", what, count, kMaxPrimitiveCount);
}

std::optional<std::string> triangle_error(std::string_view what, std::uint64_t triangles) {
  if (triangles <= kMaxPrimitiveTriangles) return std::nullopt;
  return fmt::format("a {} of {} triangles is over the limit of {} triangles", what, triangles,
                     kMaxPrimitiveTriangles);
}

quellon::Result<Vec3, std::string> unit_axis(const Vec3& axis) {
  if (!finite(axis)) return fail(std::string("axis must be finite"));
  // Components are finite here, so an infinite square can only come from overflow: (1e200, 0, 0)
  // takes the `direction` branch, while (1e-200, 0, 0) squares to 0 and is refused.
  const double length2 = dot(axis, axis);
  if (length2 == 0.0) return fail(std::string("axis must be nonzero"));
  // A squared length that overflows still has a direction.
  if (!finite(length2)) return direction(axis);
  return div(axis, std::sqrt(length2));
}

}  // namespace primitive

std::uint64_t sphere_level(std::uint64_t segments) {
  // The logarithm fits a segment count that doubles with each level. For 23 segments, 23 · 1.0515
  // / 2π is about 3.85, its log2 about 1.95, and the level 2. Zero segments give minus infinity,
  // which the clamp lifts to 1 before the cast to an integer.
  const double level = std::ceil(std::log2(static_cast<double>(segments) * 1.0515 / kTwoPi));
  return static_cast<std::uint64_t>(std::clamp(level, 1.0, 6.0));
}

std::uint64_t sphere_segments(double radius, std::optional<double> maxh, std::uint64_t segments) {
  std::uint64_t n = 23;
  // Radius 10 with maxh 2 gives 15π, about 47.1, so 48 segments; asking for 64 then raises it to
  // 64. The size is dereferenced only after usable_maxh has accepted it.
  if (prim::usable_maxh(maxh)) n = std::max(primitive::ceil_count(3.0 * std::numbers::pi * radius / *maxh), n);
  return std::max(n, segments);
}

std::uint64_t side_rows(double radius, double height, std::uint64_t segments) {
  // The width of one segment along the circle. Radius 1 with 32 segments gives about 0.196, so a
  // height of 1 makes 5.09, rounded to 5 rows. Zero segments count as 1 to keep the divisor
  // nonzero.
  const double row = kTwoPi * radius / static_cast<double>(std::max<std::uint64_t>(segments, 1));
  if (!(row > 0.0)) return 1;
  // Ties to even (the default rounding mode); a negative or undefined quotient is 0.
  const double quotient = std::nearbyint(height / row);
  // A body flatter than half a segment, or one with a negative height, rounds to 0 and is lifted
  // to a single row.
  return std::max<std::uint64_t>(quellon::saturating_cast<std::uint64_t>(quotient), 1);
}

quellon::Result<std::vector<Vec3>, std::string> helix_path(const PrimitiveSpec::Helix& h) {
  const std::uint64_t n = std::max<std::uint64_t>(
      primitive::ceil_count(h.turns * static_cast<double>(h.points_per_turn)), 2);
  if (auto e = count_error("helix path points", n)) return fail(std::move(*e));
  // Both ends are stored, hence one point more than steps: 2.5 turns at 8 points per turn make 20
  // steps and 21 points.
  std::vector<Vec3> path(n + 1);
  const double count = static_cast<double>(n);
  for (std::uint64_t k = 0; k <= n; ++k) {
    // t counts turns from the start, so the angle is 2π · t and the rise is pitch · t; pitch is
    // therefore the climb of one full turn.
    const double t = h.turns * static_cast<double>(k) / count;
    const double phi = kTwoPi * t;
    path[k] = {h.position[0] + h.radius * std::cos(phi), h.position[1] + h.radius * std::sin(phi),
               h.position[2] + h.pitch * t};
  }
  return path;
}

PrimitiveResult build_primitive(const PrimitiveSpec& spec, std::optional<double> maxh) {
  return std::visit([&](const auto& kind) { return build_kind(kind, maxh); }, spec.value);
}

std::vector<std::string> primitive_face_roles(const PrimitiveSpec& spec) {
  const auto no_roles = [] { return std::vector<std::string>{}; };
  // Each kind is listed by type with no catch-all, so a kind added to the variant does not compile
  // until its roles are decided here.
  return std::visit(
      quellon::Overloaded{
          [](const PrimitiveSpec::Box&) { return role_names(RoleList::Box); },
          [](const PrimitiveSpec::Cylinder&) { return role_names(RoleList::CylinderOrCone); },
          // A pointed cone has no top face.
          [](const PrimitiveSpec::Cone& c) {
            // The comparison is exact because round_body accepts a top radius of exactly 0 as the
            // point; any larger top keeps its face and all three names.
            return c.r2 == 0.0 ? std::vector<std::string>{"side", "bottom"} : role_names(RoleList::CylinderOrCone);
          },
          [](const PrimitiveSpec::PolygonExtrusion&) { return role_names(RoleList::PolygonExtrusion); },
          [](const PrimitiveSpec::Revolve& r) {
            std::vector<std::string> roles;
            for (std::size_t i = 0; i < r.edges.size(); ++i) roles.push_back(fmt::format("edge{}", i));
            // Uses the same full-turn test that build_revolve passes to the builder, so the names
            // and the end faces agree. Four edges turned by 90° give edge0 to edge3, then start
            // and end.
            if (!revolve_full_turn(r.angle_deg)) roles.insert(roles.end(), {"start", "end"});
            return roles;
          },
          [&](const PrimitiveSpec::Sphere&) { return no_roles(); },
          [&](const PrimitiveSpec::SphereLevel&) { return no_roles(); },
          [&](const PrimitiveSpec::Airfoil&) { return no_roles(); },
          [&](const PrimitiveSpec::Torus&) { return no_roles(); },
          [&](const PrimitiveSpec::Wedge&) { return no_roles(); },
          [&](const PrimitiveSpec::Pipe&) { return no_roles(); },
          [&](const PrimitiveSpec::Helix&) { return no_roles(); },
          [&](const PrimitiveSpec::Loft&) { return no_roles(); },
          [&](const PrimitiveSpec::MeshSolid&) { return no_roles(); },
          [&](const PrimitiveSpec::Import&) { return no_roles(); },
      },
      spec.value);
}

}  // namespace tessark
