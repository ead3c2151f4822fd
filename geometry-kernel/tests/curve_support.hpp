#pragma once
// Edge curves made by hand for the curve tests and benchmarks: polylines through
// points, arc-length tables by fine chord sums, and the NURBS of circles and helices.
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/tet/curve/curve.hpp"

namespace tessark::testing {

inline CurvePolyline polyline_through(std::vector<Vec3> points) {
  std::vector<double> lens{0.0};
  for (std::size_t i = 1; i < points.size(); ++i) lens.push_back(lens.back() + vec3::norm(vec3::sub(points[i], points[i - 1])));
  if (points.size() == 1) lens.push_back(0.0), points.push_back(points[0]);
  return CurvePolyline(std::move(points), std::move(lens));
}

// `count` points of f at parameters evenly spread over [t0, t1] (count >= 2).
inline std::vector<Vec3> sample(const std::function<Vec3(double)>& f, double t0, double t1, std::size_t count) {
  std::vector<Vec3> points;
  for (std::size_t i = 0; i < count; ++i) points.push_back(f(t0 + (t1 - t0) * static_cast<double>(i) / static_cast<double>(count - 1)));
  return points;
}

// The table of `entries` parameters evenly spread over [t0, t1] (either way), each
// length the chord sum of 256 sub-steps: far closer to the arc length than the
// resampling's tolerances.
inline ArcLengthTable arc_length_table(const std::function<Vec3(double)>& f, double t0, double t1, std::size_t entries) {
  ArcLengthTable table;
  constexpr int SUB = 256;
  Vec3 last = f(t0);
  double length = 0.0;
  for (std::size_t e = 0; e < entries; ++e) {
    const double t = t0 + (t1 - t0) * static_cast<double>(e) / static_cast<double>(entries - 1);
    if (e > 0) {
      const double previous = table.params.back();
      for (int k = 1; k <= SUB; ++k) {
        const Vec3 p = f(previous + (t - previous) * k / SUB);
        length += vec3::norm(vec3::sub(p, last));
        last = p;
      }
    }
    table.params.push_back(t);
    table.lens.push_back(length);
  }
  return table;
}

// The quarter circle of radius r about the origin from (r, 0) to (0, r) on [0, 1]:
// the rational quadratic with the middle weight √2/2.
inline NurbsCurve2 quarter_circle2(double r) {
  return NurbsCurve2::create({0, 0, 0, 1, 1, 1}, {{r, 0}, {r, r}, {0, r}}, {1, std::numbers::sqrt2 / 2, 1}, 2);
}

inline NurbsCurve quarter_circle(double r) {
  NurbsCurve c;
  c.knots = {0, 0, 0, 1, 1, 1};
  c.control_points = {{r, 0, 0}, {r, r, 0}, {0, r, 0}};
  c.weights = {1, std::numbers::sqrt2 / 2, 1};
  c.degree = 2;
  return c;
}

// A cubic B-spline with uniform inner knots whose control points lie on the helix of
// radius r and pitch `pitch` (per turn), `per_turn` of them per turn over `turns` turns:
// a smooth curve that winds like the helix.
inline NurbsCurve helix_spline(double r, double pitch, double turns, int per_turn) {
  NurbsCurve c;
  c.degree = 3;
  const int count = static_cast<int>(turns * per_turn) + 1;
  for (int i = 0; i < count; ++i) {
    const double a = 2 * std::numbers::pi * i / per_turn;
    c.control_points.push_back({r * std::cos(a), r * std::sin(a), pitch * a / (2 * std::numbers::pi)});
    c.weights.push_back(1.0);
  }
  c.knots.assign(4, 0.0);
  const int inner = count - 4;
  for (int k = 1; k <= inner; ++k) c.knots.push_back(static_cast<double>(k) / (inner + 1));
  c.knots.insert(c.knots.end(), 4, 1.0);
  return c;
}

}  // namespace tessark::testing
