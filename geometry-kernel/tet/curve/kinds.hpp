#pragma once
// The edge-curve kinds besides the polyline: circular and elliptical arcs, 3-D and
// planar splines through an arc-length table, the intersection curve of two surfaces
// refined from its samples, and a wrapper that gives another curve a fixed bend radius.
// Splines share their NURBS curve with the B-rep by reference count.
#include <memory>

#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/tet/curve/curve.hpp"

namespace tessark {

// center + radius (u_axis cos θ + v_axis sin θ), θ = start + sweep · s / L, with
// orthonormal axes, radius > 0 and a signed sweep (radians); the tangent follows s.
class ArcCurve final : public CurveKind {
 public:
  Vec3 center{};
  Vec3 u_axis{};
  Vec3 v_axis{};
  double radius = 0.0;
  double start = 0.0;
  double sweep = 0.0;

  ArcCurve() = default;
  ArcCurve(const Vec3& center_, const Vec3& u_axis_, const Vec3& v_axis_, double radius_, double start_,
           double sweep_)
      : center(center_), u_axis(u_axis_), v_axis(v_axis_), radius(radius_), start(start_), sweep(sweep_) {}

  double param_end() const override;
  Vec3 point_at(double s) const override;
  double bend_at(double s) const override;
  CurveFrame frame_at(double s) const override;
};

// A planar NURBS curve (x, y) placed at origin + offset · normal + x u_axis + y v_axis.
// Its tangent follows the spline's own parameter, whichever way the table runs.
class PlaneSplineCurve final : public CurveKind {
 public:
  ArcLengthTable table;
  std::shared_ptr<const NurbsCurve2> curve;
  Vec3 origin{};
  Vec3 u_axis{};
  Vec3 v_axis{};
  Vec3 normal{};
  double offset = 0.0;

  double param_end() const override;
  Vec3 point_at(double s) const override;
  double bend_at(double s) const override;
  CurveFrame frame_at(double s) const override;
};

// center + a cos t u_axis + b sin t v_axis at the angle t the table gives for s.
class EllipseCurve final : public CurveKind {
 public:
  ArcLengthTable table;
  Vec3 center{};
  Vec3 u_axis{};
  Vec3 v_axis{};
  double a = 0.0;
  double b = 0.0;

  double param_end() const override;
  Vec3 point_at(double s) const override;
  double bend_at(double s) const override;
  CurveFrame frame_at(double s) const override;
};

// Where two surfaces meet: the point at s starts from the sample polyline and walks to
// the surfaces' common line by tangent-plane steps until a step is shorter than `tol`.
// Its bend radius is the polyline's.
class IntersectionCurve final : public CurveKind {
 public:
  Surface surface_a;
  Surface surface_b;
  CurvePolyline polyline;
  double tol = 0.0;

  double param_end() const override;
  Vec3 point_at(double s) const override;
  double bend_at(double s) const override;
  CurveFrame frame_at(double s) const override;
};

// A 3-D NURBS curve at the parameter the table gives for s.
class SplineCurve final : public CurveKind {
 public:
  ArcLengthTable table;
  std::shared_ptr<const NurbsCurve> curve;

  double param_end() const override;
  Vec3 point_at(double s) const override;
  double bend_at(double s) const override;
  CurveFrame frame_at(double s) const override;
};

// Another curve, borrowed (it must outlive the wrapper), with the bend radius `radius`
// everywhere: a circle edge resampled on its polyline bends with the circle's radius.
class FixedBendCurve final : public CurveKind {
 public:
  FixedBendCurve(const CurveKind& inner, double radius) : inner_(&inner), radius_(radius) {}

  const CurveKind& inner() const { return *inner_; }
  double radius() const { return radius_; }

  double param_end() const override { return inner_->param_end(); }
  Vec3 point_at(double s) const override { return inner_->point_at(s); }
  double bend_at(double) const override { return radius_; }
  CurveFrame frame_at(double s) const override { return inner_->frame_at(s); }

 private:
  const CurveKind* inner_;
  double radius_;
};

namespace curve {

// Walks from `start` toward the line where surfaces a and b meet: at most 32 steps, each
// to the point nearest the current one on the line where the two tangent planes meet
// (across to b from the foot on a where the surfaces are nearly tangent); stops once a
// step is shorter than tol and returns the last point reached.
Vec3 meet_surfaces(const Surface& a, const Surface& b, const Vec3& start, double tol);

}  // namespace curve
}  // namespace tessark
