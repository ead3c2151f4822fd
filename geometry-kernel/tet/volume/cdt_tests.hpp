#pragma once
// The exact tests of the constrained tetrahedralisation: whether a segment meets a
// triangle other than at a shared corner, whether a point lies strictly inside a
// tetrahedron, and whether a Delaunay tetrahedron conflicts with a boundary triangle
// that is not among its faces. Every decision is an exact orientation (with the axis
// fast path), so the front never disagrees with itself; floating point only rejects
// by boxes and picks a projection plane.
#include <array>
#include <cstdint>
#include <span>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/volume/tets.hpp"

namespace tessark::cdt {

using Triple = std::array<std::uint32_t, 3>;

// Whether the segment (s0, s1) meets the closed triangle (t0, t1, t2) anywhere but at
// a corner the two share. A segment that is an edge of the triangle never hits it.
bool segment_hits_triangle(std::span<const Vec3> points, std::uint32_t s0, std::uint32_t s1, const Triple& tri);

// Whether x lies strictly inside the positive tetrahedron (p0, p1, p2, p3); on a face,
// or in an axis plane with a face's corners, counts as outside.
bool inside_tet(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3, const Vec3& x);

// Whether the tetrahedron crosses the triangle: one of its edges hits the triangle, an
// edge of the triangle hits one of its faces, or a corner of the triangle lies inside
// it. A tetrahedron that has the triangle as a face never conflicts.
bool tet_conflicts(std::span<const Vec3> points, const TetCorners& tet, const Triple& tri);

}  // namespace tessark::cdt
