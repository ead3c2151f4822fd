#pragma once
// Evaluation and inversion of the STEP reader's curves and surfaces. The operations on
// StepCurve, StepSurface and StepCurve2 are their methods (entities.hpp), defined in
// geometry.cpp; this header adds the seam test of B-spline surfaces and the builders of
// swept surfaces (swept_surfaces.cpp). All are pure and allocate nothing outside the
// NURBS routines.
#include <array>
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

// The seven parameters t0 + (t1 − t0) k / 8, k = 1..7, where a sweep's normal is probed.
std::array<double, 7> probe_params(double t0, double t1);

}  // namespace tessark::step
