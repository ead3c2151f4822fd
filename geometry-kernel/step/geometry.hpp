#pragma once
// Evaluation and inversion of the STEP reader's curves and surfaces. The operations on
// StepCurve, StepSurface and StepCurve2 are their methods (entities.hpp), defined in
// geometry.cpp; this header adds the seam test of B-spline surfaces. All are pure and
// allocate nothing outside the NURBS routines.
#include <array>
#include <cstddef>

#include "geometry-kernel/geom/nurbs_surface.hpp"
#include "geometry-kernel/step/entities.hpp"

namespace tessark::step {

// Whether the two boundary points at step k of 8 differ by more than 1e-9 · scale:
// with `along_u` the points S(t, v_lo) and S(t, v_hi) at t = u_lo + k/8 (u_hi − u_lo),
// else S(u_lo, t) and S(u_hi, t) at t = v_lo + k/8 (v_hi − v_lo). A direction is
// closed where no step k = 0..8 differs.
bool seam_probe(const NurbsSurface& surface, bool along_u, std::array<double, 2> u_range,
                std::array<double, 2> v_range, double scale, int k);

}  // namespace tessark::step
