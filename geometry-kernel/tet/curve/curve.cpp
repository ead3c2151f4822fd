/*
 * Answers arc-length queries on cumulative length lists and on polylines. Each lookup goes through
 * find_segment, which clamps s and picks a segment, and the caller then interpolates inside it or
 * reads the vertices around it. dedup_points builds polylines with a matching length list, and the
 * CurvePolyline methods forward to the free functions.
 */
#include "geometry-kernel/tet/curve/curve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"

namespace tessark {

namespace {

using namespace vec3;

constexpr double INF = std::numeric_limits<double>::infinity();

// The segment [lens[i], lens[j]] (j = i + 1) that holds s, with s clamped into [0, L].
struct Segment {
  std::size_t i = 0, j = 1;
  double s = 0.0;
};

Segment find_segment(std::span<const double> lens, double s) {
  const std::size_t n = lens.size();
  QUELLON_ASSERT(n > 0, "curve lookup in an empty length list");
  const double length = lens[n - 1];
  QUELLON_ASSERT(length >= 0, "curve lookup in a length list with a negative or NaN total");
  // A NaN passes both clamps unchanged. No entry then compares below it, so the search ends in
  // segment 0.
  if (s < 0) s = 0;
  if (s > length) s = length;
  QUELLON_ASSERT(n > 1, "curve lookup in a length list without a segment");
  // Lengths never decrease, so the entries below s are a prefix.
  const auto k = static_cast<std::size_t>(
      std::partition_point(lens.begin(), lens.end(), [s](double l) { return l < s; }) - lens.begin());
  // For lengths {0, 2, 5}, s = 3 has two entries below it and gives segment 1, while s = 2 has one
  // and gives segment 0. s = 0 has none, so the clamp raises j to 1.
  const std::size_t j = std::clamp<std::size_t>(k, 1, n - 1);
  return {j - 1, j, s};
}

}  // namespace

double ArcLengthTable::param_at(double s) const {
  const Segment g = find_segment(lens, s);
  QUELLON_ASSERT(g.j < params.size(), "arc-length table with fewer parameters than lengths");
  const double a = lens[g.i], b = lens[g.j];
  // Equal neighbouring lengths would divide by zero, so the segment's first parameter is used.
  const double u = b > a ? (g.s - a) / (b - a) : 0.0;
  return params[g.i] + u * (params[g.j] - params[g.i]);
}

namespace curve {

std::size_t segment_index(std::span<const double> lens, double s) { return find_segment(lens, s).i; }

Vec3 polyline_point_at(const CurvePolyline& polyline, double s) {
  const std::size_t i = segment_index(polyline.lens, s);
  QUELLON_ASSERT(i + 1 < polyline.points.size(), "curve polyline with fewer points than lengths");
  const double a = polyline.lens[i], b = polyline.lens[i + 1];
  // segment_index returns only the index, so s itself is still unclamped here.
  const double u = b > a ? (std::clamp(s, a, b) - a) / (b - a) : 0.0;
  const Vec3& p = polyline.points[i];
  return add(p, scale(sub(polyline.points[i + 1], p), u));
}

double polyline_bend_at(const CurvePolyline& polyline, double s) {
  const std::span<const double> lens = polyline.lens;
  const std::span<const Vec3> points = polyline.points;
  const std::size_t i = segment_index(lens, s);
  // The vertex nearer in arc length; a tie takes the lower one.
  const std::size_t v = i + 1 < points.size() && s - lens[i] > lens[i + 1] - s ? i + 1 : i;
  if (v == 0 || v + 1 >= points.size()) return INF;
  const Vec3 &a = points[v - 1], &b = points[v], &c = points[v + 1];
  const double twice_area = norm(cross(sub(b, a), sub(c, a)));
  // Collinear or coinciding points have no finite circumradius, and the division below would fail.
  if (twice_area <= 1e-300) return INF;
  // The circumradius is the product of the sides over four times the area. For (1, 0), (0, 1),
  // (-1, 0) the product is 4 and twice_area is 2, which gives radius 1.
  return norm(sub(c, a)) * norm(sub(c, b)) * norm(sub(b, a)) / (2 * twice_area);
}

CurveFrame polyline_frame_at(const CurvePolyline& polyline, double s) {
  const std::size_t i = segment_index(polyline.lens, s);
  CurveFrame f;
  f.point = polyline_point_at(polyline, s);
  // At an inner vertex this is the direction of the segment that ends there.
  f.tangent = unit_or_same(sub(polyline.points[i + 1], polyline.points[i]));
  return f;
}

std::optional<CurvePolyline> dedup_points(std::span<const Vec3> points) {
  CurvePolyline out;
  for (const Vec3& p : points) {
    const double gap = out.points.empty() ? 0.0 : norm(sub(p, out.points.back()));
    // The gap counts from the last kept point, so a run of tiny steps is kept once it has moved
    // far enough in total.
    if (!out.points.empty() && !(gap > 1e-15)) continue;
    out.lens.push_back(out.points.empty() ? 0.0 : out.lens.back() + gap);
    out.points.push_back(p);
  }
  if (out.points.size() < 2) return std::nullopt;
  return out;
}

}  // namespace curve

double CurvePolyline::param_end() const {
  QUELLON_ASSERT(!lens.empty(), "curve polyline without points");
  return lens.back();
}
Vec3 CurvePolyline::point_at(double s) const { return curve::polyline_point_at(*this, s); }
double CurvePolyline::bend_at(double s) const { return curve::polyline_bend_at(*this, s); }
CurveFrame CurvePolyline::frame_at(double s) const { return curve::polyline_frame_at(*this, s); }

}  // namespace tessark
