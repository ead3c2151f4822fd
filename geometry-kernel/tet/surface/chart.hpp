#pragma once
// The flat chart of an atlas piece: its facets projected orthogonally onto a plane
// across the piece's direction, with a sparse grid of the projected triangles, and the
// lookups that take a chart point back to the surface. A chart without triangles is a
// plane chart, an affine map of the chart plane.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/chart_queries.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"

namespace tessark {

// One facet in the chart: its corners' chart coordinates and 3-D positions in the
// facet's corner order, and `slope`, the facet's unit normal dotted with the chart's
// unit direction (1 for a degenerate facet). Sizes are scaled by it inside the
// triangle, so a steep facet gets proportionally shorter chart edges.
struct ChartTriangle {
  Point2 a{}, b{}, c{};
  Vec3 A{}, B{}, C{};
  double slope = 1.0;
};

struct AtlasChart {
  // Absent: a plane chart, (u, v) standing for origin + u u_axis + v v_axis.
  std::optional<std::vector<ChartTriangle>> triangles;
  // The face's surface (not owned); may be null for a chart made without one.
  const Surface* surface = nullptr;
  // Each triangle's id in every cell its chart box overlaps.
  PointGrid2<std::uint32_t> grid;
  Vec3 origin{};
  Vec3 u_axis{1, 0, 0};
  Vec3 v_axis{0, 1, 0};
  // The piece's unit direction; readers use the first, the second mirrors it.
  Vec3 direction{0, 0, 1};
  Vec3 direction_copy{0, 0, 1};

  Point2 chart_point(const Vec3& p) const {
    const Vec3 q = vec3::sub(p, origin);
    return {vec3::dot(q, u_axis), vec3::dot(q, v_axis)};
  }
};

// The chart triangle that holds a point, with the point's weights of its corners a, b, c
// (non-negative, summing to 1 unless all are 0).
struct ChartLocation {
  std::size_t triangle = 0;
  std::array<double, 3> weights{};
  bool inside = false;
};

namespace chart {

// The chart of facets `corners` across direction d: slopes, origin at the mean corner,
// u_axis the frame axis of d (atlas::frame_axis), v_axis = d x u_axis, and a grid whose
// cell is the box's larger extent over sqrt(m). d is normalised first, so its length
// does not scale the chart. None when d gives no frame (zero, not finite).
std::optional<AtlasChart> project_piece(const Surface* surface, std::vector<Triangle3> corners, const Vec3& d);

// The triangle of a chart with triangles that holds p: the best score (smallest
// barycentric weight) in the rings of 1, 9 and 25 cells around p's cell, stopping after
// a ring once the best score is not negative; the first of equal scores wins. Without
// any triangle in those cells, the triangle of the nearest centroid (score 0). Inside
// when the best score is at least -1e-9. Allocates nothing.
ChartLocation locate(const AtlasChart& chart, const Point2& p);

// The surface point of chart point p: the affine map of a plane chart, else the
// located triangle's corners weighted by p's unclamped barycentric weights, so a point
// outside the chart extends the located triangle linearly.
Vec3 map_to_surface(const AtlasChart& chart, const Point2& p);

// The surface point of p in triangle t's plane: its corners weighted by p's unclamped
// barycentric weights.
Vec3 triangle_point(const ChartTriangle& t, const Point2& p);

// The barycentric weights of p in triangle (a, b, c); (1, 0, 0) for a triangle whose
// doubled area is below 1e-300 in magnitude.
std::array<double, 3> barycentric(const Point2& a, const Point2& b, const Point2& c, const Point2& p);

// k followed by every other position i of reps (ascending) with reps[i] = k: the group
// of k in a table that maps each index to its representative.
std::vector<std::size_t> index_list_from(std::span<const std::size_t> reps, std::size_t k);

}  // namespace chart
}  // namespace tessark
