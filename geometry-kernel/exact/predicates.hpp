#pragma once
// Filtered exact predicates on ExactPoints. Every answer is exact, and staged: the
// adaptive predicates on doubles when all points are explicit, an interval filter on
// the points' bounds otherwise, exact homogeneous arithmetic only when the filter is
// undecided. A point with W = 0 makes the answer Undefined.
//
// Projection axis k names the dropped coordinate; the kept (u, v) are its cyclic
// successors: k = 0 (y, z), 1 (z, x), 2 (x, y). Signs follow the classical predicates:
//   orient2d_projected  Positive when a, b, c turn counter-clockwise in (u, v);
//   orient3d            Positive when det(a - d, b - d, c - d) > 0, that is when
//                       (b - a) x (c - a) . (d - a) < 0;
//   incircle            Positive when d lies inside the circle through the counter-
//                       clockwise a, b, c.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "geometry-kernel/exact/point.hpp"

namespace tessark {

Sign orient2d_projected(const ExactPoint& a, const ExactPoint& b, const ExactPoint& c, int axis);
// The same on prepared points, whose bounds and exact coordinates serve many calls.
Sign orient2d_projected(PreparedPoint& a, PreparedPoint& b, PreparedPoint& c, int axis);
Sign orient3d(const ExactPoint& a, const ExactPoint& b, const ExactPoint& c, const ExactPoint& d);
// q against the triangle of explicit corners a, b, c; q's exact coordinates are kept.
Sign orient3d_tri(const Vec3& a, const Vec3& b, const Vec3& c, PreparedPoint& q);
// In the (x, y) plane.
Sign incircle_xy(const ExactPoint& a, const ExactPoint& b, const ExactPoint& c, const ExactPoint& d);

// An ExactPoint prepared for many 2-D tests in one projection.
class ProjectedPoint {
 public:
  ProjectedPoint(ExactPoint p, int axis);

  bool is_explicit() const { return is_explicit_; }
  double u() const { return u_; }
  double v() const { return v_; }
  // Cartesian (u, v) intervals: exact for explicit points, quotients of the bounds
  // when the W interval excludes zero.
  bool has_intervals() const { return has_intervals_; }
  const Interval& iu() const { return iu_; }
  const Interval& iv() const { return iv_; }
  const ExactPoint& point() const { return point_; }
  // Bounds of the homogeneous (U, V, W).
  const std::array<Interval, 3>& projected_bounds() const { return hb_; }
  int axis() const { return axis_; }
  // The exact (U, V, W), computed on first need and kept.
  const std::array<Exact, 3>& homogeneous();
  // Whether homogeneous() has run.
  bool has_exact() const { return exact_ != nullptr; }

 private:
  bool is_explicit_ = false;
  double u_ = 0, v_ = 0;
  bool has_intervals_ = false;
  Interval iu_{}, iv_{};
  ExactPoint point_;
  std::array<Interval, 3> hb_{};
  // Apart from the record: most points never need it, and stores hold many records.
  std::unique_ptr<std::array<Exact, 3>> exact_;
  bool filling_ = false;
  int axis_ = 2;
};

// The in-circle filter of four projected points: Negative, Zero or Positive when the
// filters decide, else Undefined (255): the caller completes it exactly.
Sign incircle_projected_filter(ProjectedPoint& a, ProjectedPoint& b, ProjectedPoint& c, ProjectedPoint& d);

// The lifted row of p against reference d: (du, dv, du^2 + dv^2).
std::array<Interval, 3> lifted_row_interval(const Interval& d_u, const Interval& d_v, const Interval& p_u,
                                            const Interval& p_v);

// Which stage decided each exact decision, counted only while enabled (tests use it
// to see that the filters, not the exact stage, settle ordinary inputs).
namespace stage_count {
struct Counts {
  std::uint64_t platform = 0;     // adaptive predicates on doubles
  std::uint64_t semi_static = 0;  // orient3d_tri's centre filter
  std::uint64_t filter = 0;       // interval filters
  std::uint64_t exact = 0;        // exact homogeneous arithmetic
};
void enable(bool on);
void reset();
Counts get();
}  // namespace stage_count

}  // namespace tessark
