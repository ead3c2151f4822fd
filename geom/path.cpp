// Loft, revolve and sweep of the geometry model, and the swept path.
#include "geom/path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "geom/geometry.hpp"
#include "geom/modelling.hpp"

namespace quellon {

using namespace tessark::vec3;
using tessark::PrimitiveSpec;
using tessark::Sheet;

namespace {

// The segment count of the circle swept along a path.
constexpr std::uint64_t kPipeSegments = 16;
// The segment count of a full turn of a revolved profile.
constexpr std::uint64_t kRevolveSegments = 24;
// Degrees per radian, as the revolve record holds its angle.
constexpr double kDegreesPerRadian = 57.29577951308232;

// a (w_a) + b (w_b)
Vec3 blend(const Vec3& a, double wa, const Vec3& b, double wb) {
  return {a[0] * wa + b[0] * wb, a[1] * wa + b[1] * wb, a[2] * wa + b[2] * wb};
}

// The seven inner points of the span from P1 to P2 (Barry-Goldman pyramid).
void span_points(const Vec3& P0, const Vec3& P1, const Vec3& P2, const Vec3& P3,
                 std::vector<Vec3>& out) {
  const double t0 = 0.0;
  const double t1 = std::max(std::sqrt(norm(sub(P1, P0))), 1e-300);
  const double t2 = t1 + std::max(std::sqrt(norm(sub(P2, P1))), 1e-300);
  const double t3 = t2 + std::max(std::sqrt(norm(sub(P3, P2))), 1e-300);
  // Knot steps far below the rounding of the knots themselves would divide by zero;
  // such a span is drawn straight.
  const bool resolved = t1 > t0 && t2 > t1 && t3 > t2;
  for (int m = 1; m < kSweepSpanPoints; ++m) {
    if (!resolved) {
      out.push_back(blend(P1, 1.0 - double(m) / kSweepSpanPoints, P2, double(m) / kSweepSpanPoints));
      continue;
    }
    const double t = t1 + (t2 - t1) * m / kSweepSpanPoints;
    const Vec3 A1 = blend(P0, (t1 - t) / (t1 - t0), P1, (t - t0) / (t1 - t0));
    const Vec3 A2 = blend(P1, (t2 - t) / (t2 - t1), P2, (t - t1) / (t2 - t1));
    const Vec3 A3 = blend(P2, (t3 - t) / (t3 - t2), P3, (t - t2) / (t3 - t2));
    const Vec3 B1 = blend(A1, (t2 - t) / (t2 - t0), A2, (t - t0) / (t2 - t0));
    const Vec3 B2 = blend(A2, (t3 - t) / (t3 - t1), A3, (t - t1) / (t3 - t1));
    out.push_back(blend(B1, (t2 - t) / (t2 - t1), B2, (t - t1) / (t2 - t1)));
  }
}

// The share of a model's size below which the kernel resolves nothing (the mesh refuses
// parts thinner than it).
constexpr double kKernelResolution = 1e-6;

// How near the axis a profile point lies on it: the kernel's resolution of the revolved
// solid, whose size (the largest distance between two of its points) is at least the
// profile's extent and the chord its farthest point sweeps. The model holding the solid
// is no smaller, so nothing it could resolve is put on the axis. A point closer than
// that turns into a hole or a fold no mesh can follow (a hole of 1e-6 of the model ran
// for minutes, or ended in a surface the mesher could not close); rounding of the sheet's
// transforms also leaves points on the axis a few ulps off it.
double axis_tolerance(const tessark::Ring3& ring, const Vec3& point, const Vec3& axis, double angle) {
  double extent = 0.0, r_max = 0.0;
  for (const Vec3& a : ring) {
    for (const Vec3& c : ring) extent = std::max(extent, norm(sub(c, a)));
    const Vec3 d = sub(a, point);
    r_max = std::max(r_max, norm(sub(d, scale(axis, dot(d, axis)))));
  }
  const double turn = angle > 0.0 ? std::min(angle, std::numbers::pi) : 0.0;
  const double chord = 2.0 * r_max * std::sin(turn / 2.0);
  return kKernelResolution * std::max(extent, chord);
}

// Where a profile lies against the axis through `point` along the unit `axis`: none
// when it stays on one side (touching the axis along an edge or at a point is fine),
// else the reason it crosses. The turn folds a profile that crosses onto itself.
// Points within `tol` of the axis lie on it.
std::optional<std::string> crossing_of_axis(const tessark::Ring3& ring, const Vec3& point, const Vec3& axis,
                                            double tol) {
  if (ring.size() < 3) return std::nullopt;
  const std::optional<Vec3> n = geometry::unit_vector(newell_normal(std::span<const Vec3>(ring)));
  if (!n || !(tol > 0.0)) return std::nullopt;
  const double along = dot(*n, axis);
  if (std::abs(along) <= 1e-9) {
    // The axis runs in the profile's plane or beside it: crossing means points on both
    // sides of it within the plane.
    if (std::abs(dot(sub(ring[0], point), *n)) > tol) return std::nullopt;
    const Vec3 side = cross(*n, axis);
    double low = 0.0, high = 0.0;
    for (const Vec3& p : ring) {
      const double s = dot(sub(p, point), side);
      low = std::min(low, s);
      high = std::max(high, s);
    }
    if (!(low < -tol && high > tol)) return std::nullopt;
    return fmt::format("the profile crosses the axis: it reaches {} on one side and {} on the other; a revolve "
                       "profile lies on one side of its axis",
                       quellon::text::plain(-low), quellon::text::plain(high));
  }
  // The axis pierces the plane: crossing means it pierces the inside of the profile.
  const Vec3 pierce = add(point, scale(axis, dot(sub(ring[0], point), *n) / along));
  int drop = 0;
  for (int k = 1; k < 3; ++k)
    if (std::abs((*n)[k]) > std::abs((*n)[drop])) drop = k;
  const int u = (drop + 1) % 3, v = (drop + 2) % 3;
  bool inside = false;
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const Vec3 &a = ring[i], &b = ring[j];
    // On (or within the tolerance of) an edge is touching, not crossing.
    const Vec3 ab = sub(b, a), ap = sub(pierce, a);
    const double t = std::clamp(dot(ap, ab) / std::max(dot(ab, ab), 1e-300), 0.0, 1.0);
    if (norm(sub(ap, scale(ab, t))) <= tol) return std::nullopt;
    if ((a[v] > pierce[v]) != (b[v] > pierce[v]) &&
        pierce[u] < (b[u] - a[u]) * (pierce[v] - a[v]) / (b[v] - a[v]) + a[u])
      inside = !inside;
  }
  if (!inside) return std::nullopt;
  return fmt::format("the profile crosses the axis at ({}, {}, {}); a revolve profile lies on one side of its axis",
                     quellon::text::plain(pierce[0]), quellon::text::plain(pierce[1]),
                     quellon::text::plain(pierce[2]));
}

// Where the (r, z) profile touches the axis at a single point: a run of consecutive
// points on the axis (one point, or repeats of it) that spans no length along it, both
// edges around it leaving the axis. A full turn meets itself there, in a point no
// volume mesh can fill around. The index of the point, or none.
std::optional<std::size_t> pinch_on_axis(const std::vector<tessark::Point2>& profile) {
  const std::size_t n = profile.size();
  std::size_t off = 0;
  while (off < n && profile[off][0] == 0.0) ++off;
  if (off == n) return std::nullopt;  // all on the axis: the kernel refuses it
  for (std::size_t k = 1; k <= n; ++k) {
    const std::size_t i = (off + k) % n;
    if (profile[i][0] != 0.0) continue;
    std::size_t j = i;
    bool one_point = true;
    while (profile[(j + 1) % n][0] == 0.0) {
      j = (j + 1) % n;
      one_point = one_point && profile[j][1] == profile[i][1];
      ++k;
    }
    if (one_point) return i;
  }
  return std::nullopt;
}

// Surface triangles per radian of turn and unit of length over radius that the walls of
// a revolved profile take where the mesh follows their curvature: elements of
// sqrt(8 * 0.05) of the radius (the default curvature rule), two triangles a square.
constexpr double kWallTrianglesPerTurn = 2.0 / (8.0 * 0.05);
// The most such triangles the walls of a hole along the axis may ask for: one of 3e-4
// along 1 (1.05e5 of them) took 15 s to mesh, 2e-4 (1.6e5) 31 s, 3e-5 (1e6) past 400 s.
constexpr double kMostWallTriangles = 1.2e5;

// The surface triangles the walls of a hole along the axis take, the (r, z) profile
// turned by `turn` radians, where the mesh follows their curvature: the turn times the
// integral of ds / r over the edges that face the axis (the solid on their far side),
// times kWallTrianglesPerTurn. An edge that reaches the axis closes into a cone's tip,
// which the mesh follows at the tip's size, and is left out. With the count, the least
// radius of those edges.
struct HoleWalls {
  double triangles = 0.0;
  double nearest = std::numeric_limits<double>::infinity();
};
HoleWalls hole_walls(const std::vector<tessark::Point2>& profile, double turn) {
  const std::size_t n = profile.size();
  double twice_area = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const tessark::Point2 &p = profile[i], &q = profile[(i + 1) % n];
    twice_area += p[0] * q[1] - q[0] * p[1];
  }
  double over_radius = 0.0;
  HoleWalls out;
  for (std::size_t i = 0; i < n; ++i) {
    const tessark::Point2 &p = profile[i], &q = profile[(i + 1) % n];
    // The outward normal of a counter-clockwise profile is (dz, -dr): towards the axis
    // where dz < 0.
    const double inward = twice_area > 0.0 ? q[1] - p[1] : p[1] - q[1];
    if (!(p[0] > 0.0 && q[0] > 0.0 && inward < 0.0)) continue;
    const double length = std::hypot(q[0] - p[0], q[1] - p[1]);
    over_radius += p[0] == q[0] ? length / p[0] : length * std::log(q[0] / p[0]) / (q[0] - p[0]);
    out.nearest = std::min({out.nearest, p[0], q[0]});
  }
  out.triangles = kWallTrianglesPerTurn * turn * over_radius;
  return out;
}

}  // namespace

Vec3 spline_control_point(const std::vector<Vec3>& points, std::int64_t i) {
  const auto n = static_cast<std::int64_t>(points.size());
  QUELLON_ASSERT(n >= 2 && i >= -1 && i <= n, "spline control point out of range");
  if (i == -1) return sub(scale(points[0], 2.0), points[1]);
  if (i == n) return sub(scale(points[n - 1], 2.0), points[n - 2]);
  return points[i];
}

std::vector<Vec3> sweep_path(const std::vector<Vec3>& points) {
  QUELLON_ASSERT(points.size() >= 2, "a swept path needs two points");
  if (points.size() == 2) return points;
  std::vector<Vec3> path;
  path.reserve(1 + kSweepSpanPoints * (points.size() - 1));
  path.push_back(points[0]);
  const auto n = static_cast<std::int64_t>(points.size());
  for (std::int64_t k = 0; k + 1 < n; ++k) {
    span_points(spline_control_point(points, k - 1), points[k], points[k + 1],
                spline_control_point(points, k + 2), path);
    path.push_back(points[k + 1]);
  }
  return path;
}

Result<ObjectId> Geometry::loft(ObjectId a, ObjectId b, std::optional<double> maxh) {
  check_id(a);
  check_id(b);
  QUELLON_TRY(ring_a, sheet_profile(a));
  QUELLON_TRY(ring_b, sheet_profile(b));
  // The same profile twice leaves nothing between the rings to build.
  if (a == b) return fail(Error::value("a loft needs two different profiles"));
  if (ring_a.size() != ring_b.size()) {
    return fail(Error::value("both profiles need the same vertex count"));
  }
  const ObjectId id =
      push_solid({PrimitiveSpec{PrimitiveSpec::Loft{std::move(ring_a), std::move(ring_b)}}}, maxh);
  objects_[a].live = false;
  objects_[b].live = false;
  drop_cache();
  return id;
}

Result<ObjectId> Geometry::revolve(ObjectId id, const Vec3& point, const Vec3& axis, double angle,
                                   std::optional<double> maxh) {
  check_id(id);
  // A zero axis would leave every (r, z) undefined.
  const std::optional<Vec3> unit = geometry::unit_vector(axis);
  if (!unit) return fail(Error::value(geometry::kZeroAxis));
  QUELLON_TRY(ring, sheet_profile(id));
  const double on_axis = axis_tolerance(ring, point, *unit, angle);
  if (auto crossing = crossing_of_axis(ring, point, *unit, on_axis)) return fail(Error::value(std::move(*crossing)));
  PrimitiveSpec::Revolve rev;
  rev.points.reserve(ring.size());
  for (const Vec3& p : ring) {
    const Vec3 d = sub(p, point);
    const double z = dot(d, *unit);
    const double r = norm(sub(d, scale(*unit, z)));
    rev.points.push_back({r <= on_axis ? 0.0 : r, z});
  }
  rev.angle_deg = angle * kDegreesPerRadian;
  if (const auto pinch = pinch_on_axis(rev.points); pinch && tessark::revolve_full_turn(rev.angle_deg)) {
    const Vec3 at = add(point, scale(*unit, rev.points[*pinch][1]));
    return fail(Error::value(fmt::format(
        "the profile touches the axis at the single point ({}, {}, {}), where a full turn meets itself; let the "
        "profile run along the axis there, keep it off the axis, or turn it by less than a full turn",
        quellon::text::plain(at[0]), quellon::text::plain(at[1]), quellon::text::plain(at[2]))));
  }
  // A profile that runs close to the axis over a length leaves a hole whose walls curve
  // so tightly that following them would take minutes.
  if (const HoleWalls hole = hole_walls(rev.points, std::min(std::abs(angle), 2.0 * std::numbers::pi));
      hole.triangles > kMostWallTriangles)
    return fail(Error::value(fmt::format(
        "the profile runs {} from the axis, a hole too narrow for its length: the mesh would take some {} surface "
        "triangles to follow its walls, more than {}. Put the profile on the axis there, or keep it farther off",
        quellon::text::exponent(hole.nearest, 1), quellon::text::exponent(hole.triangles, 1),
        quellon::text::exponent(kMostWallTriangles, 1))));
  rev.edges.assign(ring.size(), tessark::ProfileEdgeSpec{});
  rev.point = point;
  rev.axis = *unit;
  rev.segments = kRevolveSegments;
  const ObjectId out = push_solid({PrimitiveSpec{std::move(rev)}}, maxh);
  objects_[id].live = false;
  drop_cache();
  return out;
}

Result<ObjectId> Geometry::sweep(ObjectId profile, const std::vector<Vec3>& points,
                                 std::optional<double> maxh) {
  const GeomObject& o = object(profile);
  const Sheet* sheet = std::get_if<Sheet>(&o.shape.value);
  const auto* disc = sheet ? std::get_if<Sheet::Disc>(&sheet->value) : nullptr;
  if (!o.live || !disc || !o.transforms.empty()) {
    return fail(Error::value(
        "the profile must be a disc from Geometry.disc, not moved after (tessark sweeps round tubes)"));
  }
  if (points.size() < 2) return fail(Error::value("a sweep needs at least two path points"));
  // A repeated point would give the spline a zero knot step.
  std::vector<Vec3> distinct;
  distinct.reserve(points.size());
  for (const Vec3& p : points) {
    if (distinct.empty() || distinct.back() != p) distinct.push_back(p);
  }
  if (distinct.size() < 2) return fail(Error::value("a sweep needs at least two distinct path points"));
  const double radius = disc->radius;
  const ObjectId id =
      push_solid({PrimitiveSpec{PrimitiveSpec::Pipe{sweep_path(distinct), radius, kPipeSegments}}}, maxh);
  objects_[profile].live = false;
  drop_cache();
  return id;
}

}  // namespace quellon
