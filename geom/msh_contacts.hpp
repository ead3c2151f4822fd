#pragma once
// Places where the pieces of a loaded mesh meet without sharing nodes: the hull of
// their tetrahedra lies on itself (pieces, or folds of one piece, that touch), or a
// piece's hull runs inside another's tetrahedra (pieces that share space). The solver
// would take each touching side for an outer face, a wall between them, and space meshed
// twice for two materials at once.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quellon::msh {

// A triangle of the hull: a tetrahedron face no other tetrahedron has, its corners in
// the order whose normal points out of its tetrahedron, that tetrahedron's region and
// its piece (tetrahedra joined through the faces they share).
struct HullTriangle {
  std::array<std::uint64_t, 3> corners{};
  std::uint32_t region = 0;
  std::uint32_t piece = 0;
  std::uint64_t apex = 0;  // the tetrahedron's corner behind the triangle
};

// The contacts between the hull triangles of two regions (or of one with itself).
struct HullContact {
  std::uint32_t region_a = 0, region_b = 0;  // region_a <= region_b
  std::uint64_t pairs = 0;                   // of triangles that lie on one another
  double area = 0.0;                         // of their overlaps
  double gap = 0.0;                          // the most two of them lie apart where they overlap
  std::array<double, 3> at{};                // a point of the first overlap (triangle order)
  // Pairs of triangles of two pieces (or two bodies of one) that run through each other
  // without facing: the pieces share space there. The first where one's edge crosses.
  std::uint64_t crossings = 0;
  std::array<double, 3> crossing_at{};
};

// Of a hull triangle's size, how far a triangle of another piece may lie from it and
// still touch it: chords of one curved surface through different nodes (a rod in the
// hole drawn for it) lie apart by their sag, a fair share of their length.
inline constexpr double kContactBand = 0.5;

// The contacts of `hull`, one per pair of regions, ascending by (region_a, region_b).
// Two triangles lie on one another when they face each other (their normals opposed),
// the part of their overlap in a plane of theirs where they count is wider than `tol`
// (its area beyond `tol` times the longer of their longest edges: triangles that only
// meet along an edge or a corner do not), and: in one piece, the corners of each lie
// within `tol` of the other's plane (all the overlap counts); of two pieces (or of two
// regions of one piece, joined where some nodes merged, whose tetrahedra lie each beyond
// the other's triangle), the corners of each within kContactBand of the longer of their
// longest edges of the other's plane, and either an edge of one runs through the other
// (beyond `tol`: the overlap counts where they lie within that band of each other) or
// not (it counts where they lie within `tol` of each other, or one behind the other by
// less than half their tetrahedra's depth). So chords of one curved surface through
// different nodes touch, as they cross each other by their sag, while pieces apart by a
// gap wider than `tol` do not. Triangles of two pieces that do not face each other and
// cross are counted apart (`crossings`). The candidates come from a box tree over the
// triangles, so the work grows with the hull, not its square; it answers a stop request
// (cancel::check).
std::vector<HullContact> hull_contacts(std::span<const HullTriangle> hull,
                                       std::span<const std::array<double, 3>> points, double tol);

// Of the local element size (the longest edge of a node's hull triangles and of the
// tetrahedron it lies in), how deep a node of one piece lies below another's hull when
// the two share space: shallower, it is a chord's sag of a surface both pieces follow.
inline constexpr double kOverlapDepth = 0.25;

// Where two pieces share space: nodes of one piece's hull inside a tetrahedron of
// another, deeper than kOverlapDepth of the local size below that piece's hull where
// it faces the node's own (or at any depth below a part of it that does not: a thin
// piece laid into another).
struct PieceOverlap {
  std::uint32_t region_a = 0, region_b = 0;  // region_a <= region_b
  std::uint64_t nodes = 0;                   // hull nodes inside the other
  std::array<double, 3> at{};                // the first such node (by index)
  double depth = 0.0;                        // how far it lies below the other's hull
};

// The overlaps of the pieces of a mesh, one per pair of regions, ascending by
// (region_a, region_b); none when the mesh is one piece. `hull` as for hull_contacts,
// `tet_pieces` and `tet_regions` one per tetrahedron. Answers a stop request.
std::vector<PieceOverlap> piece_overlaps(std::span<const HullTriangle> hull,
                                         std::span<const std::array<double, 3>> points,
                                         std::span<const std::array<std::uint64_t, 4>> tets,
                                         std::span<const std::uint32_t> tet_pieces,
                                         std::span<const std::uint32_t> tet_regions);

}  // namespace quellon::msh
