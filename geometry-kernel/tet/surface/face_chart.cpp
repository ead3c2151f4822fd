/*
 * Computes how long a mesh edge should be at a chart point, and uses it to reject points too close
 * to the boundary. surface_size_at picks a place_in overload by chart kind; that yields the
 * surface point where the size is read and the factor that converts it to chart units.
 * clear_of_boundary halves the result into a search radius, gathers segment ids from the grid and
 * leaves the exact distance test to planar::segment_near. The stereo functions supply the sphere
 * mapping used here and by the chart choice.
 */
#include "geometry-kernel/tet/surface/face_chart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "common/overloaded.hpp"
#include "geometry-kernel/tet/surface/chart_region.hpp"

namespace tessark {

namespace stereo {

// With a and b the coordinates over 2r, the origin gives q = 0 and the direction -e3; p = (2r, 0)
// gives q = 1 and the direction e1; growing q approaches e3, which no finite p reaches exactly.
Vec3 to_surface(const StereoChart& chart, const Point2& p) {
  const double a = p[0] / (2.0 * chart.radius), b = p[1] / (2.0 * chart.radius);
  const double q = a * a + b * b;
  const Vec3 along = vec3::add(vec3::add(vec3::scale(chart.e1, 2.0 * a / (1.0 + q)), vec3::scale(chart.e2, 2.0 * b / (1.0 + q))),
                               vec3::scale(chart.e3, (q - 1.0) / (1.0 + q)));
  return vec3::add(chart.centre, vec3::scale(along, chart.radius));
}

std::optional<Vec3> centroid_direction(std::span<const Vec3> points, std::span<const std::array<std::uint32_t, 3>> mesh,
                                       const Vec3& centre, std::uint32_t t) {
  const auto& tri = mesh[t];
  Vec3 g{0, 0, 0};
  for (std::uint32_t i : tri) g = vec3::add(g, points[i]);
  const Vec3 d = vec3::sub(vec3::div(g, 3.0), centre);
  const double length2 = vec3::dot(d, d);
  const double length = std::sqrt(length2);
  // The negated comparison rejects a NaN length as well as zero, so the division below yields a
  // usable direction.
  if (!(length2 > 0) || !std::isfinite(length)) return std::nullopt;
  return vec3::div(d, length);
}

}  // namespace stereo

namespace chart {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The surface point of p and the factor that turns a surface length there into chart
// units.
struct ChartPlace {
  Vec3 point{};
  double stretch = 1.0;
};

ChartPlace place_in(const AtlasChart& chart, const Point2& p) {
  if (!chart.triangles) return {map_to_surface(chart, p), 1.0};
  // The triangle is used whether or not locate reports p inside, so points off the chart still get
  // a size.
  const ChartTriangle& t = (*chart.triangles)[locate(chart, p).triangle];
  return {triangle_point(t, p), std::fmin(std::fmax(t.slope, 0.25), 1.0)};
}

ChartPlace place_in(const UnrollChart& chart, const Point2& p) {
  double stretch = 1.0;
  if (const auto* m = std::get_if<ChartMap::TorusConformal>(&chart.map.kind)) {
    // The surface angle of p[1], as the map back to the surface recovers it.
    const double z = p[1] / (m->scale * m->e) + m->offset;
    const double v = 2.0 * std::atan2(std::sin(z), m->k * std::cos(z));
    // The factor shrinks away from the torus axis: with scale 1, major 3 and minor 1 it is 1/4 on
    // the outer equator (v = 0) and 1/2 on the inner one.
    stretch = m->scale / (m->major + m->minor * std::cos(v));
  }
  return {unroll::chart_to_surface(chart, p), stretch};
}

ChartPlace place_in(const StereoChart& chart, const Point2& p) {
  return {stereo::to_surface(chart, p), 1.0 + (p[0] * p[0] + p[1] * p[1]) / (4.0 * chart.radius * chart.radius)};
}

// The length of one turn of an unrolled chart at p (infinite when it has none).
double turn_length(const UnrollChart& chart, const Point2& p) {
  // A profile table takes precedence over the map kind. An open profile has no turn, and the
  // infinite length makes the cap in surface_size_at drop out.
  if (chart.arc) {
    QUELLON_ASSERT(!chart.arc->lengths.empty(), "unrolled chart with an empty profile table");
    return chart.arc->closed ? chart.arc->total() : INF;
  }
  return std::visit(quellon::Overloaded{
                        [](const ChartMap::Linear& m) { return unroll::TWO_PI * m.scale; },
                        [&](const ChartMap::Polar& m) {
                          return unroll::TWO_PI * m.scale * std::fmax(std::hypot(p[0], p[1]), chart.apex_ring);
                        },
                        [](const ChartMap::TorusRect& m) { return unroll::TWO_PI * m.v_scale; },
                        [](const ChartMap::TorusConformal& m) { return unroll::TWO_PI * m.scale; },
                    },
                    chart.map.kind);
}

}  // namespace

double surface_size_at(const ChartSizing& sizing, const Point2& p) {
  const FaceChart& chart = *sizing.chart;
  const ChartPlace place = std::visit([&](const auto& c) { return place_in(c, p); }, chart);
  const double stretched = sizing.size(place.point) * place.stretch;
  const auto* unrolled = std::get_if<UnrollChart>(&chart);
  if (!unrolled) return stretched;
  // At least three edges then fit around a turn: a stretched size of 5 with a turn of 6 becomes 2.
  // The floor stops a vanishing turn from driving the size to zero.
  return std::fmin(stretched, std::fmax(turn_length(*unrolled, p) / 3.0, 0.001 * stretched));
}

bool clear_of_boundary(const BoundaryClearance& boundary, const Point2& p) {
  const double radius = surface_size_at(boundary.sizing, p) / 2.0;
  const PointGrid2<std::uint32_t>& grid = *boundary.grid;
  // Must come before the clamping, which reads the bounds of the occupied cells.
  if (grid.empty()) return true;
  // Cells beyond the occupied bounds are empty: clamping keeps a huge radius from
  // walking up to 2^64 cells.
  auto lo = grid.cell_of({p[0] - radius, p[1] - radius});
  auto hi = grid.cell_of({p[0] + radius, p[1] + radius});
  for (int k = 0; k < 2; ++k) {
    // When the search box misses the occupied cells altogether, lo ends above hi, the loops do not
    // run and p counts as clear.
    lo[k] = std::max(lo[k], grid.lowest[k]);
    hi[k] = std::min(hi[k], grid.highest[k]);
  }
  const double radius2 = radius * radius;
  // A segment listed in several cells may be tested repeatedly, which cannot change the answer
  // because the first hit returns.
  for (std::int64_t i = lo[0]; i <= hi[0]; ++i)
    for (std::int64_t j = lo[1]; j <= hi[1]; ++j)
      for (std::uint32_t id : grid.values_in({i, j}))
        if (planar::segment_near(boundary.segments, boundary.points, p, radius2, id)) return false;
  return true;
}

}  // namespace chart
}  // namespace tessark
