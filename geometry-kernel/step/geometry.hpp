#pragma once
// Evaluation and inversion of the STEP reader's curves and surfaces. The operations on
// StepCurve, StepSurface and StepCurve2 are their methods (entities.hpp), defined in
// geometry.cpp; this header adds the seam test of B-spline surfaces and the builders of
// swept surfaces (swept_surfaces.cpp). All are pure and allocate nothing outside the
// NURBS routines.
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/step/entities.hpp"

namespace tessark::step {

// Whether the two boundary points at step k of 8 differ by more than 1e-9 · scale:
// with `along_u` the points S(t, v_lo) and S(t, v_hi) at t = u_lo + k/8 (u_hi − u_lo),
// else S(u_lo, t) and S(u_hi, t) at t = v_lo + k/8 (v_hi − v_lo). A direction is
// closed where no step k = 0..8 differs.
bool seam_probe(const NurbsSurface& surface, bool along_u, std::array<double, 2> u_range,
                std::array<double, 2> v_range, double scale, int k);

// A swept surface in the exact form it traces, and whether its normal runs against
// the sweep's own (S_u × S_v of the file's parametrisation).
struct SweptSurface {
  StepSurface surface;
  bool reversed = false;
};

// The surface of a profile extruded along `vector` (direction times magnitude): a
// plane from a line across it, a cylinder from a circle along its axis, an exact NURBS
// surface from a B-spline (v, the multiple of the vector, over `v_range`); none for any
// other profile or a degenerate sweep.
std::optional<SweptSurface> extrusion_surface(const StepCurve& profile, const Vec3& vector,
                                              std::array<double, 2> v_range = {0.0, 1.0});

// The surface of a profile revolved about the axis through `axis_point` along
// `axis_direction`: from a coplanar line a cylinder, plane or cone; from a circle in a
// plane through the axis a torus, or a sphere when centred on it; from a B-spline an
// exact NURBS surface (9 × n rational quadratic turns); none otherwise.
std::optional<SweptSurface> revolution_surface(const StepCurve& profile, const Vec3& axis_point,
                                               const Vec3& axis_direction);

// |S_u|, |S_v| and the sizes of S_uu, S_vv, S_uv (their parts along the normal S_u × S_v
// where that is defined, else their lengths), by central differences with steps hu, hv
// on the surface point_at(u, v).
template <class PointAt>
std::array<double, 5> derivative_sizes_by(const PointAt& point_at, double u, double v, double hu, double hv) {
  using vec3::add;
  using vec3::scale;
  using vec3::sub;
  const Vec3 s = point_at(u, v);
  const Vec3 e = point_at(u + hu, v), w = point_at(u - hu, v);
  const Vec3 n = point_at(u, v + hv), so = point_at(u, v - hv);
  const Vec3 su = scale(sub(e, w), 1.0 / (2 * hu)), sv = scale(sub(n, so), 1.0 / (2 * hv));
  const Vec3 suu = scale(sub(add(e, w), scale(s, 2)), 1.0 / (hu * hu));
  const Vec3 svv = scale(sub(add(n, so), scale(s, 2)), 1.0 / (hv * hv));
  const Vec3 suv = scale(sub(add(point_at(u + hu, v + hv), point_at(u - hu, v - hv)),
                             add(point_at(u + hu, v - hv), point_at(u - hu, v + hv))),
                         1.0 / (4 * hu * hv));
  const Vec3 normal = vec3::cross(su, sv);
  const double su_len = vec3::norm(su), sv_len = vec3::norm(sv), normal_len = vec3::norm(normal);
  const bool has_normal = normal_len > 1e-12 * su_len * sv_len;
  const auto size = [&](const Vec3& second) {
    return has_normal ? std::abs(vec3::dot(normal, second)) / normal_len : vec3::norm(second);
  };
  return {su_len, sv_len, size(suu), size(svv), size(suv)};
}

// The seven parameters t0 + (t1 − t0) k / 8, k = 1..7, where a sweep's normal is probed.
std::array<double, 7> probe_params(double t0, double t1);

}  // namespace tessark::step
