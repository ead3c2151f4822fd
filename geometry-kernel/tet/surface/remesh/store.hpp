#pragma once
// The remesher's triangle store of one face and its local operations: projection onto
// the face, the on-surface test, edge split, edge collapse and edge flip with their
// legality tests, and the adjacency queries they need. Triangles and vertices are only
// marked removed, never compacted, so indices stay valid for the whole remesh call.
#include <absl/container/flat_hash_set.h>

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/remesh/box_grid.hpp"

namespace tessark::remesh {

// An unordered edge: (smaller vertex index, larger vertex index); ordered
// lexicographically.
using EdgeKey = std::array<std::uint32_t, 2>;
inline EdgeKey edge_key(std::uint32_t a, std::uint32_t b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

// The bit patterns of a point's coordinates: points are welded and matched exactly.
using PointBits = std::array<std::uint64_t, 3>;
inline PointBits point_bits(const Vec3& p) {
  return {std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]), std::bit_cast<std::uint64_t>(p[2])};
}

// Where a vertex comes from: a shared boundary sample (id = sample id), an extra point
// of the face already numbered among its own points (id = that number), or a vertex
// the remesher may move and remove (id unused).
struct VertexOrigin {
  enum class Kind : std::uint32_t { Sample = 0, OwnPoint = 1, Free = 2 };
  Kind kind = Kind::Free;
  std::uint32_t id = 0;

  static VertexOrigin sample(std::uint32_t id) { return {Kind::Sample, id}; }
  static VertexOrigin own_point(std::uint32_t j) { return {Kind::OwnPoint, j}; }
  static VertexOrigin free() { return {Kind::Free, 0}; }
  bool is_free() const { return kind == Kind::Free; }
};

enum class VertexMobility : std::uint8_t { Free = 0, Crease = 1, Fixed = 2 };

// What points are projected onto: the face's surface when the caller has one, else
// its facets through a uniform grid (cell size h_f, origin 0).
struct FaceProjector {
  std::optional<Surface> surface;
  // Orientation of the facets relative to the surface normal (+1 or -1).
  double sign = 1.0;
  std::vector<std::array<Vec3, 3>> facets;
  // Unit normal of each facet; (0, 0, 1) for a facet without a finite non-zero normal.
  std::vector<Vec3> facet_normals;
  BoxGrid facet_grid;

  // Copies the facets, computes their normals and registers each in the cells its
  // box overlaps.
  void set_facets(const std::vector<std::array<Vec3, 3>>& facets, double cell_size);

  // The point of the face nearest p. Without a surface only facets whose normal has a
  // strictly positive dot product with n are taken, searched over three shells of
  // cells; p itself when none qualifies.
  Vec3 project(const Vec3& p, const Vec3& n) const;
  // Whether the triangle lies on the face: centroid within a quarter of its longest
  // edge and normal within 60° of the face's; never for a zero-area triangle.
  bool triangle_on_surface(const std::array<Vec3, 3>& t) const;
};

// An edge flip: the triangle holding a -> b, the one holding b -> a, their third
// corners l and m. The flip replaces them by (l, a, m) and (m, b, l).
struct FlipCandidate {
  std::uint32_t t_ab = 0, t_ba = 0;
  std::uint32_t l = 0, m = 0;
};

// The unit of v, or (0, 0, 1) when v has no finite non-zero length.
Vec3 unit_or_up(const Vec3& v);

using Tri = std::array<std::uint32_t, 3>;

struct Remesher {
  FaceProjector projector;
  std::vector<Vec3> points;
  std::vector<VertexOrigin> origins;
  std::vector<Tri> triangles;
  std::vector<std::uint8_t> live;
  // Per vertex, its live triangles in order of registration.
  std::vector<std::vector<std::uint32_t>> vertex_triangles;
  // One per vertex once filled (1 = the vertex ends a protected edge); empty before.
  std::vector<std::uint8_t> protected_flags;
  // Edges no operation may split, collapse or flip: the outline and the kept curves.
  // Hash sets for membership only; ordered walks sort their keys first.
  absl::flat_hash_set<EdgeKey> protected_edges;
  // Sharp edges inside the face: may be split, not flipped.
  absl::flat_hash_set<EdgeKey> crease_edges;

  std::uint32_t add_vertex(const Vec3& p, VertexOrigin origin);
  std::uint32_t add_triangle(const Tri& t);
  void remove_triangle(std::uint32_t t);

  // The triangles of a's list having b as a corner, in list order.
  std::vector<std::uint32_t> edge_triangles(std::uint32_t a, std::uint32_t b) const;
  // The other corners of v's triangles, ascending, without duplicates.
  std::vector<std::uint32_t> neighbours(std::uint32_t v) const;
  // The edges of all live triangles, ascending, without duplicates.
  std::vector<EdgeKey> unique_edges() const;
  // Twice the area, along the normal of the corner order.
  Vec3 triangle_normal(const Tri& t) const;
  std::array<Vec3, 3> triangle_points(const Tri& t) const;
  bool has_triangles(std::uint32_t v) const { return !vertex_triangles[v].empty(); }

  bool is_protected(std::uint32_t a, std::uint32_t b) const { return protected_edges.contains(edge_key(a, b)); }
  bool is_crease(std::uint32_t a, std::uint32_t b) const { return crease_edges.contains(edge_key(a, b)); }
  bool is_protected_vertex(std::uint32_t v) const;
  VertexMobility vertex_mobility(std::uint32_t v) const;

  // Splits edge (a, b) at `point`: each of its triangles becomes two of the same
  // orientation; a protected or crease edge passes its mark to both halves.
  std::uint32_t split_edge(std::uint32_t a, std::uint32_t b, const Vec3& point, VertexOrigin origin);
  // Whether v may be removed by moving it onto w: link condition, no triangle turned
  // beyond min_dot or made degenerate, no edge longer than max_len, and with a finite
  // max_dev every new triangle on the surface and v within max_dev of one of them.
  bool can_collapse(std::uint32_t v, std::uint32_t w, double min_dot, double max_len, double max_dev) const;
  // Removes v: drops the triangles of (v, w) and moves v's others onto w; v's marked
  // edges pass to w.
  void collapse_edge(std::uint32_t v, std::uint32_t w);
  // The flip of edge (a, b) when legal. `ignore_crease` lets a sliver flip treat a
  // crease edge as plain.
  std::optional<FlipCandidate> flip_candidate(std::uint32_t a, std::uint32_t b, double min_dot, double max_dev,
                                              bool ignore_crease = false) const;
  void apply_flip(const FlipCandidate& c);

 private:
  void check_vertex(std::uint32_t v) const;
};

}  // namespace tessark::remesh
