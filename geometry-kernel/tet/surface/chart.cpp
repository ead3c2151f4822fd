/*
 * Builds the flat chart of a piece and carries chart points back to 3-D. Building fixes the origin
 * and axes first, because projecting a corner reads them, then projects the facets, and last sizes
 * and fills the grid from the projected bounds. A lookup takes candidates from the grid, ranks
 * them by barycentric weights and interpolates the 3-D corners of the winner. Grid values are
 * positions in the triangle list, so the list must not be reordered without rebuilding the grid.
 */
#include "geometry-kernel/tet/surface/chart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/tet/surface/atlas/projection.hpp"

namespace tessark::chart {

namespace {

// The unit normal of corners (p0, p1, p2) in their order dotted with unit direction d;
// 1 when the normal has no finite positive length.
double facet_slope(const Triangle3& t, const Vec3& d) {
  const Vec3 n = vec3::cross(vec3::sub(t[1], t[0]), vec3::sub(t[2], t[0]));
  const double length2 = vec3::dot(n, n);
  const double length = std::sqrt(length2);
  // The negated comparison also catches NaN, and the finite check catches a squared length that
  // overflowed. Otherwise the sign is kept: a facet wound against d has a negative slope.
  if (!(length2 > 0) || !std::isfinite(length)) return 1.0;
  return vec3::dot(vec3::div(n, length), d);
}

// Not negative exactly when the point is in the triangle or on its border; weights (0.5, 0.7,
// -0.2) score -0.2.
double score_of(const std::array<double, 3>& w) { return std::fmin(std::fmin(w[0], w[1]), w[2]); }

}  // namespace

std::array<double, 3> barycentric(const Point2& a, const Point2& b, const Point2& c, const Point2& p) {
  // The signed doubled area; dividing by it cancels the winding, so both corner orders give the
  // same weights. For a = (0, 0), b = (2, 0), c = (0, 2) and p = (0.5, 1) it is 4, and the weights
  // are (0.25, 0.25, 0.5).
  const double det = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
  if (std::abs(det) < 1e-300) return {1.0, 0.0, 0.0};
  const double w1 = ((p[0] - a[0]) * (c[1] - a[1]) - (p[1] - a[1]) * (c[0] - a[0])) / det;
  const double w2 = ((p[1] - a[1]) * (b[0] - a[0]) - (p[0] - a[0]) * (b[1] - a[1])) / det;
  return {1.0 - w1 - w2, w1, w2};
}

std::optional<AtlasChart> project_piece(const Surface* surface, std::vector<Triangle3> corners, const Vec3& d) {
  // A non-unit direction would scale v against u and the slopes with it.
  const double d_length = vec3::norm(d);
  if (!(d_length > 0) || !std::isfinite(d_length)) return std::nullopt;
  const Vec3 unit = vec3::div(d, d_length);
  const std::optional<Vec3> u_axis = atlas::frame_axis(unit);
  if (!u_axis) return std::nullopt;

  AtlasChart chart;
  chart.surface = surface;
  chart.u_axis = *u_axis;
  chart.v_axis = vec3::cross(unit, *u_axis);
  chart.direction = chart.direction_copy = unit;

  Vec3 sum{0, 0, 0};
  for (const Triangle3& t : corners)
    for (const Vec3& p : t) sum = vec3::add(sum, p);
  const std::size_t m = corners.size();
  // A corner shared by several facets counts once for each of them. The divisor 1 keeps the origin
  // at zero, not NaN, when there are no facets.
  chart.origin = vec3::div(sum, m == 0 ? 1.0 : 3.0 * static_cast<double>(m));

  std::vector<ChartTriangle>& triangles = chart.triangles.emplace();
  triangles.reserve(m);
  constexpr double BIG = std::numeric_limits<double>::max();
  Point2 lo{BIG, BIG}, hi{-BIG, -BIG};
  for (const Triangle3& t : corners) {
    ChartTriangle ct{chart.chart_point(t[0]), chart.chart_point(t[1]), chart.chart_point(t[2]),
                     t[0],
                     t[1],
                     t[2],
                     facet_slope(t, unit)};
    for (const Point2& q : {ct.a, ct.b, ct.c})
      for (int k = 0; k < 2; ++k) {
        lo[k] = std::fmin(lo[k], q[k]);
        hi[k] = std::fmax(hi[k], q[k]);
      }
    triangles.push_back(ct);
  }
  corners = {};

  // Without facets the bounds are still inverted and the difference is negative; the floor then
  // keeps the cell size positive, as it does when all corners project to one point.
  const double extent = std::fmax(std::fmax(hi[0] - lo[0], hi[1] - lo[1]), 1e-300);
  // Aims at about one facet per cell: an extent of 10 with 100 facets gives cells of size 1.
  const double cell = std::fmax(extent / std::fmax(std::sqrt(static_cast<double>(m)), 1.0), 1e-12 * extent);
  chart.grid = PointGrid2<std::uint32_t>(lo, cell);
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const ChartTriangle& t = triangles[i];
    const Point2 box_lo{std::fmin(std::fmin(t.a[0], t.b[0]), t.c[0]), std::fmin(std::fmin(t.a[1], t.b[1]), t.c[1])};
    const Point2 box_hi{std::fmax(std::fmax(t.a[0], t.b[0]), t.c[0]), std::fmax(std::fmax(t.a[1], t.b[1]), t.c[1])};
    // The box may cover cells that the triangle itself misses; the barycentric score in locate
    // sorts those candidates out.
    chart.grid.insert_box(static_cast<std::uint32_t>(i), box_lo, box_hi);
  }
  return chart;
}

ChartLocation locate(const AtlasChart& chart, const Point2& p) {
  QUELLON_ASSERT(chart.triangles && !chart.triangles->empty(), "chart lookup in a chart without triangles");
  const std::vector<ChartTriangle>& triangles = *chart.triangles;
  const auto cell = chart.grid.cell_of(p);
  bool found = false;
  std::size_t best = 0;
  double best_score = 0.0;
  // A triangle holding p has its box over p's own cell, so ring 0 normally settles it, and the
  // wider rings serve points outside the facets. Each ring visits the inner cells again, which
  // changes nothing because a repeated score is not greater than the best.
  for (std::int64_t ring = 0; ring <= 2; ++ring) {
    for (std::int64_t i = cell[0] - ring; i <= cell[0] + ring; ++i)
      for (std::int64_t j = cell[1] - ring; j <= cell[1] + ring; ++j)
        for (std::uint32_t id : chart.grid.values_in({i, j})) {
          const ChartTriangle& t = triangles.at(id);
          const double score = score_of(barycentric(t.a, t.b, t.c, p));
          if (!found || score > best_score) {
            found = true;
            best = id;
            best_score = score;
          }
        }
    if (found && best_score >= 0) break;
  }
  if (!found) {
    // No cell within two of p's lists a triangle, so every centroid is compared, at a cost that
    // grows with the chart.
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < triangles.size(); ++k) {
      const ChartTriangle& t = triangles[k];
      const double gu = (t.a[0] + t.b[0] + t.c[0]) / 3.0 - p[0];
      const double gv = (t.a[1] + t.b[1] + t.c[1]) / 3.0 - p[1];
      const double d2 = gu * gu + gv * gv;
      if (k == 0 || d2 < nearest) {
        nearest = d2;
        best = k;
      }
    }
    best_score = 0.0;
  }
  const ChartTriangle& t = triangles[best];
  std::array<double, 3> w = barycentric(t.a, t.b, t.c, p);
  double sum = 0.0;
  for (double& x : w) {
    // Clamping and rescaling give weights of a point within the triangle: (0.6, 0.6, -0.2) becomes
    // (0.5, 0.5, 0).
    x = x >= 0 ? x : 0.0;  // NaN too
    sum += x;
  }
  // If all three weights were NaN the sum is 0, and the floor makes the result zeros instead of
  // NaN.
  sum = std::fmax(sum, 1e-300);
  for (double& x : w) x /= sum;
  // Uses the score from before the clamping; the margin accepts points that rounding puts just
  // across an edge.
  return {best, w, best_score >= -1e-9};
}

Vec3 map_to_surface(const AtlasChart& chart, const Point2& p) {
  if (!chart.triangles)
    return vec3::add(chart.origin, vec3::add(vec3::scale(chart.u_axis, p[0]), vec3::scale(chart.v_axis, p[1])));
  // Only the triangle index is taken from locate, since its weights are clamped. The result lies
  // in the facet's plane; the curved surface is not consulted.
  return triangle_point((*chart.triangles)[locate(chart, p).triangle], p);
}

Vec3 triangle_point(const ChartTriangle& t, const Point2& p) {
  // The projection is affine, so weights found in the chart hold for the 3-D corners too: p = t.a
  // gives t.A.
  const std::array<double, 3> w = barycentric(t.a, t.b, t.c, p);
  return vec3::add(vec3::add(vec3::scale(t.A, w[0]), vec3::scale(t.B, w[1])), vec3::scale(t.C, w[2]));
}

std::vector<std::size_t> index_list_from(std::span<const std::size_t> reps, std::size_t k) {
  std::vector<std::size_t> group{k};
  // Skipping k keeps it from being listed twice when it represents itself: reps {0, 0, 2, 0} with
  // k = 0 gives {0, 1, 3}.
  for (std::size_t i = 0; i < reps.size(); ++i)
    if (i != k && reps[i] == k) group.push_back(i);
  return group;
}

}  // namespace tessark::chart
