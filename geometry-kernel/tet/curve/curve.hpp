#pragma once
// Edge curves of the mesher, parametrised by arc length s in [0, L]: the interface
// every kind implements, the frame it returns, the arc-length table of the kinds whose
// own parameter is not arc length, the sampled polyline, and the lookups in cumulative
// length lists they share.
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// A point of a curve with its unit tangent (toward increasing s, or zero where the
// derivative vanishes) and its curvature vector: the derivative of the unit tangent by
// arc length, pointing to the centre of curvature with length 1/radius (zero for the
// sampled kinds).
struct CurveFrame {
  Vec3 point{};
  Vec3 tangent{};
  Vec3 curvature{};
};

// One B-rep edge's curve. Built once, read-only afterwards: evaluation may run on many
// pool threads at once. A parameter outside [0, L] gives the nearer end (for the
// intersection curve, its unrefined sample end).
class CurveKind {
 public:
  virtual ~CurveKind() = default;

  // The length L, the largest valid s.
  virtual double param_end() const = 0;
  virtual Vec3 point_at(double s) const = 0;
  // The radius of curvature at s: +infinity where the curve is straight or the radius is
  // not defined.
  virtual double bend_at(double s) const = 0;
  virtual CurveFrame frame_at(double s) const = 0;

 protected:
  CurveKind() = default;
  CurveKind(const CurveKind&) = default;
  CurveKind& operator=(const CurveKind&) = default;
};

// The curve's own parameter at a list of arc lengths: `lens` starts at 0, never
// decreases and ends at L; `params` (same count) may run up or down.
struct ArcLengthTable {
  std::vector<double> params;
  std::vector<double> lens;

  // The own parameter at arc length s, linear between entries (s clamped to [0, L]).
  double param_at(double s) const;
};

// Sample points of a curve with their cumulative chord lengths (first 0, never
// decreasing, one per point). Its own kind: straight between samples, bending at the
// vertices.
class CurvePolyline final : public CurveKind {
 public:
  std::vector<Vec3> points;
  std::vector<double> lens;

  CurvePolyline() = default;
  CurvePolyline(std::vector<Vec3> points_, std::vector<double> lens_)
      : points(std::move(points_)), lens(std::move(lens_)) {}

  double param_end() const override;
  Vec3 point_at(double s) const override;
  double bend_at(double s) const override;
  CurveFrame frame_at(double s) const override;
};

namespace curve {

// The index i of the segment [lens[i], lens[i+1]] that holds s (clamped to [0, L]; a
// NaN s gives segment 0). An empty or one-entry list, or a negative or NaN L, is an
// internal error.
std::size_t segment_index(std::span<const double> lens, double s);

// The polyline's point, bend radius and frame at s: the point interpolates the segment
// of s; the bend is the circumradius at the vertex nearer in arc length (+infinity at
// the end vertices and on collinear vertices); the frame has the segment's direction
// and no curvature.
Vec3 polyline_point_at(const CurvePolyline& polyline, double s);
double polyline_bend_at(const CurvePolyline& polyline, double s);
CurveFrame polyline_frame_at(const CurvePolyline& polyline, double s);

// The points in order without those within 1e-15 of the last kept one (a NaN distance
// drops the point; the first is always kept), with their cumulative lengths; none when
// fewer than two remain.
std::optional<CurvePolyline> dedup_points(std::span<const Vec3> points);

}  // namespace curve
}  // namespace tessark
