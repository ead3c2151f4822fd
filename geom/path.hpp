#pragma once
// The path of a swept tube: a centripetal Catmull-Rom spline through the given points.
#include <cstdint>
#include <vector>

#include "geometry-kernel/tessark.hpp"

namespace quellon {

// Points between two given path points.
inline constexpr int kSweepSpanPoints = 8;

// The control point i (-1 .. n) of the spline through `points`: the point itself, or
// beyond either end the reflection of its neighbour.
tessark::Vec3 spline_control_point(const std::vector<tessark::Vec3>& points, std::int64_t i);

// The swept path through `points` (at least two, no two consecutive ones equal): the
// two points themselves, or from three on, after each point seven spline points and
// then the next point, 1 + 8 (n - 1) in all.
std::vector<tessark::Vec3> sweep_path(const std::vector<tessark::Vec3>& points);

}  // namespace quellon
