// Planar meshing of a face: the unit square and an L-shape with a hole, checked for the
// properties every planar mesh must have (input points first and unchanged, areas that
// add up to the face's area, every boundary segment an edge of exactly one triangle,
// one orientation, the minimum angle where the size allows it), and repeatability.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "geometry-kernel/tests/planar_support.hpp"
#include "geometry-kernel/tests/python_reference.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tet/surface/chart_region.hpp"
#include "geometry-kernel/tet/surface/planar.hpp"
#include "geometry-kernel/tet/surface/planar_stages.hpp"
#include "common/thread_pool.hpp"

#include <tbb/parallel_for.h>

namespace tessark {
namespace {

const FaceChart planar_plane = testing::plane_face_chart();

// A face meshed in the plane chart under a size field; h is the smallest size at the
// input points unless given.
PlanarMesh planar_run(const testing::PlanarFace& face, const SizeField& field, std::optional<double> h = {},
                      double min_angle = 28.0) {
  const ChartSizing sizing{{&field}, &planar_plane};
  const ChartRegion region{!face.loops.empty(), planar::build_loop_bands(face.loops), &planar_plane};
  double smallest = std::numeric_limits<double>::infinity();
  for (const Point2& p : face.points) smallest = std::fmin(smallest, chart::surface_size_at(sizing, p));
  return planar::mesh(face.points, face.segments, sizing, region, h.value_or(smallest), min_angle);
}

// An L-shape with a square hole, and a field graded from its inner corner (0.03 there).
testing::PlanarFace planar_l_face() {
  return testing::planar_face({
      testing::sampled_loop({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 12),
      testing::sampled_loop({{0.3, 0.3}, {0.3, 0.7}, {0.7, 0.7}, {0.7, 0.3}}, 6),
  });
}

SizeField planar_l_field() {
  return testing::graded_size_field({-0.5, -0.5, -0.5}, {2.5, 2.5, 0.5}, {1, 1, 0}, 0.03, 0.25, 7);
}

bool planar_same(const PlanarMesh& a, const PlanarMesh& b) { return a.points == b.points && a.triangles == b.triangles; }

// One stage's context over the plane chart: everything inside unless loops are given.
struct PlanarStage {
  SizeField field;
  std::vector<Point2> input;
  std::vector<Edge2> segments;
  ChartSizing sizing{{&field}, &planar_plane};
  ChartRegion region{false, {}, &planar_plane};
  double cos_min = std::cos(28.0 * 3.141592653589793 / 180.0);

  PlanarStage(double size, std::vector<Point2> points, std::vector<Edge2> segs = {},
              const std::vector<std::vector<Point2>>& loops = {})
      : field(testing::constant_size_field({-10, -10, -1}, {10, 10, 1}, size)), input(std::move(points)),
        segments(std::move(segs)) {
    if (!loops.empty()) region = {true, planar::build_loop_bands(loops), &planar_plane};
  }
  planar::detail::MeshContext context() const { return {input, segments, sizing, region, cos_min}; }
};

double planar_signed_area(const PlanarMesh& m, const Cdt2::Triple& t) {
  const Point2 &a = m.points[t[0]], &b = m.points[t[1]], &c = m.points[t[2]];
  return ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / 2;
}

double planar_min_angle_deg(const PlanarMesh& m, const Cdt2::Triple& t) {
  double smallest = 180.0;
  for (int k = 0; k < 3; ++k) {
    const Point2 &a = m.points[t[k]], &b = m.points[t[(k + 1) % 3]], &c = m.points[t[(k + 2) % 3]];
    const double angle = std::atan2(std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])),
                                    (b[0] - a[0]) * (c[0] - a[0]) + (b[1] - a[1]) * (c[1] - a[1]));
    smallest = std::min(smallest, angle * 180.0 / 3.141592653589793);
  }
  return smallest;
}

// The properties every planar mesh of a face must have; returns the summed area.
double planar_expect_valid(const testing::PlanarFace& face, const PlanarMesh& m) {
  EXPECT_GE(m.points.size(), face.points.size());
  for (std::size_t k = 0; k < face.points.size() && k < m.points.size(); ++k)
    EXPECT_EQ(m.points[k], face.points[k]) << "input point " << k << " moved";
  std::map<std::pair<std::size_t, std::size_t>, int> uses;
  double area = 0.0;
  for (const Cdt2::Triple& t : m.triangles) {
    for (std::size_t x : t) EXPECT_LT(x, m.points.size());
    const double a = planar_signed_area(m, t);
    EXPECT_GT(a, 0.0) << "a triangle is not counter-clockwise";
    area += a;
    for (int k = 0; k < 3; ++k) ++uses[std::minmax(t[k], t[(k + 1) % 3])];
  }
  for (const Edge2& s : face.segments) EXPECT_EQ(uses[s], 1) << "segment " << s.first << "-" << s.second;
  return area;
}

TEST(PlanarMesh, UnitSquareAt0p1) {
  const auto face = testing::planar_face({testing::sampled_loop({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 10)});
  ASSERT_EQ(face.points.size(), 40u);
  const SizeField field = testing::constant_size_field({-1, -1, -1}, {2, 2, 1}, 0.1);
  const PlanarMesh m = planar_run(face, field);
  EXPECT_NEAR(planar_expect_valid(face, m), 1.0, 1e-12);
  double worst = 180.0;
  for (const Cdt2::Triple& t : m.triangles) worst = std::min(worst, planar_min_angle_deg(m, t));
  EXPECT_GE(worst, 28.0) << "the boundary is sampled at the size: every angle can reach the minimum";
}

// An L-shape with a square hole under a field graded from its inner corner: the area
// against shapely's, and no triangle inside the hole.
TEST(PlanarMesh, LShapeWithHoleUnderAGradedField) {
  const testing::PlanarFace face = planar_l_face();
  const SizeField field = planar_l_field();
  const PlanarMesh m = planar_run(face, field);
  const nlohmann::json areas = testing::python_reference("shapely_polygon_areas.py", nlohmann::json{face.loops});
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_NEAR(planar_expect_valid(face, m), areas[0].get<double>(), 1e-12);
  for (const Cdt2::Triple& t : m.triangles) {
    const Point2 g{(m.points[t[0]][0] + m.points[t[1]][0] + m.points[t[2]][0]) / 3,
                   (m.points[t[0]][1] + m.points[t[1]][1] + m.points[t[2]][1]) / 3};
    EXPECT_FALSE(g[0] > 0.3 && g[0] < 0.7 && g[1] > 0.3 && g[1] < 0.7) << "a triangle in the hole";
  }
}

TEST(PlanarMesh, AtMostTwoPointsGiveNoTriangles) {
  const SizeField field = testing::constant_size_field({-1, -1, -1}, {1, 1, 1}, 0.1);
  const ChartSizing sizing{{&field}, &planar_plane};
  const ChartRegion region{false, {}, &planar_plane};
  for (const std::vector<Point2>& points :
       {std::vector<Point2>{}, std::vector<Point2>{{0.5, 0.5}}, std::vector<Point2>{{0, 0}, {1, 0}}}) {
    const std::vector<Edge2> segments = points.size() == 2 ? std::vector<Edge2>{{0, 1}} : std::vector<Edge2>{};
    const PlanarMesh m = planar::mesh(points, segments, sizing, region, 0.1, 28.0);
    EXPECT_EQ(m.points, points);
    EXPECT_TRUE(m.triangles.empty());
  }
}

// The lattice of [0, 4]^2 with h = 1 under a size of 2: every cell of side 1 is a leaf
// and proposes its corner node, except on the lower and left edges, so nodes (1..3,
// 1..3) are candidates, each exactly half the size (1) from its neighbours: all nine
// are seeds. A size a little above 2 keeps only the five that are farther apart.
TEST(PlanarMesh, SeedingCases) {
  const std::vector<Point2> corners{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const auto hole = testing::sampled_loop({{1.5, 1.5}, {2.5, 1.5}, {2.5, 2.5}, {1.5, 2.5}}, 1);
  struct Case {
    const char* what;
    double size, h;
    std::vector<std::vector<Point2>> loops;
    std::size_t seeds;
  } cases[] = {
      {"seeds exactly half the size apart", 2.0, 1.0, {}, 9},
      {"a little closer than half the size", std::nextafter(2.0, 3.0), 1.0, {}, 5},
      {"the hole's node is outside the region", 2.0, 1.0, {corners, hole}, 8},
      {"the root cell is a leaf", 100.0, 1.0, {}, 0},
      {"h zero", 2.0, 0.0, {}, 0},
      {"h negative", 2.0, -1.0, {}, 0},
      {"h infinite", 2.0, inf, {}, 0},
      {"h NaN", 2.0, nan, {}, 0},
  };
  for (const Case& c : cases) {
    const PlanarStage stage(c.size, corners, {}, c.loops);
    const std::vector<Point2> seeds = planar::detail::seed(stage.context(), c.h);
    EXPECT_EQ(seeds.size(), c.seeds) << c.what;
    for (const Point2& p : seeds) {
      EXPECT_GT(p[0], 0.0) << c.what;
      EXPECT_GT(p[1], 0.0) << c.what;
      EXPECT_LT(p[0], 4.0) << c.what;
      EXPECT_LT(p[1], 4.0) << c.what;
    }
  }
}

// Points closer than half their size to a segment go; exactly half stays.
TEST(PlanarMesh, ClearanceFromSegments) {
  const PlanarStage stage(2.0, {{0, 0}, {4, 0}, {0, 3}}, {{0, 1}});
  std::vector<Point2> interior{{2, 1}, {2, 0.999}, {5, 0.5}, {4.5, 0.5}, {-0.6, 0.8}, {-0.6, 0.79}};
  planar::detail::drop_near_segments(stage.context(), interior);
  EXPECT_EQ(interior, (std::vector<Point2>{{2, 1}, {5, 0.5}, {-0.6, 0.8}}));

  const PlanarStage bare(2.0, {{0, 0}, {4, 0}, {0, 3}});
  std::vector<Point2> all{{2, 0.001}, {0, 0}};
  planar::detail::drop_near_segments(bare.context(), all);
  EXPECT_EQ(all.size(), 2u) << "no segments: every point stays";
}

// A segment's diametral circle holds the points strictly inside it.
TEST(PlanarMesh, DiametralCircleCases) {
  const PlanarStage stage(1.0, {{0, 0}, {2, 0}, {5, 5}, {5, 6}}, {{0, 1}, {2, 3}});
  const planar::detail::DiametralCircles circles(stage.context());
  struct Case {
    Point2 p;
    bool encroached;
  } cases[] = {
      {{1, 1}, false},        {{1, 0.999}, true}, {{2, 0}, false},  {{0.001, 0.001}, true},
      {{1.6, -0.8}, false},   {{1.6, -0.79}, true}, {{5.4, 5.5}, true}, {{3, 3}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(circles.encroached(c.p), c.encroached) << c.p[0] << " " << c.p[1];
}

// The quality tests at their bounds: a largest corner cosine equal to cos_min passes, a
// circumradius of exactly 0.8 s passes (0.8^2 is 0.6400000000000001); a triangle that
// passed is not evaluated again, whatever its corners' numbering.
TEST(PlanarMesh, QualityBoundsAndAcceptedTriangles) {
  const double right_cos = 1.0 / std::sqrt(2.0);
  struct Case {
    const char* what;
    std::vector<Point2> corners;
    double size, cos_min;
    bool proposed;
  } cases[] = {
      {"cosine equal to cos_min", {{0, 0}, {1, 0}, {0, 1}}, 10.0, right_cos, false},
      {"cosine just above cos_min", {{0, 0}, {1, 0}, {0, 1}}, 10.0, std::nextafter(right_cos, 0.0), true},
      {"circumradius 0.8 s", {{-0.8, 0}, {0.8, 0}, {0, 0.8}}, 1.0, 0.9, false},
      {"circumradius above 0.8 s", {{-0.8, 0}, {0.8, 0}, {0, 0.8}}, std::nextafter(1.0, 0.0), 0.9, true},
  };
  for (const Case& c : cases) {
    PlanarStage stage(c.size, c.corners);
    stage.cos_min = c.cos_min;
    const planar::detail::DiametralCircles circles(stage.context());
    absl::flat_hash_set<planar::detail::TriangleKey> accepted;
    const auto out = planar::detail::propose(stage.context(), Cdt2::delaunay(stage.input), circles, accepted);
    EXPECT_EQ(out.size(), c.proposed ? 1u : 0u) << c.what;
    EXPECT_EQ(accepted.size(), c.proposed ? 0u : 1u) << c.what;
  }

  PlanarStage coarse(1.0, {{-0.8, 0}, {0.8, 0}, {0, 0.8}});
  PlanarStage fine(0.5, {{0, 0.8}, {0.8, 0}, {-0.8, 0}});
  absl::flat_hash_set<planar::detail::TriangleKey> accepted;
  const planar::detail::DiametralCircles none(coarse.context());
  EXPECT_TRUE(planar::detail::propose(coarse.context(), Cdt2::delaunay(coarse.input), none, accepted).empty());
  EXPECT_TRUE(planar::detail::propose(fine.context(), Cdt2::delaunay(fine.input), none, accepted).empty())
      << "an accepted triangle, renumbered, is not evaluated again";
  accepted.clear();
  const auto again = planar::detail::propose(fine.context(), Cdt2::delaunay(fine.input), none, accepted);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].point, (Point2{0, 0}));
  EXPECT_EQ(again[0].size, 0.5);
}

// Candidates in order: kept unless a point lies strictly closer than half their size
// within 6 cells of half the smallest candidate size (here 0.5); a NaN size blocks
// nothing.
TEST(PlanarMesh, CandidateSpacing) {
  const PlanarStage stage(1.0, {{0, 0}});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<planar::detail::Candidate> candidates{
      {{0.5, 0}, 1.0},    // exactly half its size from the input point: kept
      {{0, 0.49}, 1.0},   // too close to the input point
      {{1.0, 0}, 1.0},    // exactly half its size from the first kept candidate
      {{1.2, 0}, 1.0},    // too close to the one before
      {{1.1, 0.1}, nan},  // no radius
      {{10, 0}, 100.0},   // the nearest point lies beyond the 6-cell window
      {{4, 0}, 100.0},    // a point within the window and the radius
  };
  std::vector<Point2> interior;
  planar::detail::add_spaced(stage.context(), candidates, interior);
  EXPECT_EQ(interior, (std::vector<Point2>{{0.5, 0}, {1.0, 0}, {1.1, 0.1}, {10, 0}}));
}

// A needle on a segment proposes a circumcentre inside the segment's diametral circle:
// withheld in every pass, so the mesh is the input triangle. Without the segment the
// circumcentre goes in.
TEST(PlanarMesh, NeedleAtASegmentStaysWithheld) {
  // Size 1: the circumradius (0.64) passes, the 6.3 degree angle does not, and the
  // circumcentre (0.5, -0.4) keeps half the size from the corners.
  const SizeField field = testing::constant_size_field({-10, -10, -1}, {10, 10, 1}, 1.0);
  const ChartSizing sizing{{&field}, &planar_plane};
  const ChartRegion everywhere{false, {}, &planar_plane};
  const std::vector<Point2> needle{{0, 0}, {1, 0}, {0.9, 0.1}};
  const PlanarMesh withheld = planar::mesh(needle, {{0, 1}}, sizing, everywhere, 1.0, 28.0);
  EXPECT_EQ(withheld.points, needle);
  EXPECT_EQ(withheld.triangles.size(), 1u);
  const PlanarMesh free = planar::mesh(needle, {}, sizing, everywhere, 1.0, 28.0);
  ASSERT_GT(free.points.size(), 3u);
  EXPECT_NEAR(free.points[3][0], 0.5, 1e-12) << "the needle's circumcentre comes first";
  EXPECT_NEAR(free.points[3][1], -0.4, 1e-12);
}

// A bad triangle whose circumcentre overflows proposes nothing: the point would stop
// the next triangulation.
TEST(PlanarMesh, OverflowingCircumcentreIsNotProposed) {
  const SizeField field = testing::constant_size_field({-10, -10, -1}, {10, 10, 1}, 1e300);
  const ChartSizing sizing{{&field}, &planar_plane};
  const ChartRegion everywhere{false, {}, &planar_plane};
  const std::vector<Point2> huge{{0, 0}, {1e154, 0}, {0.5e154, 1e152}};
  const PlanarMesh m = planar::mesh(huge, {}, sizing, everywhere, 1e300, 28.0);
  EXPECT_EQ(m.points, huge);
  EXPECT_EQ(m.triangles.size(), 1u);
}

// No seeding (h zero, negative, infinite, NaN, or a root cell that is a leaf): the
// same mesh each time, from refinement alone, still a valid mesh of the square.
TEST(PlanarMesh, WithoutSeedingRefinementAloneMeshes) {
  const auto face = testing::planar_face({testing::sampled_loop({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 10)});
  const SizeField field = testing::constant_size_field({-1, -1, -1}, {2, 2, 1}, 0.1);
  const PlanarMesh reference = planar_run(face, field, std::numeric_limits<double>::quiet_NaN());
  EXPECT_NEAR(planar_expect_valid(face, reference), 1.0, 1e-12);
  EXPECT_GT(reference.points.size(), face.points.size());
  for (double h : {0.0, -1.0, std::numeric_limits<double>::infinity(), 100.0})
    EXPECT_TRUE(planar_same(planar_run(face, field, h), reference)) << "h " << h;
  EXPECT_FALSE(planar_same(planar_run(face, field), reference)) << "seeding changes the mesh";
}

// The same input gives the same mesh, run after run and from parallel tasks.
TEST(PlanarMesh, RepeatedRunsAreIdentical) {
  const testing::PlanarFace face = planar_l_face();
  const SizeField field = planar_l_field();
  const PlanarMesh first = planar_run(face, field);
  EXPECT_TRUE(planar_same(planar_run(face, field), first));
  std::vector<PlanarMesh> parallel(8);
  quellon::pool::run_with_threads(4, [&] {
    tbb::parallel_for(std::size_t{0}, parallel.size(), [&](std::size_t i) { parallel[i] = planar_run(face, field); });
  });
  for (const PlanarMesh& m : parallel) EXPECT_TRUE(planar_same(m, first));
}

}  // namespace
}  // namespace tessark
