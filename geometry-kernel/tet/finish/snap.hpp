#pragma once
// Snapping boundary points onto their edge curves and model faces. All targets are
// computed first (in parallel); then edge-curve points move before all others, each as
// far toward its target as keeps every tetrahedron around it positive and not worse
// than min(10 degrees, its worst quality before), trying the whole step, then halves.
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/tet/finish/state.hpp"

namespace tessark::finish {

// The bound of a snap never asks more than this (degrees).
inline constexpr double SNAP_MAX_BOUND_DEG = 10.0;
// Step factors toward the target, tried in this order.
inline constexpr double SNAP_STEPS[] = {1.0, 0.5, 0.25, 0.125, 0.0625};

// Moves each listed point toward its target; returns the points left short, in the
// order processed.
std::vector<std::uint32_t> snap_points(FinishState& state, std::span<const std::uint32_t> points);

}  // namespace tessark::finish
