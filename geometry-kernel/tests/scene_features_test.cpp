// Feature edges, corners and edge curves on hand-made complexes: segments of one and
// three edges, none when off the line or with a missing end, a segment traced twice,
// corners on the nearest used vertex, and the edge curves of solids before sheets.
#include <gtest/gtest.h>

#include <memory>

#include "geometry-kernel/geom/scene/features.hpp"
#include "geometry-kernel/geom/scene/vertex_hash.hpp"

using namespace tessark;

namespace {

constexpr double kEps = 1e-9;

// A strip along the x axis: bottom vertices 0..3 at x = 0, 1, 2, 3 (vertex 2 lifted by
// `lift` in y), top vertices 4..7 at y = 1, joined by two triangles per step.
Plc strip(double lift = 0) {
  Plc plc;
  for (int i = 0; i < 4; ++i) plc.vertices.push_back({double(i), i == 2 ? lift : 0.0, 0});
  for (int i = 0; i < 4; ++i) plc.vertices.push_back({double(i), 1, 0});
  for (std::uint32_t i = 0; i < 3; ++i) {
    plc.triangles.push_back({i, i + 1, i + 5});
    plc.triangles.push_back({i, i + 5, i + 4});
  }
  return plc;
}

struct OneObject {
  std::vector<FacetedSolid> objects;
  std::vector<std::uint32_t> ids;
  std::vector<SheetEntry> sheets;
  Scene view() const { return {objects, ids, sheets}; }
};

OneObject with_segments(std::vector<FeatureSegment> segments, std::vector<Vec3> points = {}) {
  OneObject s;
  s.objects.emplace_back();
  s.objects.back().feature_segments = std::move(segments);
  s.objects.back().points = std::move(points);
  s.ids.push_back(1);
  return s;
}

}  // namespace

TEST(SceneFeatures, SegmentsBecomeEdgeChains) {
  struct Case {
    const char* name;
    double lift;
    std::vector<FeatureSegment> segments;
    std::vector<PlcEdge> want;
  };
  const Case cases[] = {
      {"one edge", 0, {{{1, 0, 0}, {2, 0, 0}}}, {{1, 2}}},
      {"three edges", 0, {{{0, 0, 0}, {3, 0, 0}}}, {{0, 1}, {1, 2}, {2, 3}}},
      {"backwards", 0, {{{3, 0, 0}, {0, 0, 0}}}, {{0, 1}, {1, 2}, {2, 3}}},
      {"ends within eps", 0, {{{0.5 * kEps, 0, 0}, {1, -0.5 * kEps, 0}}}, {{0, 1}}},
      {"traced twice", 0, {{{0, 0, 0}, {2, 0, 0}}, {{1, 0, 0}, {3, 0, 0}}}, {{0, 1}, {1, 2}, {2, 3}}},
      // 1e-9·3 + eps = 4e-9 off the line is still on it; 1e-6 is not, and the whole
      // segment goes, not only its far part.
      {"middle vertex 3e-9 off", 3e-9, {{{0, 0, 0}, {3, 0, 0}}}, {{0, 1}, {1, 2}, {2, 3}}},
      {"middle vertex off the line", 1e-6, {{{0, 0, 0}, {3, 0, 0}}}, {}},
      {"end off by more than eps", 0, {{{0, 0, 0}, {3, 2 * kEps, 0}}}, {}},
      {"both ends on one vertex", 0, {{{0, 0, 0}, {0.5 * kEps, 0, 0}}}, {}},
      {"diagonal", 0, {{{0, 0, 0}, {1, 1, 0}}}, {{0, 5}}},
      {"no chain of edges", 0, {{{0, 1, 0}, {1, 0, 0}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plc plc = strip(c.lift);
    scene::attach_features(plc, kEps, with_segments(c.segments).view());
    EXPECT_EQ(plc.feature_edges, c.want);
  }
}

TEST(SceneFeatures, CornersOnTheNearestUsedVertex) {
  Plc plc = strip();
  // Vertex 8 is used by no triangle and coincides with the point (2, 1, 0) + tiny.
  plc.vertices.push_back({2 + 1e-10, 1, 0});
  plc.vertices.push_back({1 + 0.6 * kEps, 0, 0});  // 9, unused
  const std::vector<Vec3> points = {
      {3, 1, 0},                  // vertex 7
      {2 + 1e-10, 1, 0},          // unused 8 is nearest; used 6 is within eps
      {1 + 0.7 * kEps, 0, 0},     // unused 9 is nearest, used 1 is 0.7 eps away
      {0, 0.5, 0},                // no vertex within eps
      {3, 1 + 0.5 * kEps, 0},     // vertex 7 again
      {0, 0, 1.5 * kEps},         // vertex 0 is 1.5 eps away
  };
  scene::attach_features(plc, kEps, with_segments({}, points).view());
  EXPECT_EQ(plc.corners, (std::vector<std::uint32_t>{1, 6, 7}));
  EXPECT_TRUE(plc.feature_edges.empty());
}

TEST(SceneFeatures, EdgeCurvesOfSolidsThenSheets) {
  auto curve = [](double r) {
    EdgeCurve c;
    c.curve = EdgeCurve::Circle{{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, r};
    c.samples = {{r, 0, 0}, {0, r, 0}, {-r, 0, 0}};
    return c;
  };
  OneObject s;
  s.sheets.push_back({FacetedSolid{}, 4});
  s.sheets.back().sheet.edge_curves = {curve(5)};
  for (double r : {1.0, 2.0}) {
    s.objects.emplace_back();
    s.objects.back().edge_curves = {curve(r), curve(r + 0.5)};
    s.ids.push_back(1);
  }
  Plc plc = strip();
  scene::attach_features(plc, kEps, s.view());
  ASSERT_EQ(plc.edge_curves.size(), 5u);
  const double want[] = {1, 1.5, 2, 2.5, 5};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(plc.edge_curves[i], curve(want[i])) << i;
}

TEST(SceneFeatures, FindVertexComparesEachCoordinate) {
  const std::vector<Vec3> vertices = {{0, 0, 0}, {1, 1, 1}, {1 + 0.5 * kEps, 1, 1}};
  scene::VertexHash hash(kEps);
  for (std::uint32_t v = 0; v < vertices.size(); ++v) hash.insert(v, vertices[v]);
  EXPECT_EQ(scene::find_vertex(hash, vertices, {kEps, -kEps, kEps}, kEps), 0u);
  EXPECT_EQ(scene::find_vertex(hash, vertices, {1.1 * kEps, 0, 0}, kEps), std::nullopt);
  // Both 1 and 2 are within eps in every coordinate: the first met in the walk.
  EXPECT_EQ(scene::find_vertex(hash, vertices, {1 + 0.25 * kEps, 1, 1}, kEps), 1u);
}
