/*
 * Sweeps a profile of radius and height pairs about an axis. The values are checked first, then
 * the axis is normalised, the profile sampled for its largest radius, and the angular steps
 * derived from that radius before prim::revolve gets everything. The angle list and the full-turn
 * flag must agree, and they do because both compare the result of revolve_angle with kFullTurn.
 */
#include "geometry-kernel/model/revolved_solid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/text_format.hpp"
#include "geometry-kernel/geom/prim/profile.hpp"
#include "geometry-kernel/geom/prim/revolve.hpp"

namespace tessark {

namespace {

using namespace vec3;

constexpr double kFullTurn = 2.0 * std::numbers::pi;

// The checks and the build, each failure a bare reason; build_revolve adds the prefix.
PrimitiveResult revolve_unprefixed(const PrimitiveSpec::Revolve& spec, std::optional<double> maxh) {
  using quellon::fail;
  const std::size_t n = spec.points.size();
  if (!(n >= 2 && spec.edges.size() == n))
    return fail(std::string("a revolve profile needs at least 2 vertices, one edge each"));
  // The negated comparison also catches an undefined radius. An infinite one passes it and gets
  // its own message from the next loop.
  for (const Point2& p : spec.points)
    if (!(p[0] >= 0.0) || !std::isfinite(p[1])) return fail(std::string("a revolve profile must stay in r >= 0"));
  for (const Point2& p : spec.points)
    if (!std::isfinite(p[0]))
      return fail(fmt::format("a revolve profile radius {} is not finite", quellon::text::plain(p[0])));
  const double alpha = revolve_angle(spec.angle_deg);
  // More than one turn is refused rather than reduced: 361° fails here. An undefined angle fails
  // as well.
  if (!(alpha > 0.0 && alpha <= kFullTurn))
    return fail(fmt::format("revolve angle {} is not in (0, 2 pi]", quellon::text::plain(alpha)));
  const double length2 = dot(spec.axis, spec.axis);
  if (!(length2 > 0.0)) return fail(std::string("revolve axis must be nonzero"));
  if (!std::isfinite(length2) || !std::isfinite(spec.point[0]) || !std::isfinite(spec.point[1]) ||
      !std::isfinite(spec.point[2]))
    return fail(std::string("revolve axis and point must be finite"));
  const Vec3 axis = scale(spec.axis, 1.0 / std::sqrt(length2));
  // The helper must not be nearly parallel to the axis, or the cross product would almost vanish.
  // Axis z takes x and yields radial y; axis x takes y and yields z.
  const Vec3 e = std::abs(axis[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  const Vec3 radial = unit_or_same(cross(axis, e));

  QUELLON_TRY(samples, prim::profile_edges(spec.points, spec.edges, maxh));
  // Measured on the sampled polylines and not on the corners, since an edge's samples may lie
  // further out than its end points.
  double r_max = 0.0;
  for (const auto& polyline : samples.polylines)
    for (const Point2& p : polyline) r_max = std::max(r_max, p[0]);  // max passes over NaN here
  QUELLON_TRY(angles, revolve_angles(alpha, r_max, maxh, spec.segments));
  return prim::revolve(spec.points, spec.edges, spec.point, axis, radial, maxh, angles,
                       revolve_full_turn(spec.angle_deg));
}

}  // namespace

double revolve_angle(double angle_deg) { return angle_deg * 0.017453292519943295; }

bool revolve_full_turn(double angle_deg) { return revolve_angle(angle_deg) >= kFullTurn; }

// Scales a full-circle density down to the angle swept. A quarter turn with no maxh and segments =
// 32 gives 8 steps and 9 angles, from 0 to π/2.
quellon::Result<std::vector<double>, std::string> revolve_angles(double alpha, double r_max,
                                                                std::optional<double> maxh, std::uint64_t segments) {
  std::uint64_t density = 23;
  if (prim::usable_maxh(maxh))
    density = std::max(primitive::ceil_count(3.0 * std::numbers::pi * r_max / *maxh), density);
  density = std::max(density, segments);
  const bool full = alpha >= kFullTurn;
  std::uint64_t steps = primitive::ceil_count(alpha * static_cast<double>(density) / kFullTurn);
  steps = std::max<std::uint64_t>(steps, full ? 3 : 1);
  // Refused before the vector below is sized by this number.
  if (auto e = primitive::count_error("revolve steps", steps)) return quellon::fail(std::move(*e));
  // A full turn leaves out its last angle, which would repeat the first: 32 steps give 32 angles.
  // A partial sweep keeps both ends.
  const std::uint64_t count = full ? steps : steps + 1;
  std::vector<double> angles(count);
  for (std::uint64_t i = 0; i < count; ++i) angles[i] = alpha * static_cast<double>(i) / static_cast<double>(steps);
  return angles;
}

// Wrapping the inner function puts the prefix on every failure exactly once, including those
// passed up from the profile sampler and the angle count.
PrimitiveResult build_revolve(const PrimitiveSpec::Revolve& spec, std::optional<double> maxh) {
  PrimitiveResult out = revolve_unprefixed(spec, maxh);
  if (out.ok()) return out;
  return quellon::fail("revolve: " + std::move(out).error());
}

}  // namespace tessark
