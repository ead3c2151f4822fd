#pragma once
// Planning and applying the improvement of one tetrahedron. Planning only reads (many
// threads at once); application runs on one thread and keeps every index of the state
// consistent: a flip reuses freed slots last-freed-first before it appends, a move
// refreshes the listed qualities, and a boundary cap (a tetrahedron with two faces on
// the region surface) either leaves its region with the surface re-triangulated under
// it or leaves everything as it was.
#include <cstdint>

#include "geometry-kernel/tet/finish/state.hpp"

namespace tessark::improve {

// A re-triangulated surface triangle may deviate from its face by this share of its
// longest edge, unless the triangle it replaces deviated more.
inline constexpr double CAP_MAX_DEVIATION = 0.1;

// Skip (dead, or not below the threshold), a Flip, BoundaryCap or NoPlan.
ImprovePlan plan_for_tet(const FinishState& state, double threshold, std::uint32_t t);

// Performs the plan made for slot `subject`; true when the mesh changed.
bool apply_plan(FinishState& state, std::uint32_t subject, const ImprovePlan& plan);

// The flip search on t and, when it finds a flip, its application.
bool flip_then_apply(FinishState& state, std::uint32_t t);

// Exactly two faces of t are alive boundary triangles (always false without a snap).
bool has_two_boundary_faces(const FinishState& state, std::uint32_t t);

// Moves cap t out of its region (deleting it when the other side is region 0) and
// replaces its two boundary faces by its other two; true when done.
bool remove_boundary_cap(FinishState& state, std::uint32_t t);

}  // namespace tessark::improve
