#pragma once
// RegionTets: the incremental Delaunay tetrahedralisation of one region's points.
// Four enclosing vertices come first (ids 0..3), input point k is vertex k + 4. Points go
// in by Bowyer-Watson cavities in Morton order, each located by a walk from the last
// tetrahedron made; every decision is exact, and in-sphere ties are broken
// symbolically, so the result is a fixed function of the points and their order. One
// thread at a time uses a record; the regions of a mesh each own theirs.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/volume/tets.hpp"

namespace tessark {

// Exported tetrahedra: corners, and per face f (TET_FACES numbering) the number of the
// exported tetrahedron across it, NONE when there is none or it was not exported.
struct ExportedTets {
  std::vector<TetCorners> corners;
  std::vector<std::array<std::uint32_t, 4>> neighbours;
};

// Oriented faces by their corners turned so that the smallest comes first, mapped to
// the opposite corner.
using FaceApexMap = absl::flat_hash_map<std::array<std::uint32_t, 3>, std::uint32_t>;

struct RegionTets {
  // Enclosing vertices 0..3, then the built points, then points inserted later. No
  // operation here removes a point, so vertex ids stay stable.
  std::vector<Vec3> points;
  TetStore tets;
  // Visit counter: each insertion and removal adds one (wrapping) and stamps the
  // tetrahedra it visits with the new value.
  std::uint32_t epoch = 0;
  // Scratch lists, kept for their storage.
  std::vector<std::uint32_t> cavity;
  std::vector<CavityFace> cavity_boundary;
  std::vector<std::uint32_t> created;
  // The box of the built points, without the enclosing vertices: the box of the Morton
  // order of every later batch.
  Vec3 box_min{};
  Vec3 box_max{};
  // Where the next point location starts: the last tetrahedron of the latest change.
  std::uint32_t last = 0;

  // The Delaunay tetrahedralisation of `input` inside an enclosing tetrahedron of 50
  // times the box's largest extent around its centre (at least 2^-30 times the centre's
  // largest coordinate, so a tiny cloud far off the origin keeps distinct enclosing
  // vertices); the points go in in Morton order.
  static RegionTets build(std::span<const Vec3> input);

  // A live tetrahedron that contains vertex v's point (no face has it strictly
  // outside): a stochastic walk from `last`, its face order from an xorshift sequence
  // seeded by v, then, after 4 max(16, slots) steps, the first such slot in slot order,
  // else the walk's stop.
  std::uint32_t locate(std::uint32_t v) const;

  // Inserts vertex v (already in `points`, strictly inside the enclosing tetrahedron):
  // the cavity grows breadth first from the located tetrahedron through faces that have
  // the point on or beyond them, or into neighbours whose circumsphere holds it. A point
  // equal to a vertex takes that vertex's place. A point outside the enclosing
  // tetrahedron, or with a coordinate that is not finite, is an internal error (the
  // store is left as it was).
  void insert(std::uint32_t v);

  // Appends the points and inserts them in Morton order on the stored box (points
  // outside it get clamped keys).
  void insert_points(std::span<const Vec3> batch);

  // Takes vertex v out and fills its star with Delaunay tetrahedra of its link. False,
  // with the tetrahedralisation unchanged, when v is not a vertex or the fill does not
  // close up. The point stays in `points`.
  bool remove_vertex(std::uint32_t v);

  // The live tetrahedra without an enclosing corner, in slot order, corners shifted
  // back by 4 (input point numbers).
  std::vector<TetCorners> live_tets() const;
  // The same tetrahedra numbered 0, 1, 2, ..., with their neighbours.
  ExportedTets export_tets() const;
  // Every face of every exported tetrahedron, once per side.
  FaceApexMap face_apexes() const;
};

namespace delaunay {

// The neighbour handles of one slot as numbers of exported tetrahedra: renumber[slot]
// across each face, NONE for no neighbour or one not exported.
std::array<std::uint32_t, 4> remap_neighbours(const std::array<FaceHandle, 4>& handles,
                                              std::span<const std::uint32_t> renumber);

}  // namespace delaunay
}  // namespace tessark
