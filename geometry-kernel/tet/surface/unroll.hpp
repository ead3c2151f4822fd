#pragma once
// Unrolled charts of curved faces: helpers of the face's driver, and the frames that a
// tube's chart is unrolled along.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/unroll_chart.hpp"

namespace tessark::unroll {

// v / |v|; none when |v| is zero or not finite.
std::optional<Vec3> unit_direction(const Vec3& v);

// The unit direction from points[0] to points[1]; none when the two are equal or their
// distance is not finite. Fewer than two points is an internal error.
std::optional<Vec3> segment_direction(std::span<const Vec3> points);

// The tangent at point i of a path of n segments with unit segment directions d: d₀ at
// the first point, dₙ₋₁ at the last, else the normalised dᵢ₋₁ + dᵢ, or dᵢ where that sum
// has no finite non-zero length (a path that turns straight back). i beyond n, or n
// beyond the directions, is an internal error.
Vec3 vertex_tangent(std::span<const Vec3> directions, std::size_t i, std::size_t n);

// The frames of a tube along its open path: the cumulative length, the vertex tangent
// and a normal carried from point to point by the rotation that takes one tangent to
// the next (parallel transport, so the frames do not twist about the path), with the
// binormal t × n. The first normal is perpendicular to the first tangent and to the
// coordinate axis along which that tangent is smallest. Where two tangents point
// opposite ways the normal is carried over unrotated. None for a path without a
// segment, with a segment of no finite non-zero length, a closed path (its ends within
// 1e-9 of its length) or a normal that vanishes.
std::optional<TubeFrames> tube_frames(std::shared_ptr<const TubePath> path);

}  // namespace tessark::unroll
