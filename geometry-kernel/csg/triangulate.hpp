#pragma once
// Constrained re-triangulation with exact points: a seed triangulation of a planar region
// (a cut triangle, or a scene facet) gets every cut point as a vertex and every cut
// segment as a chain of edges, and is then made constrained Delaunay, all in one
// coordinate projection of the region's plane and with every decision exact.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geometry-kernel/csg/cut.hpp"
#include "geometry-kernel/csg/point_store.hpp"
#include "geometry-kernel/csg/tri.hpp"

namespace tessark {

// A re-triangulated region: its vertices (seed points first) and triangles that turn
// with `orientation` in the projection dropping `axis` and cover the seed region.
struct Retriangulation {
  std::vector<ExactPoint> points;
  std::vector<std::array<std::size_t, 3>> triangles;
  Axis axis = Axis::Z;
  Sign orientation = Sign::Positive;
};

// The triangulation or the message of its failure ("constraint 4-9 leaves the facet").
using RetriangulationResult = quellon::Result<Retriangulation, std::string>;

// Inserts `points` and the ends and crossings of `segments` into the seed triangulation
// (every seed triangle turning with proj.orientation), recovers the segments as edges
// and restores the Delaunay property away from them. `reference` lies in the region's
// plane (it spans the crossing point of two plane cuts). With `exact_incircle` false,
// in-circle tests that the filters leave open keep their edge.
RetriangulationResult triangulate_constrained(Projection proj, const Tri& reference, std::vector<ExactPoint> seed_points,
                                              std::vector<std::array<std::size_t, 3>> seed_triangles,
                                              std::span<const ExactPoint> points,
                                              std::span<const arrange::ExactSegment> segments, bool exact_incircle);

namespace triangulate {

// One cut triangle, seeded by itself in its own projection (a zero-area t is an
// internal error there).
RetriangulationResult triangulate_cut_triangle(const Tri& t, std::span<const ExactPoint> points,
                                               std::span<const arrange::ExactSegment> segments);

// Where two cuts of different sources cross: three planes, a line and a plane, or two
// coplanar lines; none when they do not meet in one point.
std::optional<ExactPoint> constraint_crossing_point(const arrange::SegmentSource& s1, const arrange::SegmentSource& s2,
                                                    const Tri& reference);

// A constraint: the store indices of its ends and its source id.
struct Constraint {
  std::size_t a = 0, b = 0;
  std::uint32_t id = 0;
};
// A box around a constraint outside which no point can lie on it: its ends' Cartesian
// enclosures widened by 1e-9 of its length. It only narrows the candidates; the exact
// collinearity and betweenness tests decide.
struct ConstraintBox {
  Vec3 lo, hi;
};
ConstraintBox constraint_box(PointStore& store, const Constraint& c);

// Whether store point i lies on the constraint strictly between its ends (its Cartesian
// enclosure first tested against the box).
bool lies_on_constraint(PointStore& store, const Constraint& c, const ConstraintBox& box, std::size_t i);
// Whether x comes before y going from a to b.
bool order_along_constraint(PointStore& store, std::size_t a, std::size_t b, std::size_t x, std::size_t y);

}  // namespace triangulate
}  // namespace tessark
