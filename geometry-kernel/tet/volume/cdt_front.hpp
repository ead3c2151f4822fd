#pragma once
// CdtFront: the advancing front of one constrained tetrahedralisation. Every boundary
// triangle starts as an open face (its positive side unfilled); closing an open face
// with an apex adds one tetrahedron and opens those of its three new faces that no
// open face already meets. Oriented faces are known by their rotated key, so a face
// and its reverse are different faces; the front needs no adjacency of its own.
// Vertices are local numbers: i < n is region vertex i, n + k is new point k.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/volume/cdt_tests.hpp"
#include "geometry-kernel/tet/volume/points.hpp"
#include "geometry-kernel/tet/volume/tets.hpp"

namespace tessark {

namespace cdt {

// New points are written 2^30 + k in the result's corners.
inline constexpr std::uint32_t NEW_POINT_BASE = 1u << 30;

// A local triple in global numbers: v < n is used[v], any other v is 2^30 + (v - n).
Triple to_global(const Triple& local, std::uint32_t n, std::span<const std::uint32_t> used);
// The three corners of a tetrahedron that a TET_FACES row picks.
Triple tet_face(const TetCorners& tet, const std::array<std::uint8_t, 3>& row);
// The points of a triple.
std::array<Vec3, 3> face_points(const Triple& t, std::span<const Vec3> points);

}  // namespace cdt

// The apex of a face of the exported Delaunay tetrahedralisation (the tetrahedron lies
// on its positive side) and that tetrahedron's number.
struct DelaunayApex {
  std::uint32_t apex = 0;
  std::uint32_t tet = 0;
};

// A uniform grid over the region's box; each cell lists the faces ever opened that
// overlap it (closed faces stay; readers check `open_faces`).
struct FaceGrid {
  using Cell = std::array<std::int64_t, 3>;
  Vec3 origin{};
  double cell = 1.0;
  absl::flat_hash_map<Cell, std::uint32_t> index;  // cell -> its entry in `faces`
  std::vector<std::vector<cdt::Triple>> faces;

  Cell cell_of(const Vec3& p) const;
};

struct CdtFront {
  // Region vertices in local order, then the new points.
  std::vector<Vec3> points;
  // Global number of each region vertex, and their count.
  std::vector<std::uint32_t> used;
  std::uint32_t n = 0;
  // Tetrahedra built so far, in global numbers.
  std::vector<TetCorners> tets;
  // Rotated keys of the faces whose positive side is still unfilled.
  absl::flat_hash_set<cdt::Triple> open_faces;
  // Faces between a removed Delaunay tetrahedron and a kept one (the removed one on
  // the positive side). The kept one is built untested when the front reaches it, so a
  // tetrahedron found by search must not reach into it: walls bound the validity test
  // like open faces.
  absl::flat_hash_set<cdt::Triple> walls;
  FaceGrid grid;
  // Faces still to close, last in first out (closed ones are skipped when popped).
  std::vector<cdt::Triple> stack;
  // Every oriented face of the exported Delaunay tetrahedra, by rotated key.
  absl::flat_hash_map<cdt::Triple, DelaunayApex> delaunay_apex;
  // Per exported tetrahedron: it crosses a boundary triangle.
  std::vector<std::uint8_t> removed;
  // Per cavity its sorted vertices; per region vertex the cavities holding it.
  std::vector<std::vector<std::uint32_t>> cavity_vertices;
  std::vector<std::vector<std::uint32_t>> vertex_cavities;
  // Local numbers of the new points, in creation order.
  std::vector<std::uint32_t> new_point_ids;
  PointTree tree;
  // Open faces that needed an apex search; points and faces looked at by searches and
  // validity tests, bounded by `budget`.
  std::uint64_t searched = 0;
  std::uint64_t examined = 0;
  std::uint64_t budget = 0;
  // Faces already tested by one tet_is_free call; kept for its storage.
  absl::flat_hash_set<cdt::Triple> tested;

  // Sets the grid over the box of `points` (call once the region vertices are in).
  void set_grid();
  // Marks the face open, registers it in the grid cells of its box and pushes it.
  void open_face(const cdt::Triple& face);
  // Marks the face a wall and registers it in the grid.
  void add_wall(const cdt::Triple& face);
  // Closes the open face (a, b, c) with the tetrahedron (a, b, c, p): its sides that
  // meet an open face close that one, the others open reversed.
  void close_face(const cdt::Triple& face, std::uint32_t p);
  // Whether (a, b, c, p) overlaps no open face: no open face is the reverse of one of
  // its sides unless that side is open too, and no open face or wall crosses it.
  // Counts the faces looked at in `examined`.
  bool tet_is_free(const cdt::Triple& face, std::uint32_t p);

 private:
  // Lists the face (its rotated key) in every grid cell its box touches.
  void register_face(const cdt::Triple& face);
};

}  // namespace tessark
