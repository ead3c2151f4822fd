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
  // One triangle: its corners and the triangle across each edge (kNoTriangle on the
  // boundary), 32-bit and side by side, so that a walk or a flip touches one short record.
  struct Record {
    std::array<Index, 3> corner;
    std::array<Index, 3> neighbour;
  };
  static constexpr Index kNoTriangle = ~Index{0};

  std::vector<Record> records;
  // Per point, one triangle with that corner, or kNoTriangle; exact only for corners.
  std::vector<Index> vertex_triangle;
  // Where the next point location starts.
  std::size_t hint = 0;

  // The seeds in their order, linked across their shared edges (point indices below
  // 2^32 - 1).
  static TriMesh from_seeds(std::vector<Triple> seeds);

  std::size_t size() const { return records.size(); }
  std::size_t corner(std::size_t t, int k) const { return records[t].corner[k]; }
  Triple corners(std::size_t t) const {
    const auto& c = records[t].corner;
    return {c[0], c[1], c[2]};
  }
  // The triangle across edge k of t, or NONE.
  std::size_t neighbour(std::size_t t, int k) const { return wide(records[t].neighbour[k]); }
  Triple neighbours(std::size_t t) const { return {neighbour(t, 0), neighbour(t, 1), neighbour(t, 2)}; }
  // Point v's recorded triangle, or NONE.
  std::size_t triangle_at(std::size_t v) const {
    return v < vertex_triangle.size() ? wide(vertex_triangle[v]) : std::size_t{NONE};
  }
  // Every triangle's corners in index order.
  std::vector<Triple> triangle_list() const;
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
  // The same, searched over b's fan (shorter where a is a corner of many triangles).
  std::optional<std::pair<std::size_t, int>> find_edge_into(std::size_t a, std::size_t b) const;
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
  static std::size_t wide(Index i) { return i == kNoTriangle ? std::size_t{NONE} : i; }
  // Visits v's fan in vertex_fan's order until `visit` returns true; whether it did.
  template <class Visit>
  bool visit_fan(std::size_t v, Visit&& visit) const;
  int corner_of(std::size_t t, std::size_t v) const;
  // The edge of n equal to the directed edge (x, y); a broken invariant when absent.
  int shared_edge(std::size_t n, std::size_t x, std::size_t y) const;
};

}  // namespace tessark
