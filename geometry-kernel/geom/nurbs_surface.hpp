#pragma once
// NurbsSurface: the tensor-product rational B-spline surface that carries NURBS faces
// (read from STEP files, kept through affine maps). Point and derivative evaluation,
// the nearest surface point to a 3-D point (globally through a tree of flat patches
// built once per surface, or locally from a start), and the small services of surface
// fitting: basis rows at parameters, sample parameters per span and a dense
// least-squares solve, and the refit of a surface of high degree to degree 5.
// Evaluation clamps (u, v) into the domain (an undefined
// parameter evaluates at the domain's start) and allocates nothing.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/geom/bvh.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/once_cell.hpp"

namespace tessark {

// A parameter rectangle of a surface accepted as nearly flat, with its sample grid.
struct SurfacePatch {
  // (gu + 1)(gv + 1) points, gu = max(pu, 4), gv = max(pv, 4); entry a (gv + 1) + b is
  // the point at (u_min + (u_max - u_min) a / gu, v_min + (v_max - v_min) b / gv).
  std::vector<Vec3> samples;
  double u_min = 0.0, v_min = 0.0, u_max = 0.0, v_max = 0.0;
  Vec3 box_min{}, box_max{};  // the box of the samples
  double pad = 0.0;           // twice the flatness deviation: the box grown by it bounds the patch
};

// The nonzero basis values at one parameter: functions offset .. offset + p.
struct BasisRow {
  std::size_t offset = 0;
  std::vector<double> values;
};

// Parameters on a surface with the squared distance of their point to a query point.
struct SurfaceParams {
  double u = 0.0, v = 0.0;
  double distance2 = 0.0;
};

struct NurbsSurface {
  std::vector<double> knots_u;
  std::vector<double> knots_v;
  // nu * nv points, u-major: control point (i, j) is entry i * nv + j.
  std::vector<Vec3> control_points;
  std::vector<double> weights;  // one per control point, same order
  std::array<std::size_t, 2> degrees{};  // (pu, pv)
  std::array<std::size_t, 2> counts{};   // (nu, nv)
  // The patch list of closest_params, built on its first call.
  OnceCell<std::vector<SurfacePatch>> patches;
  // The tree of the patches' boxes grown by their pads, built with the list.
  OnceCell<Bvh> patch_tree{};

  // The surface of these parts, or the first broken rule: per direction (u, then v) the
  // degree in 1..=25, more controls than the degree, count + degree + 1 knots, knots
  // non-decreasing with a non-empty domain; then nu * nv control points and one
  // positive weight per control point.
  static quellon::Result<NurbsSurface> create(std::array<std::size_t, 2> degrees,
                                              std::array<std::vector<double>, 2> knots,
                                              std::array<std::size_t, 2> counts, std::vector<Vec3> control_points,
                                              std::vector<double> weights);

  Vec3 point_at(double u, double v) const;
  // S, S_u, S_v, S_uu, S_uv, S_vv at (u, v).
  std::array<Vec3, 6> eval_derivs(double u, double v) const;
  // The parameters of the surface point nearest to q over the whole surface.
  std::array<double, 2> closest_params(const Vec3& q) const;
  // Damped Newton (or gradient) descent of the squared distance to q from `start`, whose
  // squared distance is start_distance2; never farther than the start.
  SurfaceParams refine_params(std::array<double, 2> start, const Vec3& q, double start_distance2) const;
  // One row per parameter, in order, in direction 0 (u) or 1 (v); the parameters are not
  // clamped (values outside the domain take the first or last span; an undefined one is
  // taken at the domain's start).
  std::vector<BasisRow> basis_at_params(std::span<const double> params, std::size_t direction) const;
  // The patch list, built on first use.
  const std::vector<SurfacePatch>& patch_list() const;

  // The surface itself when both degrees are at most 5; otherwise the best least-squares
  // refit at degree min(p, 5) on 2, 4, ... 64 uniform spans in each direction above 5
  // (the search stops once one is within 1e-6 of the control net's diagonal), or the
  // surface itself when the best deviates by more than 1e-4 of that diagonal. A
  // direction whose two ends meet keeps them together.
  static NurbsSurface limit_degree(NurbsSurface surface);
};

namespace nurbs_surface {

// The internal error of a rebuild from an already valid surface that failed; its text
// is the constructor's message alone.
[[noreturn]] void rebuild_failed(const std::string& message);

// For every non-empty span i = p..n-1 of the knots, in order, the m values
// U_i + (U_{i+1} - U_i) c / m, c = 0..m-1 (the end knot U_n is not included).
std::vector<double> span_params(std::span<const double> knots, std::size_t p, std::size_t n, std::size_t m);

// The n control points that fit targets[k] at rows[k] in the least-squares sense
// (normal equations, Cholesky with pivots floored at 1e-300); only the first
// min(rows, targets) rows take part.
std::vector<Vec3> solve_dense(std::span<const BasisRow> rows, std::size_t n, std::span<const Vec3> targets);

}  // namespace nurbs_surface
}  // namespace tessark
