/*
 * Turns each edge of a closed 2-D profile into sample points plus the exact curve behind them. The
 * edge kind selects one of three samplers, and the first edge that fails ends the run with its
 * message. Each sampler emits the start vertex and stops short of the end vertex, which the next
 * edge supplies. Bad numbers come back as error results, while a wrong edge count is an internal
 * error.
 */
#include "geometry-kernel/geom/prim/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/geom/nurbs.hpp"

namespace tessark::prim {

namespace {

using quellon::fail;
using quellon::text::plain;

constexpr double kPi = std::numbers::pi;
// More segments than this on one arc would only exhaust memory.
constexpr double kMaxArcSegments = 1e6;

struct EdgeSamples {
  std::vector<Point2> polyline;
  ProfileEdge edge;
};
using EdgeResult = quellon::Result<EdgeSamples, std::string>;

EdgeSamples line_edge(const Point2& s, const Point2& e) { return {{s}, {ProfileEdge::Line{s, e}}}; }

// The bulge is the tangent of a quarter of the signed sweep angle. From (0,0) to (2,0), bulge 1
// sweeps half a turn counter-clockwise about (1,0) with radius 1, passing through (1,-1); a
// negative bulge runs clockwise.
EdgeResult arc_edge(std::size_t index, const Point2& s, const Point2& e, double bulge, std::optional<double> maxh) {
  if (bulge == 0.0) return line_edge(s, e);
  if (!(std::abs(bulge) < 1e6)) return fail(fmt::format("profile edge {}: bulge {} is not finite", index, plain(bulge)));
  const Point2 d{e[0] - s[0], e[1] - s[1]};
  const double length = std::hypot(d[0], d[1]);
  const double theta = 4.0 * std::atan(bulge);
  const double half = length / 2.0;
  const double radius = half / std::abs(std::sin(theta / 2.0));
  // The offset is signed: the centre lies left of the chord for a sweep between 0 and half a turn,
  // and crosses to the right beyond that, where the tangent turns negative.
  const double offset = half / std::tan(theta / 2.0);
  const Point2 centre{(s[0] + e[0]) / 2.0 - (d[1] / length) * offset, (s[1] + e[1]) / 2.0 + (d[0] / length) * offset};
  // A bulge so small that the radius overflows leaves a straight edge.
  if (!std::isfinite(radius) || !std::isfinite(centre[0]) || !std::isfinite(centre[1])) return line_edge(s, e);
  const double phi0 = std::atan2(s[1] - centre[1], s[0] - centre[0]);
  // For radius 1 and maxh 0.1 a full turn gets ⌈94.2⌉ = 95 segments, so a half turn gets 48;
  // without a usable size it gets ⌈11.5⌉ = 12.
  const double per_turn = usable_maxh(maxh) ? std::max(std::ceil(3.0 * kPi * radius / *maxh), kTurnSegments) : kTurnSegments;
  // The segment count of this arc, refused before it is taken as an integer (it is
  // infinite or enormous for a size far below the radius).
  const double count = std::ceil(std::abs(theta) * per_turn / (2.0 * kPi));
  // Reading *maxh is valid here: without a usable size the count is at most 23, so this branch is
  // reached only when maxh is present.
  if (!(count <= kMaxArcSegments)) return fail(fmt::format("profile edge {}: maxh {} is too small", index, plain(*maxh)));
  const auto segments = static_cast<std::size_t>(count);
  const double n = static_cast<double>(std::max<std::size_t>(segments, 1));
  EdgeSamples out{{s}, {ProfileEdge::Arc{radius, centre}}};
  out.polyline.reserve(std::max<std::size_t>(segments, 1));
  // Starts at 1 because s is already stored, and stops before the last step because the end vertex
  // opens the next polyline.
  for (std::size_t j = 1; j < segments; ++j) {
    const double phi = phi0 + theta * static_cast<double>(j) / n;
    out.polyline.push_back({centre[0] + radius * std::cos(phi), centre[1] + radius * std::sin(phi)});
  }
  return out;
}

EdgeResult spline_edge(std::size_t index, const Point2& s, const Point2& e, std::span<const Point2> interior) {
  if (interior.size() < 2) return fail(fmt::format("profile edge {}: a spline needs at least 2 interior points", index));
  std::vector<Point2> points;
  points.reserve(interior.size() + 2);
  points.push_back(s);
  points.insert(points.end(), interior.begin(), interior.end());
  points.push_back(e);
  // The interpolation's chord-length parameters need every step to have a positive,
  // finite length.
  for (std::size_t k = 1; k < points.size(); ++k) {
    const double dx = points[k][0] - points[k - 1][0], dy = points[k][1] - points[k - 1][1];
    // The squares are taken directly, so a step too small or too large to square is refused as
    // well: 1e-200 squares to 0.
    const double chord = std::sqrt(dx * dx + dy * dy);
    if (!(chord > 0.0) || !std::isfinite(chord))
      return fail(fmt::format("profile edge {}: spline points must be distinct", index));
  }
  auto curve = std::make_shared<const NurbsCurve2>(NurbsCurve2::interpolate_cubic(points));
  // Two interior points give 24 samples; the cap of 256 is reached at 31.
  const std::size_t samples = std::min<std::size_t>(8 * interior.size() + 8, 256);
  // These two knots bound the parameter range on which the curve is defined.
  const double u0 = curve->knots[curve->degree], u1 = curve->knots[curve->control_points.size()];
  EdgeSamples out{{s}, {ProfileEdge::Spline{curve}}};
  out.polyline.reserve(samples);
  for (std::size_t j = 1; j < samples; ++j)
    out.polyline.push_back(curve->eval(u0 + (u1 - u0) * static_cast<double>(j) / static_cast<double>(samples)));
  return out;
}

}  // namespace

quellon::Result<ProfileSamples, std::string> profile_edges(std::span<const Point2> vertices,
                                                           std::span<const ProfileEdgeSpec> edges,
                                                           std::optional<double> maxh) {
  // Besides bounding the index, this makes the modulo below valid: if there is an edge, there is a
  // vertex. Fewer edges than vertices are accepted and leave the rest of the outline unsampled.
  QUELLON_ASSERT(edges.size() <= vertices.size(), "profile edge index out of range");
  ProfileSamples out;
  out.polylines.reserve(edges.size());
  out.edges.reserve(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const Point2& s = vertices[i];
    const Point2& e = vertices[(i + 1) % vertices.size()];
    // The test is exact and runs for all edge kinds, which lets arc_edge divide by the chord
    // length.
    if (s[0] == e[0] && s[1] == e[1]) return fail(fmt::format("profile edge {} has no length", i));
    EdgeResult edge = std::visit(
        [&](const auto& spec) -> EdgeResult {
          using T = std::decay_t<decltype(spec)>;
          if constexpr (std::is_same_v<T, ProfileEdgeSpec::Line>) return line_edge(s, e);
          else if constexpr (std::is_same_v<T, ProfileEdgeSpec::Arc>) return arc_edge(i, s, e, spec.bulge, maxh);
          else return spline_edge(i, s, e, spec.interior);
        },
        edges[i].value);
    if (!edge.ok()) return fail(std::move(edge).error());
    out.polylines.push_back(std::move(edge->polyline));
    out.edges.push_back(std::move(edge->edge));
  }
  return out;
}

}  // namespace tessark::prim
