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
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/volume/cdt_tests.hpp"
#include "geometry-kernel/tet/volume/points.hpp"
#include "geometry-kernel/tet/volume/tets.hpp"

namespace tessark {

namespace cdt {

// Hashing and equality of three-number keys (faces, grid cells) without a byte compare:
// the front looks them up millions of times.
struct TripleHash {
  template <class T>
  std::size_t operator()(const std::array<T, 3>& t) const {
    std::uint64_t h = static_cast<std::uint64_t>(t[0]) * 0x9E3779B97F4A7C15ull;
    h = (h ^ static_cast<std::uint64_t>(t[1])) * 0xC2B2AE3D27D4EB4Full;
    h = (h ^ static_cast<std::uint64_t>(t[2])) * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
struct TripleEq {
  template <class T>
  bool operator()(const std::array<T, 3>& a, const std::array<T, 3>& b) const {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
  }
};
using TripleSet = absl::flat_hash_set<Triple, TripleHash, TripleEq>;
template <class V>
using TripleMap = absl::flat_hash_map<Triple, V, TripleHash, TripleEq>;

// New points are written 2^30 + k in the result's corners.
inline constexpr std::uint32_t NEW_POINT_BASE = 1u << 30;

// A local triple in global numbers: v < n is used[v], any other v is 2^30 + (v - n).
Triple to_global(const Triple& local, std::uint32_t n, std::span<const std::uint32_t> used);
// The three corners of a tetrahedron that a TET_FACES row picks.
Triple tet_face(const TetCorners& tet, const std::array<std::uint8_t, 3>& row);
// The corner of `u` that is not a corner of `face` (u shares an edge with it).
std::uint32_t third_corner(const Triple& u, const Triple& face);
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
// overlap it (closed faces stay; readers check `open_faces`). It is filled on the first
// validity test: a region whose boundary consists of Delaunay faces never needs it.
struct FaceGrid {
  using Cell = std::array<std::int64_t, 3>;
  Vec3 origin{};
  double cell = 1.0;
  bool filled = false;
  absl::flat_hash_map<Cell, std::uint32_t, cdt::TripleHash, cdt::TripleEq> index;  // cell -> its entry in `faces`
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
  // Rotated keys of the faces of the built tetrahedra, each oriented with its
  // tetrahedron on its positive side: that side is filled.
  cdt::TripleSet filled;
  // Rotated keys of the faces whose positive side is still unfilled.
  cdt::TripleSet open_faces;
  // Rotated keys of the region's boundary triangles (local numbers).
  cdt::TripleSet inputs;
  FaceGrid grid;
  // Grid cells met by the box of a tetrahedron built on a searched apex or a new point,
  // and the boxes too large to list by cell. Such a tetrahedron may reach into a kept
  // Delaunay tetrahedron the front has not built yet; a kept one whose box meets these
  // is tested before it is built.
  absl::flat_hash_set<FaceGrid::Cell, cdt::TripleHash, cdt::TripleEq> searched_cells;
  std::vector<std::array<Vec3, 2>> searched_boxes;
  // Faces still to close, last in first out (closed ones are skipped when popped).
  std::vector<cdt::Triple> stack;
  // The exported Delaunay tetrahedra and, per region vertex, those at it (compressed
  // rows: tets_at[first_at[v] .. first_at[v + 1]), in export order).
  std::vector<TetCorners> delaunay;
  std::vector<std::uint32_t> first_at;
  std::vector<std::uint32_t> tets_at;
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
  // Holes taken back and filled again from one new point.
  std::uint32_t refills = 0;
  // Faces already tested by one tet_is_free call; kept for its storage.
  cdt::TripleSet tested;
  // The open face that crossed the tetrahedron tet_is_free last refused, if one did;
  // the next test tries it first.
  std::optional<cdt::Triple> blocker;

  // Sets the grid over the box of `points` (call once the region vertices are in).
  void set_grid();
  // Takes the exported Delaunay tetrahedra (corners in local numbers) and lists them
  // per vertex.
  void set_delaunay(std::vector<TetCorners> tets);
  // The Delaunay tetrahedron on the positive side of the oriented face, if the face is
  // one of theirs: found among the tetrahedra at its first corner.
  std::optional<DelaunayApex> delaunay_apex(const cdt::Triple& face) const;
  // Marks the face open, registers it in the grid cells of its box and pushes it.
  void open_face(const cdt::Triple& face);
  // Closes the open face (a, b, c) with the tetrahedron (a, b, c, p): its sides that
  // meet an open face close that one, the others open reversed.
  void close_face(const cdt::Triple& face, std::uint32_t p);
  // Whether the sides of (a, b, c, p) have free space on their inner side: no built
  // tetrahedron there already.
  bool sides_unfilled(const cdt::Triple& face, std::uint32_t p) const;
  // Records the box of (a, b, c, p), built on a searched apex or a new point.
  void mark_searched(const cdt::Triple& face, std::uint32_t p);
  // Whether the box of (a, b, c, p) meets the box of a tetrahedron built on a searched
  // apex or a new point.
  bool near_searched(const cdt::Triple& face, std::uint32_t p) const;
  // The open faces (rotated keys) that share an edge with the face, ascending, each once.
  std::vector<cdt::Triple> edge_neighbours(const cdt::Triple& face);
  // Whether (a, b, c, p) overlaps no open face: its sides are unfilled, no open face is
  // the reverse of one of its sides unless that side is open too, and no open face
  // crosses it. Counts the faces looked at in `examined`.
  bool tet_is_free(const cdt::Triple& face, std::uint32_t p);
  // Registers every open face of the stack, bottom up (once, while the grid is empty).
  void fill_grid();

 private:
  // Lists the face (its rotated key) in every grid cell its box touches.
  void register_face(const cdt::Triple& face);
};

}  // namespace tessark
