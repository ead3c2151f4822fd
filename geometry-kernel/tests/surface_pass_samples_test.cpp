// The surface driver's samples: the block's scales, the samples of an edge with its
// special cases (a closed edge, an edge doubling another), the snap onto axis planes and
// the numbering of a pass's sample points.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "geometry-kernel/tet/curve/resample.hpp"
#include "geometry-kernel/tet/surface/pass_samples.hpp"

using namespace tessark;

namespace {

constexpr double kSamplesTestInf = std::numeric_limits<double>::infinity();

SizeField constant_size_field(double h) {
  return SizeField(std::vector<SizeNode>{SizeNode{h, NONE}}, Vec3{0, 0, 0}, Vec3{1, 1, 1}, 0.0);
}

Surface axis_plane(const Vec3& origin, const Vec3& normal) {
  return Surface{Surface::Plane{origin, {0, 0, 0}, {0, 0, 0}, normal}};
}

void add_sample_edge(BrepModel& brep, std::vector<Vec3> points, std::uint32_t start, std::uint32_t end) {
  BrepEdge e;
  e.points = std::move(points);
  e.start = start;
  e.end = end;
  brep.edges.push_back(e);
}

}  // namespace

TEST(PassSamples, Scales) {
  Plc same;
  same.vertices = {{2, 3, 4}, {2, 3, 4}};
  const SurfaceScales s = surface::surface_scales(same, MeshSizing{});
  EXPECT_EQ(s.extent, 1e-12);
  EXPECT_EQ(s.h0, 1.25e-13);
  EXPECT_EQ(s.hmin, 1e-12);
  EXPECT_EQ(s.grading, 0.5);
  EXPECT_EQ(s.t_tol, 1e-9 * 1e-12);
  EXPECT_EQ(surface::surface_scales(Plc{}, MeshSizing{}).extent, 1e-12);

  Plc box;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  box.vertices = {{0, 0, 0}, {8, 2, 1}, {nan, 1, 1}};
  const struct {
    const char* name;
    MeshSizing sizing;
    double h0, hmin;
  } cases[] = {
      {"no sizes: L / 8 and h0 / 8", MeshSizing{}, 1.0, 0.125},
      {"maxh", [] {
         MeshSizing m;
         m.maxh = 2.0;
         return m;
       }(), 2.0, 0.25},
      {"a smaller edge size", [nan] {
         MeshSizing m;
         m.edge_sizes = {{3, 0.05}, {4, nan}};
         return m;
       }(), 1.0, 0.05},
      {"a size point and a face size", [] {
         MeshSizing m;
         m.size_points = {{{0, 0, 0}, 0.02}};
         m.face_sizes = {{1, 0.03}};
         return m;
       }(), 1.0, 0.02},
      {"the floor wins", [] {
         MeshSizing m;
         m.solid_sizes = {{1, 0.01}};
         m.setting_1 = 0.1;
         return m;
       }(), 1.0, 0.1},
      {"edge curvature values are no sizes", [] {
         MeshSizing m;
         m.edge_curvature = {{1, 0.001}};
         m.face_curvature = {{1, 0.001}};
         return m;
       }(), 1.0, 0.125},
  };
  for (const auto& c : cases) {
    const SurfaceScales s = surface::surface_scales(box, c.sizing);
    EXPECT_EQ(s.extent, 8.0) << c.name;
    EXPECT_EQ(s.h0, c.h0) << c.name;
    EXPECT_EQ(s.hmin, c.hmin) << c.name;
    EXPECT_EQ(s.t_tol, 8e-9) << c.name;
  }
}

TEST(PassSamples, EdgeSamplesSpecialCases) {
  // Edge 0: closed, out and back (turning half a turn at its far point); edge 1: a
  // straight edge from vertex 0 to vertex 1; edge 2: a second edge between them;
  // edge 3: straight from vertex 1 to vertex 2, alone.
  BrepModel brep;
  brep.vertices.resize(3);
  add_sample_edge(brep, {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}}, 0, 0);
  add_sample_edge(brep, {{0, 0, 0}, {1, 1, 0}}, 0, 1);
  add_sample_edge(brep, {{0, 0, 0}, {0.5, 1.5, 0}, {1, 1, 0}}, 0, 1);
  add_sample_edge(brep, {{1, 1, 0}, {1, 2, 0}}, 1, 2);
  std::vector<std::optional<CurvePolyline>> curves;
  for (const BrepEdge& e : brep.edges) curves.push_back(curve::dedup_points(e.points));
  const std::vector<CurvatureRule> rules(4, CurvatureRule{CurvatureRule::RELATIVE, 1, 1.0});
  const std::vector<std::uint32_t> pairs{1, 2, 2, 1};
  const MeshSizing sizing;
  const SizeField big = constant_size_field(100.0);
  const EdgeSamplingContext context{brep, big, sizing, SurfaceScales{}, curves, rules, pairs};

  // The closed edge: the raw resampling leaves at most one interior point; the driver
  // takes a third and two thirds.
  const double closed_end = curves[0]->lens.back();
  const auto raw = curve::resample(*curves[0], rules[0], EdgeSizing{big, *curves[0], kSamplesTestInf}, 0.5, 1e-12, 0);
  ASSERT_TRUE(raw.ok());
  ASSERT_LE(raw->size(), 3u);
  EXPECT_EQ(surface::sample_edges_task(context, 0), (std::vector<double>{(1 * closed_end) / 3, (2 * closed_end) / 3}));
  // Both edges between vertices 0 and 1 without a sample of their own get their half.
  EXPECT_EQ(surface::sample_edges_task(context, 1), std::vector<double>{curves[1]->lens.back() / 2});
  EXPECT_EQ(surface::sample_edges_task(context, 2), std::vector<double>{curves[2]->lens.back() / 2});
  // A lone edge keeps none.
  EXPECT_TRUE(surface::sample_edges_task(context, 3).empty());
  // A fine field gives its own samples, strictly inside, ascending.
  const SizeField fine = constant_size_field(0.1);
  const EdgeSamplingContext fine_context{brep, fine, sizing, SurfaceScales{}, curves, rules, pairs};
  for (std::uint32_t e = 0; e < 4; ++e) {
    const std::vector<double> s = surface::sample_edges_task(fine_context, e);
    ASSERT_GE(s.size(), 5u) << e;
    EXPECT_GT(s.front(), 0.0);
    EXPECT_LT(s.back(), curves[e]->lens.back());
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  }
  // The edge's own size caps the field.
  MeshSizing capped;
  capped.edge_sizes = {{3, 0.1}};
  const EdgeSamplingContext capped_context{brep, big, capped, SurfaceScales{}, curves, rules, pairs};
  EXPECT_EQ(surface::sample_edges_task(capped_context, 3).size(), 9u);
}

TEST(PassSamples, SnapToAxisPlanes) {
  BrepModel brep;
  brep.surfaces = {axis_plane({1, 0, 0}, {1, 0, 0}),       // x = 1
                   axis_plane({0, 2, 0}, {0, -1, 1e-13}),  // y = 2, within 1e-12 of the axis
                   axis_plane({0, 0, 3}, {0, 1e-11, 1}),   // tilted too far
                   axis_plane({7, 0, 0}, {1, 0, 0}),       // x = 7
                   Surface{Surface::Cylinder{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, 1.0}},
                   axis_plane({0, 0, 5}, {0.6, 0.6, 0.6})};  // a diagonal plane: no axis
  for (std::uint32_t f = 0; f < brep.surfaces.size(); ++f) {
    BrepFace face;
    face.surface = f;
    brep.faces.push_back(face);
  }
  const Vec3 p{1 + 1e-14, 2 - 3e-15, 3 + 1e-9};
  const struct {
    std::vector<std::uint32_t> faces;
    Vec3 snapped;
  } cases[] = {
      {{0, 1}, {1, 2, p[2]}},              // on two axis planes: both axes snap
      {{2}, p},                            // not an axis plane
      {{0, 3}, {7, p[1], p[2]}},           // a later face wins its axis
      {{3, 0}, {1, p[1], p[2]}},
      {{4, 5}, p},                         // no plane, a plane on no axis
      {{}, p},
  };
  for (const auto& c : cases) EXPECT_EQ(surface::snap_to_axis_planes(brep, c.faces, p), c.snapped);
}

TEST(PassSamples, NumberSamples) {
  // Vertices 0 (0, 0, 0), 1 (2, 0, 0), 2 (2, 1, 0); edge 0 from 0 to 1 with samples 0.5
  // and 1.5; edge 1 from 1 to 2 without a curve; edge 2 from 2 to 0 with one sample.
  BrepModel brep;
  for (const Vec3& p : {Vec3{0, 0, 0}, Vec3{2, 0, 0}, Vec3{2, 1, 0}}) brep.vertices.push_back(BrepVertex{{}, p});
  add_sample_edge(brep, {{0, 0, 0}, {2, 0, 0}}, 0, 1);
  add_sample_edge(brep, {{2, 0, 0}, {2, 0, 0}}, 1, 2);
  add_sample_edge(brep, {{2, 1, 0}, {0, 0, 0}}, 2, 0);
  std::vector<std::optional<CurvePolyline>> curves;
  for (const BrepEdge& e : brep.edges) curves.push_back(curve::dedup_points(e.points));
  ASSERT_FALSE(curves[1].has_value());
  const double diag = curves[2]->lens.back();
  const std::vector<std::vector<double>> samples{{0.5, 1.5}, {}, {diag / 2}};
  const std::vector<std::vector<std::uint32_t>> edge_faces(3);
  const PassSamples pass = surface::number_samples(brep, curves, samples, edge_faces);
  ASSERT_EQ(pass.points.size(), 6u);
  EXPECT_EQ(pass.points[3], (Vec3{0.5, 0, 0}));
  EXPECT_EQ(pass.points[4], (Vec3{1.5, 0, 0}));
  EXPECT_EQ(pass.points[5], (Vec3{1, 0.5, 0}));
  EXPECT_EQ(pass.edge_samples, (std::vector<std::vector<std::uint32_t>>{{0, 3, 4, 1}, {1, 2}, {2, 5, 0}}));
  EXPECT_TRUE((pass.keys[1] == VertexKey{VertexKey::Vertex{1}}));
  EXPECT_TRUE((pass.keys[4] == VertexKey{VertexKey::EdgeSample{0, 1.5}}));
  EXPECT_EQ(pass.key_map.at(std::pair{2u, std::bit_cast<std::uint64_t>(diag / 2)}), 5u);
  // Segments: their edge and the parameter midway, ends at 0 and the edge's length.
  const auto mid = [&](std::uint32_t a, std::uint32_t b) { return pass.segments.at({a, b}); };
  EXPECT_EQ(mid(0, 3).parameter, 0.25);
  EXPECT_EQ(mid(3, 4).parameter, 1.0);
  EXPECT_EQ(mid(1, 4).parameter, 1.75);
  EXPECT_EQ(mid(0, 5).edge, 2u);
  EXPECT_EQ(mid(0, 5).parameter, (diag / 2 + diag) / 2);
  EXPECT_FALSE(pass.segments.contains({1, 2}));  // no curve
}
