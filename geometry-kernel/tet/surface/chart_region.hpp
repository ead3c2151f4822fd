#pragma once
// The region of a face in its chart: the face's boundary loops sorted into horizontal
// bands, so that an even-odd test of a chart point reads only the loop edges of its own
// band; the test itself (bands, or the chart's own extent when the face has no loops);
// and the distance test of one constraint segment that the boundary clearance uses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/surface/face_chart.hpp"

namespace tessark {

// The loop edges of a face in bands of the chart's v axis: band b covers
// [v_low + b band_height, v_low + (b + 1) band_height) and lists, in loop order, every
// edge (u_start, v_start, u_end, v_end) whose v range meets it. Stored flat: band b's
// edges are edges[band_start[b] .. band_start[b + 1]). An empty index has no bands.
// Loops far wider than tall are indexed with u and v swapped (`transposed`): bands of
// the short axis would each hold almost every edge of a thin strip.
struct LoopBands {
  using Edge = std::array<double, 4>;

  std::vector<Edge> edges;
  std::vector<std::size_t> band_start;
  double v_low = 0.0;
  double band_height = 1.0;
  bool transposed = false;

  std::size_t band_count() const { return band_start.empty() ? 0 : band_start.size() - 1; }
  std::span<const Edge> band(std::size_t b) const {
    return std::span<const Edge>(edges).subspan(band_start[b], band_start[b + 1] - band_start[b]);
  }
};

// Where a face lies in its chart: inside its loops when it has any (`use_bands`), else
// wherever the chart is defined (an atlas chart's triangles; everywhere for the others).
struct ChartRegion {
  bool use_bands = false;
  LoopBands bands;
  // Read when use_bands is false; never null then.
  const FaceChart* chart = nullptr;
};

namespace planar {

// The band index of closed loops (the last point joins back to the first). Loops of
// fewer than three points take no part. With no point, or no extent in v, the index is
// empty. Loops more than 16 times wider in u than tall in v are indexed transposed (u
// and v swapped in what follows and in the test). The band height is max(perimeter /
// points, v extent / 4096, 1e-12), so a face has at most 4098 bands and a band holds the
// edges of about one edge length of v. A non-finite v extent (a loop point at infinity)
// also gives the empty index.
LoopBands build_loop_bands(std::span<const std::vector<Point2>> loops);

// Whether chart point p lies in the face's region: with bands, the even-odd count of
// the edges of p's band that a ray from p toward +u crosses (a horizontal edge never
// counts; a band's lower boundary belongs to it); a point outside every band, or with
// a non-finite v, is outside. Without bands, an atlas chart with triangles holds p when
// chart::locate finds it; plane, unrolled and sphere charts hold every point.
bool inside_chart(const ChartRegion& region, const Point2& p);

// Whether segment k (indices into `points`) passes strictly within sqrt(r2) of p; a
// point beyond an end of the segment measures to that end.
bool segment_near(std::span<const Edge2> segments, std::span<const Point2> points, const Point2& p, double r2,
                  std::size_t k);

}  // namespace planar
}  // namespace tessark
