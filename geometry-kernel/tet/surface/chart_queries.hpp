#pragma once
// Searches the chart builders run on a face: chords that cross another chord, the
// facet whose centroid lies nearest a point, and the overlap test of two chart
// triangles. All are pure functions of their inputs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"

namespace tessark {

using polygon::Triangle2;
using Triangle3 = std::array<Vec3, 3>;

namespace surface {

// The indices of the chords (point-index pairs) that cross at least one other chord,
// ascending, each once. Two chords cross when each separates the other's endpoints
// (exact orientations), or when an endpoint of one lies strictly inside the other on
// its line; chords sharing an endpoint index never cross, and touching end to end
// does not count. Pairs are tested only where their boxes meet in a uniform grid whose
// cell is the median chord length; chords much longer than that go to coarser levels,
// so no chord covers more than a few cells. The result does not depend on the grid.
// An endpoint beyond the point list is an internal error.
std::vector<std::size_t> crossing_chords(std::span<const Point2> points, std::span<const Edge2> chords);

}  // namespace surface

namespace atlas {

// The facet, among those stored in `grid`, whose centroid lies nearest q, searched
// shell by shell (Chebyshev rings of cells) from the cell of p until no farther shell
// can hold a nearer one; the earliest in shell, cell (x, y, z ascending) and list order
// wins a tie. None when the grid is empty. A stored index beyond `facets` is an
// internal error. Far from the occupied cells the search runs over the occupied cells
// instead of the (mostly empty) shells, with the same result.
std::optional<std::uint64_t> nearest_facet(const PointGrid3<>& grid, const Vec3& p, std::span<const Triangle3> facets,
                                           const Vec3& q);

// Whether an edge of a separates b: for some edge of a, sigma * cross(edge, corner of
// b - edge start) <= tol at all three corners of b, sigma the sign of a's doubled area
// (+1 for +0.0, -1 for -0.0, NaN for NaN: unordered comparisons do not count).
bool triangle_edge_separates(const Triangle2& a, const Triangle2& b, double tol);

}  // namespace atlas

namespace chart {

// Whether chart triangle i of `triangles` and t overlap: no edge of either separates
// the other, with a tolerance of 1e-10 * m^2 (m the largest coordinate magnitude, at
// least 1e-300). Triangles that share an edge or a corner do not overlap. An index
// beyond the list is an internal error.
bool triangles_overlap(std::span<const Triangle2> triangles, std::uint32_t i, const Triangle2& t);

}  // namespace chart
}  // namespace tessark
