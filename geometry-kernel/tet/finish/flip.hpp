#pragma once
// The flip search of the finish stage: for one bad tetrahedron, the first two-to-three
// flip across its faces, then three-to-two and four-to-four flips around its edges,
// that raises the worst quality of the tetrahedra involved by more than 0.001 degrees.
// Flips never cross a boundary triangle or remove a constrained edge and never mix
// regions. Everything here only reads the state and may run on many threads at once.
#include <array>
#include <cstdint>
#include <span>

#include "geometry-kernel/tet/finish/state.hpp"

namespace tessark::improve {

// A point whose point-to-tets list is longer than this is swapped for a neighbour with
// a shorter list before it is scanned.
inline constexpr std::size_t LONG_TET_LIST = 256;
// A flip must raise the worst quality by more than this (degrees).
inline constexpr double FLIP_GAIN_DEG = 0.001;

// The flip search for slot t: a Flip or NoPlan. Phase 1 tries faces 0..3, phases 2 and
// 3 the edges (t0,t1) (t0,t2) (t0,t3) (t1,t2) (t1,t3) (t2,t3); the first accepted flip
// is the result.
ImprovePlan plan_flip(const FinishState& state, std::uint32_t t);

// The acceptance rule of all flips. Created quadruples with negative orientation are
// stored with their last two corners swapped; a flat one refuses the flip.
ImprovePlan evaluate_flip(const FinishState& state, std::span<const std::uint32_t> removed,
                          std::span<const TetCorners> created, FlipKind kind);

// Whether segment pq crosses triangle abc, its endpoints strictly on opposite sides;
// `allowed` zero orientations let it pass through a triangle edge (1) or not (0).
bool segment_crosses_triangle(std::span<const Vec3> points, std::uint32_t p, std::uint32_t q,
                              const std::array<std::uint32_t, 3>& abc, std::uint32_t allowed);

// The point whose point-to-tets list is scanned: p0 unless its list is long and another
// is strictly shorter.
std::uint32_t pick_vertex(const FinishState& state, std::uint32_t p0, std::uint32_t p1);
std::uint32_t pick_vertex(const FinishState& state, std::uint32_t p0, std::uint32_t p1, std::uint32_t p2);

}  // namespace tessark::improve
