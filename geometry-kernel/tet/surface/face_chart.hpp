#pragma once
// The chart a meshing piece of a curved face is meshed in (an atlas chart, an unrolled
// chart or a stereographic chart of a sphere), the target edge length at a chart point
// in chart units, and the planar mesher's test that a candidate point keeps half that
// length from every boundary segment.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/atlas/records.hpp"
#include "geometry-kernel/tet/surface/chart.hpp"
#include "geometry-kernel/tet/surface/point_grid.hpp"
#include "geometry-kernel/tet/surface/unroll_chart.hpp"

namespace tessark {

// A stereographic chart of a sphere (centre, radius, orthonormal axes e1, e2, e3): e3
// points to the pole of projection and the chart origin is the opposite point
// centre - radius e3.
struct StereoChart {
  Vec3 centre{};
  double radius = 1.0;
  Vec3 e1{1, 0, 0}, e2{0, 1, 0}, e3{0, 0, 1};
};

// The chart of one meshing piece, kinds in this order.
using FaceChart = std::variant<AtlasChart, UnrollChart, StereoChart>;

// What a chart size query reads: the face's size (the block's field capped) and the chart.
struct ChartSizing {
  atlas::FaceSize size;
  const FaceChart* chart = nullptr;
};

// The planar mesher's boundary: segments as point-index pairs into `points`, and each
// segment's id in every cell of `grid` its box overlaps.
struct BoundaryClearance {
  ChartSizing sizing;
  const PointGrid2<std::uint32_t>* grid = nullptr;
  std::span<const Edge2> segments;
  std::span<const Point2> points;
};

namespace stereo {

// The inverse stereographic map: the sphere point of chart point p.
Vec3 to_surface(const StereoChart& chart, const Point2& p);

// The unit direction from `centre` to the centroid of triangle t of the mesh; none when
// the centroid is the centre or the distance is not finite.
std::optional<Vec3> centroid_direction(std::span<const Vec3> points, std::span<const std::array<std::uint32_t, 3>> mesh,
                                       const Vec3& centre, std::uint32_t t);

}  // namespace stereo

namespace chart {

// The target edge length at chart point p in chart units: the size at p's surface point,
// times the chart's stretch there (an atlas triangle's slope clamped to [0.25, 1], the
// stereographic 1 + |p|^2 / 4r^2, a conformal torus map's s / (R + r cos v)), and for an
// unrolled chart at most a third of a turn (or of a closed profile) but never below
// 0.001 of the stretched size. A NaN operand of those minima and maxima is ignored.
double surface_size_at(const ChartSizing& sizing, const Point2& p);

// True when no boundary segment comes closer to p than half the local size: only the
// grid cells within that radius are visited.
bool clear_of_boundary(const BoundaryClearance& boundary, const Point2& p);

}  // namespace chart
}  // namespace tessark
