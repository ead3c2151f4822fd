// The region of a face in its chart: the band index of its loops against an even-odd
// count over every loop edge (no bands), the half-open band and edge conventions, non-
// finite points, the region of charts without loops, and the segment distance test
// against the distance measured along a fine sampling of the segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "geometry-kernel/tests/planar_support.hpp"
#include "geometry-kernel/tet/surface/chart.hpp"
#include "geometry-kernel/tet/surface/chart_region.hpp"

namespace tessark {
namespace {

constexpr double REGION_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr double REGION_INF = std::numeric_limits<double>::infinity();

ChartRegion banded_region(const std::vector<std::vector<Point2>>& loops) {
  return ChartRegion{true, planar::build_loop_bands(loops), nullptr};
}

// The even-odd rule over every edge of every loop of three or more points.
bool inside_by_all_edges(const std::vector<std::vector<Point2>>& loops, const Point2& p) {
  bool inside = false;
  for (const auto& loop : loops) {
    if (loop.size() < 3) continue;
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const Point2& a = loop[i];
      const Point2& b = loop[(i + 1) % loop.size()];
      if ((a[1] > p[1]) != (b[1] > p[1]) && p[0] < a[0] + (p[1] - a[1]) * (b[0] - a[0]) / (b[1] - a[1]))
        inside = !inside;
    }
  }
  return inside;
}

TEST(ChartRegion, BandIndexCases) {
  struct Case {
    const char* what;
    std::vector<std::vector<Point2>> loops;
    std::size_t bands;
    double v_low, band_height;
  } cases[] = {
      {"no loop", {}, 0, 0.0, 1.0},
      {"loops under three points", {{{0, 0}, {1, 1}}, {{2, 2}}, {}}, 0, 0.0, 1.0},
      {"flat loop: no extent in v", {{{0, 1}, {1, 1}, {2, 1}}}, 0, 0.0, 1.0},
      // Perimeter 16 over 4 points: bands of 4 from v = -1, ceil(4 / 4) + 1 of them.
      {"square", {{{0, -1}, {4, -1}, {4, 3}, {0, 3}}}, 2, -1.0, 4.0},
      // 10^4 points on a thin loop of height 1: the v extent over 4096 sets the height.
      {"finely sampled loop", {testing::sampled_loop({{0, 0}, {1e-6, 0}, {1e-6, 1}, {0, 1}}, 2500)}, 4097, 0.0,
       1.0 / 4096},
      {"a tiny loop: the 1e-12 floor", {{{0, 0}, {1e-14, 0}, {0, 1e-14}}}, 2, 0.0, 1e-12},
      {"a short loop is skipped", {{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{100, 100}, {200, 200}}}, 2, 0.0, 4.0},
      {"a point at infinity", {{{0, 0}, {1, 0}, {1, REGION_INF}}}, 0, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    const LoopBands index = planar::build_loop_bands(c.loops);
    EXPECT_EQ(index.band_count(), c.bands) << c.what;
    EXPECT_EQ(index.v_low, c.v_low) << c.what;
    EXPECT_EQ(index.band_height, c.band_height) << c.what;
    if (c.bands == 0) {
      EXPECT_TRUE(index.edges.empty()) << c.what;
      for (const Point2& p : {Point2{0.5, 0.5}, Point2{0, 0}, Point2{150, 150}})
        EXPECT_FALSE(planar::inside_chart({true, index, nullptr}, p)) << c.what;
    }
  }
}

// The band test answers as the count over all edges, on loops with many bands (a star
// with a hole and a second island) and at points on band boundaries and loop vertices.
TEST(ChartRegion, BandsAnswerAsAllEdges) {
  std::mt19937_64 rng(101);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Point2> star, hole, island;
  for (int k = 0; k < 600; ++k) {
    const double a = 6.283185307179586 * k / 600, r = 1.0 + 0.2 * std::sin(7 * a) + 0.02 * unit(rng);
    star.push_back({r * std::cos(a), r * std::sin(a)});
  }
  hole = testing::sampled_loop({{-0.2, -0.2}, {0.2, -0.2}, {0.2, 0.2}, {-0.2, 0.2}}, 5);
  island = {{2, 0.5}, {3, 0.5}, {2.5, 1.5}};
  const std::vector<std::vector<Point2>> loops{star, hole, island, {{9, 9}, {9, 10}}};
  const ChartRegion region = banded_region(loops);
  ASSERT_GT(region.bands.band_count(), 50u);
  std::vector<Point2> probes;
  for (int k = 0; k < 20000; ++k) probes.push_back({-1.2 + 4.5 * unit(rng), -1.2 + 3.0 * unit(rng)});
  for (std::size_t b = 0; b <= region.bands.band_count(); ++b) {
    const double v = region.bands.v_low + static_cast<double>(b) * region.bands.band_height;
    for (double u : {-0.9, -0.3, 0.0, 0.1, 0.7, 2.4}) probes.push_back({u, v});
  }
  for (const auto& loop : loops)
    for (const Point2& p : loop) {
      probes.push_back(p);
      probes.push_back({p[0] - 1e-9, p[1]});
      probes.push_back({p[0] + 1e-9, p[1]});
    }
  for (const Point2& p : probes)
    EXPECT_EQ(planar::inside_chart(region, p), inside_by_all_edges(loops, p)) << p[0] << " " << p[1];
}

// A strip far wider than tall, its long sides slightly slanted (a sliver's side face):
// banded along its width, each band holds a few edges rather than all of them, and the
// test still answers as the count over all edges.
TEST(ChartRegion, WideStripsAreBandedAcross) {
  // Long sides of 5000 edges, short ends of 10.
  std::vector<Point2> strip;
  const Point2 corners[4] = {{0, 0}, {6000, 3}, {6000, 13}, {0, 10}};
  for (int c = 0; c < 4; ++c) {
    const Point2 &a = corners[c], &b = corners[(c + 1) % 4];
    const int steps = c % 2 == 0 ? 5000 : 10;
    for (int k = 0; k < steps; ++k) {
      const double t = static_cast<double>(k) / steps;
      strip.push_back({a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])});
    }
  }
  const std::vector<std::vector<Point2>> loops{strip};
  const ChartRegion region = banded_region(loops);
  ASSERT_TRUE(region.bands.transposed);
  ASSERT_GT(region.bands.band_count(), 1000u);
  std::size_t widest = 0;
  for (std::size_t b = 0; b < region.bands.band_count(); ++b) widest = std::max(widest, region.bands.band(b).size());
  EXPECT_LE(widest, 16u);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-10.0, 6010.0), v(-1.0, 14.0);
  for (int k = 0; k < 20000; ++k) {
    const Point2 p{u(rng), v(rng)};
    EXPECT_EQ(planar::inside_chart(region, p), inside_by_all_edges(loops, p)) << p[0] << " " << p[1];
  }
  // A square is banded along v as before.
  EXPECT_FALSE(banded_region({{{0, 0}, {4, 0}, {4, 4}, {0, 4}}}).bands.transposed);
}

// A point on a horizontal edge, at a band's lower boundary, or not finite.
TEST(ChartRegion, EdgeAndBandConventions) {
  // An L: [0, 4] x [0, 4] with [0, 3] x [4, 8] on top. Perimeter 24 over 6 points gives
  // bands of height 4 from v = 0: [0, 4), [4, 8), [8, 12). The edge (3, 4)-(3, 8)
  // starts at v = 4 exactly, so only band 1 and up hold it.
  const ChartRegion l_shape = banded_region({{{0, 0}, {4, 0}, {4, 4}, {3, 4}, {3, 8}, {0, 8}}});
  ASSERT_EQ(l_shape.bands.band_count(), 3u);
  ASSERT_EQ(l_shape.bands.band_height, 4.0);
  struct Case {
    const char* what;
    Point2 p;
    bool inside;
  } cases[] = {
      {"on the bottom edge: the lower boundary is in", {2, 0}, true},
      {"left of the bottom edge on its line", {-1, 0}, false},
      {"on the step's horizontal edge", {3.5, 4}, false},
      {"at a band's lower boundary: read in band 1", {1, 4}, true},
      {"just below it, in band 0", {1, std::nextafter(4.0, 0.0)}, true},
      {"on the top edge: the upper boundary is out", {1, 8}, false},
      {"inside the upper arm", {2.9, 7.9}, true},
      {"right of the upper arm", {3.1, 6}, false},
      {"below every band", {1, -1e-300}, false},
      {"above every band", {1, 12}, false},
      {"NaN v", {1, REGION_NAN}, false},
      {"infinite v", {1, REGION_INF}, false},
      {"minus infinite v", {1, -REGION_INF}, false},
      {"v beyond the integer range of bands", {1, 1e300}, false},
      {"NaN u", {REGION_NAN, 2}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(planar::inside_chart(l_shape, c.p), c.inside) << c.what;
}

// Without loops the chart decides: an atlas chart holds the points that locate finds
// in its triangles; plane, unrolled and sphere charts hold every point.
TEST(ChartRegion, ChartsWithoutLoops) {
  const std::vector<Triangle3> facets{{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}}, {Vec3{1, 0, 0}, Vec3{1, 1, 0}, Vec3{0, 1, 0}},
                                      {Vec3{2, 0, 0}, Vec3{3, 0, 0}, Vec3{2, 1, 0}}};
  const FaceChart atlas = *chart::project_piece(nullptr, facets, {0, 0, 1});
  const auto& a = std::get<AtlasChart>(atlas);
  auto chart_point = [&](double x, double y) { return a.chart_point({x, y, 0}); };
  const FaceChart plane = testing::plane_face_chart();
  const FaceChart sphere = StereoChart{};
  const FaceChart unrolled = UnrollChart{};
  struct Case {
    const char* what;
    const FaceChart* chart;
    Point2 p;
    bool inside;
  } cases[] = {
      {"atlas: in a triangle", &atlas, chart_point(0.3, 0.3), true},
      {"atlas: on a shared edge", &atlas, chart_point(0.5, 0.5), true},
      {"atlas: in the gap between triangles", &atlas, chart_point(1.5, 0.2), false},
      {"atlas: beside the last triangle", &atlas, chart_point(2.8, 0.8), false},
      {"plane: far away", &plane, {1e9, -1e9}, true},
      {"sphere: far away", &sphere, {1e9, -1e9}, true},
      {"unrolled: far away", &unrolled, {-5, 5}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(planar::inside_chart({false, {}, c.chart}, c.p), c.inside) << c.what;
}

// Strictly within sqrt(r2), measured to the nearest point of the segment (an end when
// p lies beyond it), against a fine sampling of the segment.
TEST(ChartRegion, SegmentNear) {
  const std::vector<Point2> points{{0, 0}, {2, 0}, {1, 1}, {1, 1}, {-1, 3}};
  const std::vector<Edge2> segments{{0, 1}, {2, 3}, {4, 1}};
  struct Case {
    const char* what;
    std::size_t k;
    Point2 p;
    double r2;
    bool near;
  } cases[] = {
      {"above the middle", 0, {1, 0.5}, 0.25 + 1e-15, true},
      {"above the middle, exactly at r", 0, {1, 0.5}, 0.25, false},
      {"beyond the second end: measured to it", 0, {3, 1}, 2.0, false},
      {"beyond the second end, just within", 0, {3, 1}, std::nextafter(2.0, 3.0), true},
      {"behind the first end", 0, {-1, 0}, 1.0, false},
      {"behind the first end, within", 0, {-1, 0}, 1.0000001, true},
      {"on the segment, r2 zero", 0, {0.5, 0}, 0.0, false},
      {"a zero-length segment is its point", 1, {1, 2}, 1.0000001, true},
      {"a zero-length segment, exactly at r", 1, {1, 2}, 1.0, false},
      {"NaN radius never holds", 0, {1, 0}, REGION_NAN, false},
  };
  for (const Case& c : cases) EXPECT_EQ(planar::segment_near(segments, points, c.p, c.r2, c.k), c.near) << c.what;

  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> coord(-2.0, 4.0);
  for (int trial = 0; trial < 2000; ++trial) {
    const Point2 p{coord(rng), coord(rng)};
    const Point2 &a = points[4], &b = points[1];
    double best = REGION_INF;
    for (int i = 0; i <= 20000; ++i) {
      const double t = i / 20000.0;
      const double du = a[0] + t * (b[0] - a[0]) - p[0], dv = a[1] + t * (b[1] - a[1]) - p[1];
      best = std::fmin(best, du * du + dv * dv);
    }
    // Away from the threshold by more than the sampling's error.
    for (double r2 : {best * 0.999 - 1e-6, best * 1.001 + 1e-6})
      EXPECT_EQ(planar::segment_near(segments, points, p, r2, 2), r2 > best) << p[0] << " " << p[1];
  }
}

}  // namespace
}  // namespace tessark
