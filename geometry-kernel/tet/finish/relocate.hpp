#pragma once
// Single-point moves of the finish stage. plan_move relocates a point to raise the worst
// quality around it (a pattern search over fixed directions and three step lengths);
// plan_smooth relaxes a boundary point toward the centre of its boundary triangles or
// the middle of its curve neighbours. Points on a face or edge curve only move to
// positions projected back onto it, and no move turns a tetrahedron over or folds a
// boundary triangle. Planning only reads; apply_smooth writes, on one thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "geometry-kernel/tet/finish/state.hpp"

namespace tessark::improve {

// A point with more alive tetrahedra than this is not relocated.
inline constexpr std::size_t MOVE_MAX_TETS = 512;
// A boundary triangle may not deviate from its face by more than this share of its
// longest edge (unless it deviated more before the move).
inline constexpr double MOVE_MAX_DEVIATION = 0.1;

// The unit vertices of a regular icosahedron: the directions of a point off the curves.
inline constexpr double ICO_A = 0.5257311121191336;
inline constexpr double ICO_B = 0.8506508083520399;
inline constexpr std::array<Vec3, 12> ICOSAHEDRON{{{-ICO_A, ICO_B, 0},
                                                   {ICO_A, ICO_B, 0},
                                                   {-ICO_A, -ICO_B, 0},
                                                   {ICO_A, -ICO_B, 0},
                                                   {0, -ICO_A, ICO_B},
                                                   {0, ICO_A, ICO_B},
                                                   {0, -ICO_A, -ICO_B},
                                                   {0, ICO_A, -ICO_B},
                                                   {ICO_B, 0, -ICO_A},
                                                   {ICO_B, 0, ICO_A},
                                                   {-ICO_B, 0, -ICO_A},
                                                   {-ICO_B, 0, ICO_A}}};
// Step lengths of plan_move over the shortest edge at the point, tried in this order.
inline constexpr std::array<double, 3> MOVE_STEPS{0.3, 0.15, 0.05};
// Damping of plan_smooth's step toward its target, tried in this order.
inline constexpr std::array<double, 3> SMOOTH_DAMPING{1.0, 0.5, 0.25};

// A Move raising the worst quality around v by more than 0.001 degrees, or NoPlan.
ImprovePlan plan_move(const FinishState& state, std::uint32_t v);

// A smoothed position for boundary point v, or none; no tetrahedron around it drops
// below min(its quality, floor) and the sum of their qualities does not drop.
std::optional<Vec3> plan_smooth(const FinishState& state, std::uint32_t v, double floor);

// Moves v to x (its hint follows through the snap), refreshes the cached quality of
// `tets` (the alive tetrahedra around v) and marks their corners changed.
void apply_smooth(FinishState& state, std::uint32_t v, std::span<const std::uint32_t> tets, const Vec3& x);

// x brought back onto the entity v may move on; none for a fixed point.
std::optional<Vec3> project_to_constraint(const FinishState& state, std::uint32_t v, const Vec3& x);

// Whether v may sit at x: every listed tetrahedron stays positive with quality strictly
// above `threshold`, and no alive boundary triangle of v turns over. The second value
// is the smallest quality seen up to the first refusal.
std::pair<bool, double> evaluate_position(const FinishState& state, std::uint32_t v,
                                          std::span<const std::uint32_t> tets, const Vec3& x, double threshold);

using Triples = absl::InlinedVector<std::array<std::uint32_t, 3>, 8>;

// The smallest triangle angle of the triples with v at x; +infinity for none.
double min_face_angle(std::span<const Vec3> points, std::span<const std::array<std::uint32_t, 3>> triples,
                      std::uint32_t v, const Vec3& x);

// The largest distance of a triple's centroid (v at x) from its face; 0 for none.
double max_face_deviation(const FinishState& state, std::span<const std::array<std::uint32_t, 3>> triples,
                          std::span<const std::uint32_t> faces, std::uint32_t v, const Vec3& x);

}  // namespace tessark::improve
