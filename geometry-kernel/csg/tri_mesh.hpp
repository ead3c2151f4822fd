#pragma once
// The triangulation that the constrained re-triangulation edits in place: triangles as
// triples of point indices with the neighbour across each edge and, per point, one
// triangle at it. Only indices are rewired here; every geometric decision is the
// caller's.
//
// Edge k of (a0, a1, a2) is the directed edge (a_k, a_(k+1)); its apex is corner k + 2.
// Neighbours share an edge in opposite directions. Triangles are never deleted: splits
// and flips reuse the indices they replace and append the rest.
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "geometry-kernel/index.hpp"

namespace tessark {

struct TriMesh {
  using Triple = std::array<std::size_t, 3>;

  std::vector<Triple> triangles;
  // Entry k of triangle t: the triangle across edge k, or NONE on the boundary.
  std::vector<Triple> neighbours;
  // Per point, one triangle with that corner, or NONE; exact only for corners.
  std::vector<std::size_t> vertex_triangle;
  // Where the next point location starts.
  std::size_t hint = 0;

  // The seeds in their order, linked across their shared edges.
  static TriMesh from_seeds(std::vector<Triple> seeds);

  std::size_t size() const { return triangles.size(); }
  // Appends (t equal to the count) or overwrites triangle t, then records it at its corners.
  void set_triangle(std::size_t t, const Triple& corners, const Triple& nbrs);
  void set_vertex_triangles(std::size_t t);
  // Makes the neighbour across edge k (0 or 1) of t point back to t.
  void link_neighbour(std::size_t t, int k);
  // The triangles with corner v: around an interior vertex in rotation order from its
  // recorded triangle; around a boundary vertex that triangle, one side up to the
  // boundary, then the other side.
  std::vector<std::size_t> vertex_fan(std::size_t v) const;
  // The same into `out` (cleared first).
  void vertex_fan(std::size_t v, std::vector<std::size_t>& out) const;
  // (t, k) with edge k of t the directed edge (a, b), searched over a's fan.
  std::optional<std::pair<std::size_t, int>> find_edge(std::size_t a, std::size_t b) const;
  // Whether a triangle of a's fan has corner b.
  bool fan_has_corner(std::size_t a, std::size_t b) const;
  // Replaces the diagonal p-q of the quadrilateral t1 (holding (p, q)) and t2 (holding
  // (q, p)) by the other diagonal, shared as edge 2 of both.
  void flip(std::size_t t1, std::size_t t2, std::size_t p, std::size_t q);
  // Three triangles around the new point p replace t.
  void split_triangle(std::size_t t, std::size_t p);
  // p on edge e of t: two triangles replace t and, across an inner edge, two replace its
  // neighbour.
  void split_edge(std::size_t t, int e, std::size_t p);

 private:
  // Visits v's fan in vertex_fan's order until `visit` returns true; whether it did.
  template <class Visit>
  bool visit_fan(std::size_t v, Visit&& visit) const;
  int corner_of(std::size_t t, std::size_t v) const;
  // The edge of n equal to the directed edge (x, y); a broken invariant when absent.
  int shared_edge(std::size_t n, std::size_t x, std::size_t y) const;
};

}  // namespace tessark
