#pragma once
// Places where the hull of a loaded mesh's tetrahedra lies on itself: pieces (or folds
// of one piece) that touch without sharing nodes there. The solver would take each side
// for an outer face, a wall between them.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quellon::msh {

// A triangle of the hull: a tetrahedron face no other tetrahedron has, its corners in
// the order whose normal points out of its tetrahedron, and that tetrahedron's region.
struct HullTriangle {
  std::array<std::uint64_t, 3> corners{};
  std::uint32_t region = 0;
};

// The contacts between the hull triangles of two regions (or of one with itself).
struct HullContact {
  std::uint32_t region_a = 0, region_b = 0;  // region_a <= region_b
  std::uint64_t pairs = 0;                   // of triangles that lie on one another
  double area = 0.0;                         // of their overlaps
  std::array<double, 3> at{};                // a point of the first overlap (triangle order)
};

// The contacts of `hull`, one per pair of regions, ascending by (region_a, region_b).
// Two triangles lie on one another when they face each other (their normals opposed),
// the corners of each lie within `tol` of the other's plane, and their overlap in that
// plane is wider than `tol` (its area beyond `tol` times the longer of their longest
// edges): triangles that only meet along an edge or a corner do not. The candidates
// come from a box tree over the triangles, so the work grows with the hull, not its
// square; it answers a stop request (cancel::check).
std::vector<HullContact> hull_contacts(std::span<const HullTriangle> hull,
                                       std::span<const std::array<double, 3>> points, double tol);

}  // namespace quellon::msh
