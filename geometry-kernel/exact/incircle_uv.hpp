#pragma once
// The in-circle filter's answer for four projected points whose (u, v) are known as exact
// doubles, worked out without its interval determinants: the exact sign on those doubles
// settles it wherever the filter's enclosure is certain to be narrower than the value.
#include <array>
#include <optional>

#include "geometry-kernel/exact/predicates.hpp"

namespace tessark {

// A point as the shortcut sees it: its exact projected doubles and a bound on the widths
// of the Cartesian u and v intervals of its projected form (which hold those doubles).
struct ExactUvPoint {
  std::array<double, 2> uv{};
  double width = 0.0;
};

// The shortcut's view of p, whose exact projected doubles are uv; none when p has no
// Cartesian intervals.
std::optional<ExactUvPoint> exact_uv_point(const ProjectedPoint& p, const std::array<double, 2>& uv);

// For four points that are not all explicit: the value incircle_projected_filter gives
// (Positive or Negative), Zero when the exact in-circle value is zero (the filter gives
// Undefined then, the exact completion Zero), or none when only the filter can tell.
std::optional<Sign> incircle_from_exact_uv(const ExactUvPoint& a, const ExactUvPoint& b, const ExactUvPoint& c,
                                           const ExactUvPoint& d);

}  // namespace tessark
