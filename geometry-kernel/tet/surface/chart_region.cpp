/*
 * Sorts the edges of a face's loops into bands of one chart axis and answers point-in-region
 * queries from a single band. The bands that build_loop_bands returns reach inside_chart inside a
 * ChartRegion. Both sides must use the same floor((v - v_low) / band_height) rule and the same
 * transposed flag, or a query reads the wrong edges. segment_near shares no state with them and
 * works straight from the segment and point lists.
 */
#include "geometry-kernel/tet/surface/chart_region.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <variant>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace tessark::planar {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Loops this many times wider than tall are banded across their width.
constexpr double kTransposeAspect = 16.0;

// The band of v, clamped to [0, count): a NaN offset gives band 0.
std::size_t clamped_band(double v, const LoopBands& index) {
  const auto b = quellon::saturating_cast<std::int64_t>(std::floor((v - index.v_low) / index.band_height));
  const auto last = static_cast<std::int64_t>(index.band_count()) - 1;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(b, 0, last));
}

// Calls f(edge) for every edge of the loops that take part, loop by loop, the closing
// edge last.
template <class F>
void for_each_loop_edge(std::span<const std::vector<Point2>> loops, F f) {
  for (const std::vector<Point2>& loop : loops) {
    if (loop.size() < 3) continue;
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const Point2& a = loop[i];
      const Point2& b = loop[i + 1 == loop.size() ? 0 : i + 1];
      f(LoopBands::Edge{a[0], a[1], b[0], b[1]});
    }
  }
}

}  // namespace

LoopBands build_loop_bands(std::span<const std::vector<Point2>> loops) {
  std::size_t n = 0;
  double perimeter = 0.0, v_min = INF, v_max = -INF, u_min = INF, u_max = -INF;
  for_each_loop_edge(loops, [&](const LoopBands::Edge& e) {
    ++n;
    perimeter += std::hypot(e[2] - e[0], e[3] - e[1]);
    // Start points are enough for the bounds, since in a closed loop each point starts exactly one
    // edge; for the same reason n is also the number of points.
    v_min = std::fmin(v_min, e[1]);
    v_max = std::fmax(v_max, e[1]);
    u_min = std::fmin(u_min, e[0]);
    u_max = std::fmax(u_max, e[0]);
  });
  // Written as a negation so that bounds left at their infinities, as when all v are NaN, also end
  // here.
  if (n == 0 || !(v_max > v_min) || !std::isfinite(v_max - v_min)) return {};
  // A strip 100 wide and 2 tall passes, as 100 > 32. The inner call then sees 2 against 16 * 100
  // and does not swap again, so the recursion stops after one level. Swapping the axes reverses a
  // loop's direction, which an even-odd count does not notice.
  if (u_max - u_min > kTransposeAspect * (v_max - v_min)) {
    std::vector<std::vector<Point2>> swapped;
    swapped.reserve(loops.size());
    for (const std::vector<Point2>& loop : loops) {
      std::vector<Point2>& out = swapped.emplace_back();
      out.reserve(loop.size());
      for (const Point2& p : loop) out.push_back({p[1], p[0]});
    }
    LoopBands index = build_loop_bands(swapped);
    index.transposed = true;
    return index;
  }
  const double extent = v_max - v_min;

  LoopBands index;
  index.v_low = v_min;
  index.band_height = std::fmax(std::fmax(perimeter / static_cast<double>(n), extent / 4096.0), 1e-12);
  // At most 4097 + 1: the height is at least a 4096th of the extent.
  const std::size_t count = quellon::checked_cast<std::size_t>(std::ceil(extent / index.band_height)).value_or(0) + 1;
  // The band added after the ceil holds the topmost points: extent 10 and height 2.5 give 4 + 1
  // bands, and v_max falls in floor(10 / 2.5) = 4, the fifth. The array has one more entry, the
  // end of the last band.
  index.band_start.assign(count + 1, 0);

  // Two passes: count each band's edges, then place them in loop order.
  auto span_of = [&](const LoopBands::Edge& e) {
    return std::pair{clamped_band(std::fmin(e[1], e[3]), index), clamped_band(std::fmax(e[1], e[3]), index)};
  };
  for_each_loop_edge(loops, [&](const LoopBands::Edge& e) {
    const auto [first, last] = span_of(e);
    // Counting one slot up lets the running sum below turn counts into starts: counts 2, 0, 3 are
    // held as 0, 2, 0, 3 and become 0, 2, 2, 5.
    for (std::size_t b = first; b <= last; ++b) ++index.band_start[b + 1];
  });
  for (std::size_t b = 0; b < count; ++b) index.band_start[b + 1] += index.band_start[b];
  index.edges.resize(index.band_start[count]);
  // Write cursors, one per band, kept apart because band_start must survive unchanged. Both passes
  // need the same span_of, or a band would overrun its slots.
  std::vector<std::size_t> fill(index.band_start.begin(), index.band_start.end() - 1);
  for_each_loop_edge(loops, [&](const LoopBands::Edge& e) {
    const auto [first, last] = span_of(e);
    for (std::size_t b = first; b <= last; ++b) index.edges[fill[b]++] = e;
  });
  return index;
}

bool inside_chart(const ChartRegion& region, const Point2& p) {
  if (region.use_bands) {
    const LoopBands& index = region.bands;
    if (index.band_count() == 0) return false;
    // A non-finite v has no band.
    const std::optional<std::int64_t> b = quellon::checked_cast<std::int64_t>(
        std::floor(((index.transposed ? p[0] : p[1]) - index.v_low) / index.band_height));
    if (!b || *b < 0 || static_cast<std::uint64_t>(*b) >= index.band_count()) return false;
    const double u = index.transposed ? p[1] : p[0], v = index.transposed ? p[0] : p[1];
    bool inside = false;
    // The half-open comparison counts a corner lying exactly at v for one of two edges that pass
    // through it, and makes the divisor nonzero. In the square from (0,0) to (4,2), point (1,1)
    // has the side u = 4 to its right and u = 0 to its left: one toggle, inside.
    for (const LoopBands::Edge& e : index.band(static_cast<std::size_t>(*b)))
      if ((e[1] > v) != (e[3] > v) && u < e[0] + (v - e[1]) * (e[2] - e[0]) / (e[3] - e[1])) inside = !inside;
    return inside;
  }
  QUELLON_ASSERT(region.chart != nullptr, "a region without bands has a chart");
  const auto* atlas = std::get_if<AtlasChart>(region.chart);
  if (atlas && atlas->triangles) return chart::locate(*atlas, p).inside;
  return true;
}

bool segment_near(std::span<const Edge2> segments, std::span<const Point2> points, const Point2& p, double r2,
                  std::size_t k) {
  QUELLON_ASSERT(k < segments.size(), "segment index out of range");
  const Edge2& s = segments[k];
  QUELLON_ASSERT(s.first < points.size() && s.second < points.size(), "segment end out of range");
  const Point2& a = points[s.first];
  const Point2& b = points[s.second];
  const double du = b[0] - a[0], dv = b[1] - a[1];
  const double pu = p[0] - a[0], pv = p[1] - a[1];
  // The projection is left unscaled by the squared length, so a zero-length segment gives t = 0
  // and takes the first branch before any division. For a = (0,0), b = (4,0), p = (3,1): t = 12,
  // l2 = 16, the foot is (3,0) and the squared distance 1.
  const double t = pu * du + pv * dv;
  const double l2 = du * du + dv * dv;
  double eu = pu, ev = pv;
  if (t <= 0) {
    // nearest a
  } else if (l2 <= t) {
    eu = p[0] - b[0];
    ev = p[1] - b[1];
  } else {
    eu = p[0] - (a[0] + du * t / l2);
    ev = p[1] - (a[1] + dv * t / l2);
  }
  return eu * eu + ev * ev < r2;
}

}  // namespace tessark::planar
