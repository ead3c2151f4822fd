// Loft, revolve and sweep of the geometry model, and the swept path.
#include "geom/path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"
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
  PrimitiveSpec::Revolve rev;
  rev.points.reserve(ring.size());
  for (const Vec3& p : ring) {
    const Vec3 d = sub(p, point);
    const double z = dot(d, *unit);
    rev.points.push_back({norm(sub(d, scale(*unit, z))), z});
  }
  rev.edges.assign(ring.size(), tessark::ProfileEdgeSpec{});
  rev.point = point;
  rev.axis = *unit;
  rev.angle_deg = angle * kDegreesPerRadian;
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
