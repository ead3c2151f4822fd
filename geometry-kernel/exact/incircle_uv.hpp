#pragma once
// The in-circle filter's answer for four projected points whose (u, v) are known as exact
// doubles, worked out without its interval determinants: the exact sign on those doubles
// settles it wherever the filter's enclosure is certain to be narrower than the value.
#include <array>
#include <optional>

#include "geometry-kernel/exact/predicates.hpp"

namespace tessark {

// For a, b, c, d that are not all explicit, all with Cartesian intervals, and whose exact
// projected coordinates are ua, ub, uc, ud: the value incircle_projected_filter gives
// (Positive or Negative), Zero when the exact in-circle value is zero (the filter gives
// Undefined then, the exact completion Zero), or none when only the filter can tell.
std::optional<Sign> incircle_from_exact_uv(const ProjectedPoint& a, const ProjectedPoint& b, const ProjectedPoint& c,
                                           const ProjectedPoint& d, const std::array<double, 2>& ua,
                                           const std::array<double, 2>& ub, const std::array<double, 2>& uc,
                                           const std::array<double, 2>& ud);

}  // namespace tessark
