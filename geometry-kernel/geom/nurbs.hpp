#pragma once
// Rational B-spline curves and the basis layer they share with NURBS surfaces: the
// knot-span search, the basis functions with their first and second derivatives, and
// the curve records NurbsCurve (3-D control points: edge curves) and NurbsCurve2 (2-D
// control points: profile curves). Evaluation clamps its parameter into the domain
// [U_p, U_{n+1}] (an undefined parameter evaluates at U_p) and allocates nothing:
// the basis tables are fixed arrays of 26, so degrees run from 1 to 25.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/once_cell.hpp"

namespace tessark {

namespace nurbs {

// Width of the basis tables; the largest degree is one less.
inline constexpr std::size_t kTableWidth = 26;
inline constexpr std::size_t kMaxDegree = kTableWidth - 1;

using BasisTable = std::array<double, kTableWidth>;
// Rows 0, 1, 2: the basis values and their first and second derivatives.
using BasisDerivs = std::array<BasisTable, 3>;

// The span i with U_i <= u < U_{i+1} for the knots U of a B-spline whose last control
// point has index n: n when u >= U_{n+1}, p when u <= U_p or u is undefined, else by
// bisection. Knots shorter than n + 2 are an internal error.
std::size_t find_span(std::span<const double> knots, std::size_t n, std::size_t p, double u);

// N_{i-p+j,p}(u) in entry j = 0..p of the table, the rest zero (p <= 25).
BasisTable basis_funs(std::size_t span, double u, std::size_t p, std::span<const double> knots);

// The basis values and their first and second derivatives at u (p <= 25); derivative
// orders above p come out zero.
BasisDerivs ders_basis_funs(std::span<const double> knots, std::size_t p, std::size_t span, double u);

// t clamped into [lo, hi], lo for an undefined t; a reversed or undefined domain is an
// internal error.
double clamp_param(double t, double lo, double hi);

// The non-empty spans of a curve as leaves of a complete binary tree of boxes: leaf k
// (node leaf_base + k) holds span spans[k] with the box of its control points
// P_{i-p}..P_i, an inner node the union of its children's boxes (node 1 is the root,
// node j has children 2j and 2j + 1; leaves past the spans hold empty boxes).
template <class Point>
struct SpanTree {
  std::vector<std::size_t> spans;
  std::vector<Point> lo, hi;
  std::size_t leaf_base = 1;
};

}  // namespace nurbs

// A rational B-spline curve in 3-D. Invariants (evaluation checks only index bounds):
// knots.size() == control_points.size() + degree + 1, knots non-decreasing, weights
// positive, one per control point, 1 <= degree <= 25.
struct NurbsCurve {
  std::vector<double> knots;
  std::vector<Vec3> control_points;
  std::vector<double> weights;
  std::size_t degree = 0;
  // The span tree of closest_param, built on its first call.
  OnceCell<nurbs::SpanTree<Vec3>> span_tree{};

  Vec3 eval(double t) const;
  // C, C', C'' at t.
  std::array<Vec3, 3> eval_d2(double t) const;
  // The parameter of the curve point nearest to q, searched over the spans in the order
  // of their control boxes' distance to q while that is below the best found.
  double closest_param(const Vec3& q) const;
};

// A rational B-spline curve in the plane, with the invariants of NurbsCurve.
struct NurbsCurve2 {
  std::vector<double> knots;
  std::vector<Point2> control_points;
  std::vector<double> weights;
  std::size_t degree = 0;
  // The span tree of closest_param, built on its first call.
  OnceCell<nurbs::SpanTree<Point2>> span_tree{};

  // The curve of these parts, checked: at least degree + 1 control points, knots
  // count + degree + 1, one weight per control point, every weight positive; each
  // broken rule is an internal error.
  static NurbsCurve2 create(std::vector<double> knots, std::vector<Point2> control_points,
                            std::vector<double> weights, std::size_t degree);
  // The cubic through `points` (at least 4, consecutive points distinct) at their
  // chord-length parameters on [0, 1], with averaged knots.
  static NurbsCurve2 interpolate_cubic(std::span<const Point2> points);

  Point2 eval(double t) const;
  // C, C', C'' at t.
  std::array<Point2, 3> eval_d2(double t) const;
  // The parameter of the curve point nearest to q, searched as NurbsCurve's.
  double closest_param(const Point2& q) const;
  // Newton from the hint over the whole domain; the global search when that ends
  // farther from q than the (clamped) hint's point.
  double closest_param_from(const Point2& q, double hint) const;
};

}  // namespace tessark
