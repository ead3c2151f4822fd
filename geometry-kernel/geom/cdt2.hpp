#pragma once
// Cdt2: the two-dimensional constrained Delaunay triangulation of a point set with
// constraint segments between its points. Points are inserted in input order (Bowyer-
// Watson cavities) inside a huge enclosing triangle, constraints are recovered by edge
// flips, and a last pass of Delaunay flips keeps every constrained edge. Every
// orientation and in-circle decision is exact on the input doubles. The record is plain
// data; the operations are single-threaded and keep no state outside it.
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "geometry-kernel/exact/sign.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

// A constraint or constrained edge: two point indices.
using Edge2 = std::pair<std::size_t, std::size_t>;
// Constrained edges as (smaller index, larger index).
using ConstrainedEdgeSet = absl::flat_hash_set<Edge2>;

struct Cdt2 {
  using Triple = std::array<std::size_t, 3>;

  // The input points in input order, then the three enclosing vertices (n, n+1, n+2).
  std::vector<Point2> points;
  // Triangle slots, counter-clockwise; dead slots keep their last corners.
  std::vector<Triple> triangles;
  // Entry k: the slot across the edge from corner k to corner k+1, or NONE outside.
  std::vector<Triple> neighbours;
  // 1 for a live slot, 0 for one freed by an insertion and not yet reused.
  std::vector<std::uint8_t> alive;
  // Per point, a live slot with the point as a corner, or NONE for a point no triangle
  // uses (an input point that repeats an earlier one).
  std::vector<std::size_t> vertex_triangle;
  // n: indices from n on are enclosing vertices.
  std::size_t input_count = 0;

  // The Delaunay triangulation of `points` and the enclosing vertices, inserted in input
  // order: each located by a walk from the last created triangle (a scan of all slots
  // after 2T + 16 steps), skipped when it repeats a corner, else replacing the triangles
  // whose circumcircles hold it strictly (freed slots reused last-freed first).
  static Cdt2 delaunay(std::span<const Point2> points);

  // Makes the segment a-b (input points) a union of triangle edges where it can, and
  // records (min, max) in `set`. A segment that runs through input points is split at
  // the first of them by index, the part from a first; a segment that cannot be split
  // there is given up. Flips by a queue of crossed edges (50 m + 100 turns for m edges)
  // come first; what they leave crossed is flipped on by edges named by their ends.
  // `cdt2::missing_constraints` finds the constraints that are not edges at the end.
  void insert_constraint(std::size_t a, std::size_t b, ConstrainedEdgeSet& set);

  // Passes of Delaunay flips over the slots in order, never on an edge in `set`, while a
  // pass flips something and fewer than 40 T + 200 slots were visited.
  void legalize(const ConstrainedEdgeSet& set);

  // Flips the edge k of slot t, (e0, e1) with p the corner before e0 and q the far
  // corner of its neighbour o: t becomes (p, e0, q) and o becomes (p, q, e1).
  void flip(std::size_t t, int k);
  // Whether the two triangles at edge k of t form a strictly convex quadrilateral.
  bool flippable(std::size_t t, int k) const;
  // Fills `out` with the live triangles around v, breadth first from its vertex
  // triangle; false (and empty) when v has none.
  bool star_triangle(std::size_t v, std::vector<std::size_t>& out) const;
};

namespace cdt2 {

// The triangulation, the constrained edge set (every constraint and every piece it
// was split into) and the input constraints that are not unions of edges at the end,
// in input order.
struct Triangulation {
  Cdt2 cdt;
  ConstrainedEdgeSet constrained;
  std::vector<Edge2> missing;
};

// Cdt2::delaunay, every constraint in list order, then one legalize.
Triangulation triangulate(std::span<const Point2> points, std::span<const Edge2> constraints);

// The live triangles without an enclosing vertex, in slot order.
std::vector<Cdt2::Triple> collect_triangles(const Cdt2& cdt);

// The constraints (a != b) whose segment is not a chain of edges through vertices on it.
std::vector<Edge2> missing_constraints(const Cdt2& cdt, std::span<const Edge2> constraints);

// Exact orientation: Positive when a, b, c turn counter-clockwise. An undefined (NaN)
// coordinate is an internal error.
Sign orient2d(const Point2& a, const Point2& b, const Point2& c);

// Whether a-b and c-d cross at one point inside both (touching or collinear do not).
bool segments_cross(std::span<const Point2> points, std::size_t a, std::size_t b, std::size_t c, std::size_t d);

}  // namespace cdt2
}  // namespace tessark
