#pragma once
// ExactPoint: a point of the exact layer, stored as the construction that defines it and
// evaluated exactly only when a decision needs it.
//
//   Explicit       (x, y, z)
//   LinePlane      the line through P, Q meets the plane through A, B, C
//   ThreePlanes    the common point of three planes, each through three points
//   Centroid       the average of three exact points (a piece's representative point)
//   TriangleParam  A + s (B - A) + t (C - A), exactly in the plane of A, B, C
//
// Its exact homogeneous coordinates (X, Y, Z, W) put it at (X/W, Y/W, Z/W); W may be
// negative, and W = 0 (a line parallel to its plane, planes without one common point,
// a degenerate defining triangle) leaves the point undefined. PointBounds encloses the
// four in intervals: the cheap first stage of every exact decision. Copies are deep.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "geometry-kernel/exact/interval.hpp"
#include "geometry-kernel/exact/scalar.hpp"
#include "geometry-kernel/exact/sign.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// Intervals of X, Y, Z and W, in this order.
struct PointBounds {
  Interval x, y, z, w;
  const Interval& operator[](int k) const { return k == 0 ? x : (k == 1 ? y : (k == 2 ? z : w)); }
};

using Homogeneous = std::array<Exact, 4>;

// The enclosure of a plane's normal (B - A) x (C - A) as the line-plane construction
// computes it: points cut from one plane (a facet crossed by many edges) share it.
struct NormalBounds {
  std::array<Interval, 3> n;
};
NormalBounds normal_bounds(const Vec3& a, const Vec3& b, const Vec3& c);

class ExactPoint {
 public:
  // The numbering is the kind word of the stored form; -1 marks an absent point.
  enum class Kind : std::int64_t { Absent = -1, Explicit = 0, LinePlane = 1, ThreePlanes = 2, Centroid = 3, TriangleParam = 4 };

  // Absent (also the state a point is moved out of).
  ExactPoint() = default;
  explicit ExactPoint(const Vec3& p) : kind_(Kind::Explicit), d_{p[0], p[1], p[2]} {}
  ExactPoint(double x, double y, double z) : kind_(Kind::Explicit), d_{x, y, z} {}
  static ExactPoint line_plane(const Vec3& p, const Vec3& q, const Vec3& a, const Vec3& b, const Vec3& c);
  // The same with normal == normal_bounds(a, b, c) already known.
  static ExactPoint line_plane(const Vec3& p, const Vec3& q, const Vec3& a, const Vec3& b, const Vec3& c,
                               const NormalBounds& normal);
  // Plane i passes through planes[i][0..2].
  static ExactPoint three_planes(const std::array<std::array<Vec3, 3>, 3>& planes);
  static ExactPoint centroid(ExactPoint p1, ExactPoint p2, ExactPoint p3);
  static ExactPoint triangle_param(const Vec3& a, const Vec3& b, const Vec3& c, double s, double t);

  ExactPoint(const ExactPoint& other);
  ExactPoint(ExactPoint&& other) noexcept;
  ExactPoint& operator=(const ExactPoint& other);
  ExactPoint& operator=(ExactPoint&& other) noexcept;
  ~ExactPoint();

  Kind kind() const { return kind_; }
  bool has_value() const { return kind_ != Kind::Absent; }
  bool is_explicit() const { return kind_ == Kind::Explicit; }
  // The coordinates of an Explicit point.
  Vec3 xyz() const { return {d_[0], d_[1], d_[2]}; }
  // Corner i of the construction's inputs (LinePlane: P, Q, A, B, C; TriangleParam: A, B, C).
  Vec3 stored(int i) const { return {d_[3 * i], d_[3 * i + 1], d_[3 * i + 2]}; }
  // TriangleParam's parameters.
  double s() const { return d_[9]; }
  double t() const { return d_[10]; }
  // ThreePlanes' block of 27 doubles (plane by plane, point by point).
  const double* planes() const { return planes_.get(); }
  // Centroid's three points.
  const ExactPoint& child(int i) const { return (*children_)[i]; }

  Homogeneous homogeneous() const;
  PointBounds bounds() const;
  // The nearest doubles (ties to even) per coordinate; none when W is zero.
  std::optional<Vec3> to_f64() const;
  // Whether a and b are the same point (cross products only: two points with W = 0
  // whose products agree compare equal).
  static bool exact_eq(const ExactPoint& a, const ExactPoint& b);
  // Same kind and same stored data (doubles compared as doubles, centroids
  // recursively): a cheap sufficient test for exact_eq.
  static bool structural_eq(const ExactPoint& a, const ExactPoint& b);
  // structural_eq, or two line-plane points of one line and one plane, each given by its
  // points in any order (cuts of one edge recorded from both of its triangles name the
  // edge in opposite directions): another cheap sufficient test for exact_eq.
  static bool same_construction(const ExactPoint& a, const ExactPoint& b);
  Sign w_sign() const;
  // (U, V, W) in the projection that drops axis k: k = 0 (Y, Z, W), 1 (Z, X, W), 2 (X, Y, W).
  std::array<Exact, 3> homogeneous_projected(int k) const;

 private:
  // The enclosure of an implicit point, computed once when it is made: every filter of
  // every later decision reads it, and the interval construction costs more than most
  // of those filters.
  void fill_bounds();

  Kind kind_ = Kind::Absent;
  std::array<double, 15> d_{};                                 // kinds 0, 1, 4
  std::unique_ptr<double[]> planes_;                           // kind 2: 27 doubles
  std::unique_ptr<std::array<ExactPoint, 3>> children_;        // kind 3
  PointBounds bounds_{};                                       // kinds 1 to 4
};

// An ExactPoint prepared for many orientation tests against different triangles: its
// explicit coordinates, its coordinate intervals (Explicit and TriangleParam points) and
// its bounds once, and its exact homogeneous coordinates at most once, on first need.
// Used by one thread at a time.
class PreparedPoint {
 public:
  explicit PreparedPoint(const ExactPoint& p);
  explicit PreparedPoint(ExactPoint&& p);

  bool is_explicit() const { return is_explicit_; }
  const Vec3& xyz() const { return xyz_; }
  bool has_intervals() const { return has_intervals_; }
  const std::array<Interval, 3>& intervals() const { return intervals_; }
  const ExactPoint& point() const { return point_; }
  const PointBounds& bounds() const { return bounds_; }
  // The exact homogeneous coordinates, computed on the first call and kept; a call
  // while they are being computed is an internal error.
  const Homogeneous& homogeneous();

 private:
  // The coordinates, intervals and bounds of point_.
  void prepare();

  bool is_explicit_ = false;
  Vec3 xyz_{};
  bool has_intervals_ = false;
  std::array<Interval, 3> intervals_{};
  ExactPoint point_;
  PointBounds bounds_{};
  std::optional<Homogeneous> homogeneous_;
  bool filling_ = false;
};

}  // namespace tessark
