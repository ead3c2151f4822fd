#pragma once
// The straight NACA 0012 wing: the section's cubic spline through cosine-spaced points
// of the thickness law, sampled into the faceted polygon and kept as the profile of the
// side's Extrusion carrier.
#include <vector>

#include "geometry-kernel/model/primitive.hpp"

namespace tessark {

// The NACA 0012 half-thickness at t = x/c: 0.6c(0.2969√t − 0.126t − 0.3516t² + 0.2843t³
// − 0.1015t⁴), 0.06c near t = 0.3 and 0.00126c at the open trailing edge.
double naca0012_half_thickness(double chord, double t);
// The 2n + 1 section points: the upper side from the trailing to the leading edge at
// t = (1 + cos(πi/n))/2, then the lower side back at t = (1 − cos(πi/n))/2, i ≥ 1.
std::vector<Point2> naca0012_section(double chord, std::size_t n_per_side);
// Faces: root plane (normal −z), tip plane (+z), the side (Extrusion carrier), and the
// trailing-edge plane when the section stays open by more than 1e-12. The span must
// point to the +z side.
PrimitiveResult build_airfoil(const PrimitiveSpec::Airfoil& airfoil);

}  // namespace tessark
