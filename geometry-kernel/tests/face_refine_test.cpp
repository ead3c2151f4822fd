// The steps of face refinement: extra points, the minimum angle, crossing B-rep chords,
// the maps between chart and surface, plane snapping, orientation and the Delaunay
// flips. The flips are checked with the exact in-circle test on every interior edge
// (a locally Delaunay mesh is Delaunay), and the plane route in 3-D against the chart
// route in 2-D.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/tests/size_field_support.hpp"
#include "geometry-kernel/tet/surface/face_refine.hpp"
#include "geometry-kernel/tet/surface/stereo.hpp"
#include "geometry-kernel/tet/surface/unroll_chart.hpp"

namespace tessark {
namespace {

using Tri64 = std::array<std::uint64_t, 3>;

double refine_gap(const Vec3& a, const Vec3& b) { return vec3::norm(vec3::sub(a, b)); }

const SizeField& refine_unit_field() {
  static const SizeField field = testing::constant_size_field({-100, -100, -100}, {100, 100, 100}, 1.0);
  return field;
}

FaceChart xy_plane_chart(double z = 0.0) {
  AtlasChart c;
  c.origin = {0, 0, z};
  return c;
}

TEST(RefineExtraPoints, TooCloseOrOutsideAreDroppedTheRestBecomeOwnPoints) {
  FaceInput input;
  input.points3 = {{9, 9, 9}};
  surface::vertex_for_key(input, {0, 4}, {0, 0});
  surface::vertex_for_key(input, {0, 5}, {1, 0});
  const atlas::FaceSize size{&refine_unit_field(), std::numeric_limits<double>::infinity()};
  const ChartInsideTest inside = [](const Point2& p) { return p[1] > -0.5; };
  const std::vector<Vec3> extra{
      {0.1, 0, 0},           // exactly 0.1 h from vertex 0: dropped
      {1, 0.1000000001, 0},  // just beyond vertex 1: taken
      {1.05, 0.15, 0},       // within 0.1 h of the one taken before
      {0.5, -0.8, 0},        // outside
      {0.3, 0.6, 0},         // taken
  };
  refine::add_extra_points(input, xy_plane_chart(), extra, size, inside);
  ASSERT_EQ(input.uv.size(), 4u);
  EXPECT_EQ(input.points3, (std::vector<Vec3>{{9, 9, 9}, extra[1], extra[4]}));
  EXPECT_EQ(input.keys[2], (LocalKey{1, 1}));
  EXPECT_EQ(input.keys[3], (LocalKey{1, 2}));
  EXPECT_EQ(input.uv[3], (Point2{0.3, 0.6}));
  EXPECT_TRUE(input.segments.empty());

  // No extra points: nothing changes.
  FaceInput same = input;
  refine::add_extra_points(same, xy_plane_chart(), {}, size, inside);
  EXPECT_EQ(same.uv, input.uv);
  EXPECT_EQ(same.points3, input.points3);
}

TEST(RefineMinAngle, SettingAboveZeroElse28) {
  for (const auto& [setting, expected] :
       {std::pair{0.0, 28.0}, {-3.0, 28.0}, {std::nan(""), 28.0}, {30.0, 30.0}, {12.5, 12.5}}) {
    MeshSizing sizing;
    sizing.surface_min_angle = setting;
    EXPECT_EQ(refine::min_angle_degrees(sizing), expected) << setting;
  }
}

TEST(RefineCrossingChords, OnlyChordsOfBrepEdgesAreAskedFor) {
  // Chords 0-2 and 1-3 cross in the middle of the unit square; 0-1 and 2-3 cross
  // nothing.
  struct Case {
    std::string name;
    std::array<LocalKey, 4> keys;
    std::vector<SampleRequest> expected;
  };
  SegmentMap segments;
  segments[{10, 12}] = {3, 0.25};
  segments[{11, 13}] = {1, 0.75};
  segments[{10, 11}] = {5, 0.5};
  const std::vector<Case> cases{
      {"both edge chords", {{{0, 12}, {0, 11}, {0, 10}, {0, 13}}}, {{3, 0.25}, {1, 0.75}}},
      {"one end an own point", {{{0, 12}, {0, 11}, {0, 10}, {1, 13}}}, {{3, 0.25}}},
      {"no edge chord", {{{0, 20}, {0, 21}, {0, 22}, {0, 23}}}, {}},
  };
  for (const Case& k : cases) {
    FaceInput input;
    const std::array<Point2, 4> uv{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
    for (int i = 0; i < 4; ++i) surface::vertex_for_key(input, k.keys[i], uv[i]);
    input.segments.insert({1, 3});
    input.segments.insert({0, 2});
    input.segments.insert({2, 3});
    input.segments.insert({0, 1});
    const std::vector<Edge2> chords = refine::sorted_chords(input);
    EXPECT_EQ(chords, (std::vector<Edge2>{{0, 1}, {0, 2}, {1, 3}, {2, 3}}));
    const auto got = refine::crossing_edge_chords(input, chords, segments);
    ASSERT_EQ(got.size(), k.expected.size()) << k.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].edge, k.expected[i].edge) << k.name;
      EXPECT_EQ(got[i].parameter, k.expected[i].parameter) << k.name;
    }
  }
}

TEST(RefineChartMaps, LiftedChartPointsLieOnTheSurface) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // A tilted plane: the affine chart inverts exactly up to round-off.
  {
    AtlasChart plane;
    plane.origin = {1, 2, 3};
    plane.u_axis = {0.6, 0.8, 0};
    plane.v_axis = {0, 0, 1};
    for (int i = 0; i < 200; ++i) {
      const Vec3 p = vec3::add(plane.origin, vec3::add(vec3::scale(plane.u_axis, 5 * unit(rng)), vec3::scale(plane.v_axis, 5 * unit(rng))));
      ASSERT_LT(refine_gap(refine::lift(plane, refine::chart_point(plane, p)), p), 1e-14 * 10);
    }
  }
  // A sphere chart: to_chart and the inverse map.
  {
    const Vec3 c{0.5, -1, 2};
    const double r = 4.0;
    const StereoChart sphere{c, r, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 200; ++i) {
      const Point2 q{3 * r * unit(rng), 3 * r * unit(rng)};
      const Vec3 p = refine::lift(sphere, q);
      ASSERT_NEAR(refine_gap(p, c), r, 1e-12 * r);
      const Point2 back = refine::chart_point(sphere, p);
      ASSERT_NEAR(back[0], q[0], 1e-12 * 4 * r);
      ASSERT_NEAR(back[1], q[1], 1e-12 * 4 * r);
    }
  }
  // A cylinder unrolled.
  {
    const auto cylinder = std::make_shared<const Surface>(Surface{Surface::Cylinder{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 2.0}});
    const std::optional<UnrollChart> chart = unroll::create(cylinder);
    ASSERT_TRUE(chart.has_value());
    for (int i = 0; i < 200; ++i) {
      const Point2 q{2.0 * 3.0 * unit(rng), 5 * unit(rng)};
      const Vec3 p = refine::lift(*chart, q);
      ASSERT_NEAR(std::hypot(p[0], p[1]), 2.0, 1e-12 * 2);
      ASSERT_NEAR(p[2], q[1], 1e-12 * 5);
    }
  }
  // A projected chart of a sphere cap: lifted points are the sphere's own.
  {
    const Surface sphere{Surface::Sphere{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, 2.0}};
    std::vector<Triangle3> cap;
    auto at = [](double x, double y) { return Vec3{x, y, std::sqrt(4 - x * x - y * y)}; };
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const double x0 = -0.5 + 0.25 * i, y0 = -0.5 + 0.25 * j;
        cap.push_back({at(x0, y0), at(x0 + 0.25, y0), at(x0 + 0.25, y0 + 0.25)});
        cap.push_back({at(x0, y0), at(x0 + 0.25, y0 + 0.25), at(x0, y0 + 0.25)});
      }
    const std::optional<AtlasChart> chart = chart::project_piece(&sphere, cap, {0, 0, 1});
    ASSERT_TRUE(chart.has_value());
    for (int i = 0; i < 200; ++i) {
      const Vec3 p = refine::lift(*chart, {0.45 * unit(rng), 0.45 * unit(rng)});
      ASSERT_NEAR(vec3::norm(p), 2.0, 1e-12 * 2);
    }
  }
}

TEST(RefinePlaneSnap, AxisPlaneFacesKeepTheirCoordinateTiltedOnesAreLeft) {
  const std::vector<Vec3> samples{{0, 0, 5.0}, {3, 0, 5.0}, {3, 2, 5.0}, {0, 2, 5.0}};
  const std::vector<LocalKey> keys{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}};
  // Own point 0 is an accepted extra point; 1 and 2 were added by meshing.
  std::vector<Vec3> own{{1, 1, 5.0000001}, {1.5, 0.5, 4.999999999999999}, {2, 1.5, 5.000000000000001}};
  refine::snap_to_plane_axes(keys, samples, own, 1);
  EXPECT_EQ(own[0][2], 5.0000001);
  EXPECT_EQ(own[1], (Vec3{1.5, 0.5, 5.0}));
  EXPECT_EQ(own[2], (Vec3{2, 1.5, 5.0}));

  const std::vector<Vec3> tilted{{0, 0, 5.0}, {3, 0, 5.5}, {3, 2, 5.5}, {0, 2, 5.0}};
  std::vector<Vec3> left{{1, 1, 5.2}, {1.5, 0.5, 5.25}};
  refine::snap_to_plane_axes(std::span(keys).first(6), tilted, left, 0);
  EXPECT_EQ(left, (std::vector<Vec3>{{1, 1, 5.2}, {1.5, 0.5, 5.25}}));
  // Without sample vertices nothing is snapped.
  std::vector<Vec3> alone{{1, 1, 5.2}};
  refine::snap_to_plane_axes(std::span(keys).subspan(4), samples, alone, 0);
  EXPECT_EQ(alone[0][2], 5.2);
}

// A jittered grid of n x n points in the chart, triangulated with one diagonal per
// quad, counter-clockwise: a valid mesh that is rarely Delaunay.
struct RefineGridMesh {
  std::vector<Point2> uv;
  std::vector<Tri64> triangles;
};

RefineGridMesh jittered_grid(int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  RefineGridMesh m;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m.uv.push_back({i + jitter(rng), 0.7 * j + 0.7 * jitter(rng)});
  auto id = [n](int i, int j) { return static_cast<std::uint64_t>(i * n + j); };
  for (int i = 0; i + 1 < n; ++i)
    for (int j = 0; j + 1 < n; ++j) {
      m.triangles.push_back({id(i, j), id(i + 1, j), id(i + 1, j + 1)});
      m.triangles.push_back({id(i, j), id(i + 1, j + 1), id(i, j + 1)});
    }
  return m;
}

std::vector<Vec3> at_zero(std::span<const Point2> uv) {
  std::vector<Vec3> out;
  for (const Point2& p : uv) out.push_back({p[0], p[1], 0.0});
  return out;
}

std::set<std::array<std::uint64_t, 3>> as_sets(const std::vector<Tri64>& triangles) {
  std::set<std::array<std::uint64_t, 3>> out;
  for (Tri64 t : triangles) {
    std::sort(t.begin(), t.end());
    out.insert(t);
  }
  return out;
}

// The interior edges that fail the exact in-circle test (not counting constraints).
int non_delaunay_edges(const std::vector<Tri64>& triangles, std::span<const Point2> uv,
                       const StableHashSet<Edge2>& constraints) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> edges;
  for (std::size_t t = 0; t < triangles.size(); ++t)
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t a = triangles[t][k], b = triangles[t][(k + 1) % 3];
      edges[{std::min(a, b), std::max(a, b)}].push_back(t);
    }
  int bad = 0;
  for (const auto& [e, list] : edges) {
    if (list.size() != 2 || constraints.contains({e.first, e.second})) continue;
    Tri64 t = triangles[list[0]];
    if (adaptive::orient2d(uv[t[0]].data(), uv[t[1]].data(), uv[t[2]].data()) < 0) std::swap(t[1], t[2]);
    std::uint64_t d = 0;
    for (std::uint64_t v : triangles[list[1]])
      if (v != e.first && v != e.second) d = v;
    if (adaptive::incircle(uv[t[0]].data(), uv[t[1]].data(), uv[t[2]].data(), uv[d].data()) > 0) ++bad;
  }
  return bad;
}

TEST(RefineDelaunayFlips, FlipsReachTheDelaunayMeshAndLeaveItUnchanged) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    RefineGridMesh m = jittered_grid(9, seed);
    const StableHashSet<Edge2> none;
    ASSERT_GT(non_delaunay_edges(m.triangles, m.uv, none), 0) << "the fixture is already Delaunay";
    const std::vector<Vec3> points = at_zero(m.uv);
    const std::size_t flips = refine::flip_to_delaunay(m.triangles, points, {0, 0, 1}, none);
    EXPECT_GT(flips, 0u);
    EXPECT_EQ(non_delaunay_edges(m.triangles, m.uv, none), 0) << seed;
    for (const Tri64& t : m.triangles)
      ASSERT_GT(adaptive::orient2d(m.uv[t[0]].data(), m.uv[t[1]].data(), m.uv[t[2]].data()), 0) << "orientation kept";
    // A Delaunay mesh comes back with the same triangles.
    const auto before = as_sets(m.triangles);
    EXPECT_EQ(refine::flip_to_delaunay(m.triangles, points, {0, 0, 1}, none), 0u);
    EXPECT_EQ(as_sets(m.triangles), before);
    // Clockwise triangles (a mesh turned to the other side) flip the same way.
    RefineGridMesh turned = jittered_grid(9, seed);
    for (Tri64& t : turned.triangles) std::swap(t[1], t[2]);
    refine::flip_to_delaunay(turned.triangles, points, {0, 0, 1}, none);
    EXPECT_EQ(as_sets(turned.triangles), before);
  }
}

TEST(RefineDelaunayFlips, PlaneFacesFlipIn3DAsTheirChartDoes) {
  // The same chart mesh placed on a tilted plane in space, lifted along its normal.
  RefineGridMesh m = jittered_grid(8, 5);
  const Vec3 u = {0.6, 0.0, 0.8}, v = {0.0, 1.0, 0.0}, origin{2, -1, 3};
  const Vec3 normal = vec3::cross(u, v);
  std::vector<Vec3> placed;
  for (const Point2& p : m.uv) placed.push_back(vec3::add(origin, vec3::add(vec3::scale(u, p[0]), vec3::scale(v, p[1]))));
  const StableHashSet<Edge2> none;
  std::vector<Tri64> in_space = m.triangles, in_chart = m.triangles;
  refine::flip_to_delaunay(in_space, placed, vec3::scale(normal, 7.0), none);
  refine::flip_to_delaunay(in_chart, at_zero(m.uv), {0, 0, 1}, none);
  EXPECT_EQ(as_sets(in_space), as_sets(in_chart));
  // A zero lift (a face without facets) gives no apex off the plane: nothing flips.
  std::vector<Tri64> flat = m.triangles;
  EXPECT_EQ(refine::flip_to_delaunay(flat, at_zero(m.uv), {0, 0, 0}, none), 0u);
  EXPECT_EQ(flat, m.triangles);
}

TEST(RefineDelaunayFlips, ConstraintsStayAndCocircularPointsStop) {
  // A thin rhombus: the long diagonal is the non-Delaunay edge.
  const std::vector<Point2> uv{{0, 0}, {4, -1}, {8, 0}, {4, 1}};
  const std::vector<Tri64> mesh{{0, 1, 2}, {0, 2, 3}};
  std::vector<Tri64> free = mesh;
  EXPECT_EQ(refine::flip_to_delaunay(free, at_zero(uv), {0, 0, 1}, {}), 1u);
  EXPECT_EQ(as_sets(free), (std::set<std::array<std::uint64_t, 3>>{{0, 1, 3}, {1, 2, 3}}));
  StableHashSet<Edge2> constraints;
  constraints.insert({0, 2});
  std::vector<Tri64> kept = mesh;
  EXPECT_EQ(refine::flip_to_delaunay(kept, at_zero(uv), {0, 0, 1}, constraints), 0u);
  EXPECT_EQ(kept, mesh);

  // Four exactly cocircular points: the in-circle test does not tie, so the edge flips
  // at most once and the pass ends.
  const std::vector<Point2> square{{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  std::vector<Tri64> quad{{0, 1, 2}, {0, 2, 3}};
  EXPECT_LE(refine::flip_to_delaunay(quad, at_zero(square), {0, 0, 1}, {}), 1u);
  const auto quad_sets = as_sets(quad);
  EXPECT_TRUE(quad_sets == as_sets({{0, 1, 2}, {0, 2, 3}}) || quad_sets == as_sets({{0, 1, 3}, {1, 2, 3}}));

  // Points on one circle (cocircular up to round-off): the pass ends within its bound
  // with a valid triangulation of the polygon.
  std::vector<Point2> ring;
  for (int k = 0; k < 12; ++k) ring.push_back({std::cos(k * 3.141592653589793 / 6), std::sin(k * 3.141592653589793 / 6)});
  std::vector<Tri64> fan;
  for (std::uint64_t k = 1; k + 1 < 12; ++k) fan.push_back({0, k, k + 1});
  const std::size_t flips = refine::flip_to_delaunay(fan, at_zero(ring), {0, 0, 1}, {});
  EXPECT_LE(flips, 64u * (fan.size() + 1));
  EXPECT_EQ(fan.size(), 10u);
  double area = 0.0;
  for (const Tri64& t : fan) {
    const double a = adaptive::orient2d(ring[t[0]].data(), ring[t[1]].data(), ring[t[2]].data());
    EXPECT_GT(a, 0);
    area += a / 2;
  }
  EXPECT_NEAR(area, 3.0, 1e-12);  // the regular 12-gon of unit radius
}

TEST(RefineOrientation, AllTrianglesAgreeInTheChartAndFaceTheSide) {
  RefineGridMesh m = jittered_grid(6, 9);
  std::mt19937_64 rng(3);
  for (Tri64& t : m.triangles)
    if (rng() % 2) std::swap(t[1], t[2]);
  // The chart is the plane z = 1 seen from below: its counter-clockwise triangles face
  // -z in space, so facing +z means all turn clockwise in the chart.
  std::vector<Vec3> positions;
  for (const Point2& p : m.uv) positions.push_back({p[0], -p[1], 1.0});
  for (const double side : {1.0, -1.0}) {
    std::vector<Tri64> t = m.triangles;
    refine::orient_triangles(t, m.uv, positions, [&](const Vec3&) { return Vec3{0, 0, side}; });
    double sum = 0.0;
    int ccw = 0;
    for (const Tri64& c : t) {
      const Vec3 n = vec3::cross(vec3::sub(positions[c[1]], positions[c[0]]), vec3::sub(positions[c[2]], positions[c[0]]));
      sum += n[2] * side;
      ccw += adaptive::orient2d(m.uv[c[0]].data(), m.uv[c[1]].data(), m.uv[c[2]].data()) > 0;
    }
    EXPECT_GT(sum, 0.0);
    EXPECT_EQ(ccw, side > 0 ? 0 : static_cast<int>(t.size()));
    EXPECT_EQ(as_sets(t), as_sets(m.triangles));
  }
}

}  // namespace
}  // namespace tessark
