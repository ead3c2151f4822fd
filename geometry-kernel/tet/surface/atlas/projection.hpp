#pragma once
// The working projection of an atlas piece: its facets projected orthogonally onto a
// plane across the piece's direction, each new triangle accepted only when it overlaps
// none accepted before, found through a uniform grid of the projection plane. It keeps
// a piece free of fold-overs while the piece grows or while merges are tried.
#include <cstdint>
#include <optional>
#include <vector>

#include "geometry-kernel/tet/surface/chart_queries.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"

namespace tessark::atlas {

// The first row of the frame of direction d: d x e_k normalised, e_k the axis along
// which |d| is smallest (y before x when |d.y| < |d.x|, z only when both exceed |d.z|).
// None when that cross product has no finite positive length.
std::optional<Vec3> frame_axis(const Vec3& d);

struct PieceProjection {
  // The projected triangles accepted so far; a triangle's id is its index here.
  std::vector<Triangle2> triangles;
  // Every accepted triangle's id in each cell its bounding box overlaps.
  PointGrid2<std::uint32_t> grid;
  // A point p projects to (a . p, b . p).
  Vec3 a{1, 0, 0};
  Vec3 b{0, 1, 0};

  // The projection across direction d: rows frame_axis(d) (else (1, 0, 0)) and
  // d x that row, grid at the origin with cells of `cell_size`.
  PieceProjection(const Vec3& d, double cell_size);

  Triangle2 project(const Triangle3& t) const;
  // Whether t overlaps an accepted triangle (chart::triangles_overlap) in the grid
  // cells its box covers.
  bool overlaps(const Triangle2& t) const;
  // Accepts t without a test.
  void add(const Triangle2& t);
  // Projects t and accepts it unless it overlaps an accepted triangle; false (and no
  // change) then.
  bool insert_triangle(const Triangle3& t);
};

}  // namespace tessark::atlas
