#pragma once
// The revolve primitive: its profile and angle checked, the frame of the turn and its
// sample angles derived from the size, the solid built by prim::revolve. Every message
// starts with "revolve: ".
#include <cstdint>
#include <optional>
#include <vector>

#include "geometry-kernel/model/primitive.hpp"

namespace tessark {

// The angle in radians, angle_deg · 0.017453292519943295.
double revolve_angle(double angle_deg);
// Whether the angle closes the turn (α ≥ 2π).
bool revolve_full_turn(double angle_deg);
// The sample angles α·i/steps: steps = ⌈α·N/2π⌉ (at least 3 for a full turn, 1 for a
// part), N = max(⌈3π·r_max/maxh⌉, 23) with a usable maxh (else 23), at least `segments`;
// steps angles for a full turn, steps + 1 for a part. Refused when steps is over
// kMaxPrimitiveCount.
quellon::Result<std::vector<double>, std::string> revolve_angles(double alpha, double r_max,
                                                                std::optional<double> maxh, std::uint64_t segments);
// Faces: one per profile edge, then the caps at angle 0 and α of a partial turn.
PrimitiveResult build_revolve(const PrimitiveSpec::Revolve& revolve, std::optional<double> maxh);

}  // namespace tessark
