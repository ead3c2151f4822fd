// T-junction repair on hand-made complexes: a mid-edge junction split once, the eps
// bounds of detection, merges of near-coincident junction vertices, slivers, two
// junction edges on one triangle, a long edge beside tiny ones, and a chain of
// junctions that needs more rounds than the repair runs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "geometry-kernel/geom/scene/t_junctions.hpp"
#include "geometry-kernel/tests/scene_test_support.hpp"

using namespace tessark;
using tessark::testing::count_junctions;

namespace {

// A complex under repair: vertices, triangles and the three parallel lists.
struct Mesh {
  std::vector<Vec3> vertices;
  std::vector<PlcTriangle> triangles;
  std::vector<std::uint32_t> sheets, faces;
  std::vector<RegionPair> regions;

  void add(PlcTriangle t, std::uint32_t face = 0) {
    triangles.push_back(t);
    sheets.push_back(face + 10);
    faces.push_back(face);
    regions.push_back({face, face + 1});
  }
  quellon::Result<void, scene::TJunctionStall> repair(double eps) {
    return scene::repair_t_junctions(vertices, eps, triangles, sheets, faces, regions);
  }
};

}  // namespace

TEST(SceneTJunctions, MidEdgeVertexSplitsTheNeighbourOnce) {
  // Left square split along its diagonal; the right one has a vertex (6) in the middle
  // of the shared edge 1–2.
  Mesh m;
  m.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}, {1, 0.5, 0}};
  m.add({0, 1, 2}, 3);
  m.add({0, 2, 3}, 3);
  m.add({1, 4, 6}, 5);
  m.add({4, 5, 6}, 5);
  m.add({5, 2, 6}, 5);
  ASSERT_TRUE(m.repair(1e-12).ok());
  const std::vector<PlcTriangle> want = {{0, 1, 6}, {0, 6, 2}, {0, 2, 3}, {1, 4, 6}, {4, 5, 6}, {5, 2, 6}};
  EXPECT_EQ(m.triangles, want);
  EXPECT_EQ(m.faces, (std::vector<std::uint32_t>{3, 3, 3, 5, 5, 5}));
  EXPECT_EQ(m.sheets, (std::vector<std::uint32_t>{13, 13, 13, 15, 15, 15}));
  EXPECT_EQ(m.regions[1], (RegionPair{3, 4}));
  // A second repair finds nothing to do.
  Mesh again = m;
  ASSERT_TRUE(again.repair(1e-12).ok());
  EXPECT_EQ(again.triangles, m.triangles);
}

TEST(SceneTJunctions, DetectionBounds) {
  const double eps = 1e-6;
  struct Case {
    const char* name;
    Vec3 u;
    bool split;
  };
  const Case cases[] = {
      {"on the line", {0.3, 0, 0}, true},
      {"0.5 eps off", {0.3, 0.5 * eps, 0}, true},
      {"eps off", {0.3, -eps, 0}, true},
      {"1.01 eps off", {0.3, 1.01 * eps, 0}, false},
      {"projection within eps of an end", {0.9 * eps, 0, 0}, false},
      {"projection within eps of the other end", {1 - 0.9 * eps, 0, 0}, false},
      {"projection 2 eps inside", {2 * eps, 0, 0}, true},
      {"beyond the end", {1.5, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh m;
    // u (3) is a corner of a triangle below.
    m.vertices = {{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, c.u, {c.u[0], -1, 0}, {c.u[0] + 0.5, -1, 0}};
    m.add({0, 1, 2});
    m.add({3, 4, 5});
    ASSERT_TRUE(m.repair(eps).ok());
    if (c.split)
      EXPECT_EQ(m.triangles, (std::vector<PlcTriangle>{{2, 0, 3}, {2, 3, 1}, {3, 4, 5}}));
    else
      EXPECT_EQ(m.triangles, (std::vector<PlcTriangle>{{0, 1, 2}, {3, 4, 5}}));
  }
}

TEST(SceneTJunctions, CloseJunctionVerticesMergeBeforeSplitting) {
  const double eps = 1e-6;
  Mesh m;
  // 3 and 4 lie inside edge 0–1, closer than eps to each other: 4 goes into 3, the thin
  // triangle between them collapses, and the next round splits 0–1 at 3.
  m.vertices = {{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.4, 0, 0}, {0.4 + 0.5 * eps, 0, 0}, {0.5, -1, 0}};
  m.add({0, 1, 2}, 1);
  m.add({0, 5, 3}, 2);
  m.add({3, 5, 4}, 3);
  m.add({4, 5, 1}, 4);
  ASSERT_TRUE(m.repair(eps).ok());
  EXPECT_EQ(m.triangles, (std::vector<PlcTriangle>{{2, 0, 3}, {2, 3, 1}, {0, 5, 3}, {3, 5, 1}}));
  EXPECT_EQ(m.faces, (std::vector<std::uint32_t>{1, 1, 2, 4}));
  EXPECT_EQ(count_junctions(m.vertices, m.triangles, eps), 0u);
}

TEST(SceneTJunctions, SliverIsDroppedAndItsNeighbourSplit) {
  const double eps = 1e-6;
  Mesh m;
  // The sliver 0, 1, 2 has its corner 2 within eps of the inside of its edge 0–1.
  m.vertices = {{0, 0, 0}, {1, 0, 0}, {0.5, 0.5 * eps, 0}, {0.5, -1, 0}};
  m.add({0, 1, 2}, 1);
  m.add({1, 0, 3}, 2);
  ASSERT_TRUE(m.repair(eps).ok());
  EXPECT_EQ(m.triangles, (std::vector<PlcTriangle>{{3, 1, 2}, {3, 2, 0}}));
  EXPECT_EQ(m.faces, (std::vector<std::uint32_t>{2, 2}));
}

TEST(SceneTJunctions, TrianglesWithAllCornersOnOneLineGo) {
  // A, P, Q, B on one line within eps (as the crossings of tilted sheets round): the two
  // triangles B Q P and B P A have no area. Split, each gave slivers along the line again,
  // and the repair went back and forth between them until its last round.
  const double eps = 1e-6;
  Mesh m;
  // P 0, Q 1, A 2, B 3: the edge P–B comes first.
  m.vertices = {{0.4, 0.3 * eps, 0}, {0.7, -0.2 * eps, 0}, {0, 0, 0}, {1, 0, 0},
                {0.2, 1, 0}, {0.55, 1, 0}, {0.85, 1, 0}};
  m.add({3, 1, 0}, 1);
  m.add({3, 0, 2}, 1);
  m.add({4, 2, 0}, 2);
  m.add({5, 0, 1}, 2);
  m.add({6, 1, 3}, 2);
  m.add({4, 0, 5}, 2);
  m.add({5, 1, 6}, 2);
  ASSERT_TRUE(m.repair(eps).ok());
  EXPECT_EQ(count_junctions(m.vertices, m.triangles, eps), 0u);
  // What is left is the strip above the line, whole.
  EXPECT_EQ(m.faces, (std::vector<std::uint32_t>(5, 2)));
}

TEST(SceneTJunctions, TwoJunctionEdgesOfOneTriangle) {
  Mesh m;
  // Junctions at the middles of edges 0–1 and 1–2 of one triangle; the neighbours
  // carry them as corners.
  m.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 0, 0}, {1, 1, 0}, {1, -1, 0}, {2, 2, 0}};
  m.add({0, 1, 2});
  m.add({0, 5, 3});
  m.add({3, 5, 1});
  m.add({1, 6, 4});
  m.add({4, 6, 2});
  ASSERT_TRUE(m.repair(1e-12).ok());
  EXPECT_EQ(count_junctions(m.vertices, m.triangles, 1e-12), 0u);
  // The first triangle became three: area kept, every fan keeps its orientation.
  double area = 0;
  for (std::size_t i = 0; i < m.triangles.size(); ++i) {
    const auto& t = m.triangles[i];
    const Vec3 n = vec3::cross(vec3::sub(m.vertices[t[1]], m.vertices[t[0]]),
                               vec3::sub(m.vertices[t[2]], m.vertices[t[0]]));
    EXPECT_GT(n[2], 0) << i;
    area += n[2] / 2;
  }
  EXPECT_EQ(m.triangles.size(), 7u);
  EXPECT_DOUBLE_EQ(area, 5);
}

TEST(SceneTJunctions, LongEdgeBesideTinyOnes) {
  // A kilometre edge with a junction among micrometre triangles: the median edge is
  // tiny, the long edge sits on a coarse level of the grid and is still found.
  const double eps = 1e-9;
  Mesh m;
  m.vertices = {{0, 0, 0}, {1000, 0, 0}, {500, 1000, 0}};
  m.add({0, 1, 2});
  for (int i = 0; i < 40; ++i) {
    const double x = 700 + 1e-6 * i;
    const auto v = static_cast<std::uint32_t>(m.vertices.size());
    m.vertices.push_back({x, 0, 0});
    m.vertices.push_back({x + 0.5e-6, -1e-6, 0});
    if (i > 0) m.add({v - 2, v + 1, v});
    if (i > 0) m.add({v - 2, v - 1, v + 1});
  }
  ASSERT_TRUE(m.repair(eps).ok());
  EXPECT_EQ(count_junctions(m.vertices, m.triangles, eps), 0u);
  // The long triangle became a fan through the 40 vertices on its edge.
  EXPECT_EQ(m.triangles.size(), 41u + 2 * 39);
}

TEST(SceneTJunctions, ChainOfJunctionsAndNonConvergence) {
  // Each split at w_k makes the edge a–w_k, inside which only w_{k+1} lies: one split
  // per round. With 10 such vertices the repair ends; with 65 its last round still
  // finds one.
  const double eps = 1e-22;
  auto chain = [&](int n) {
    Mesh m;
    m.vertices = {{0, 0, 0}, {2, 0, 0}, {1, 1, 0}};
    m.add({0, 1, 2}, 7);
    double x = 1, y = 0.9 * eps;
    for (int k = 0; k < n; ++k) {
      // w_k with a triangle of its own below it, whose edges pass no other vertex.
      const auto w = static_cast<std::uint32_t>(m.vertices.size());
      m.vertices.push_back({x, y, 0});
      m.vertices.push_back({x, -1, 0});
      m.vertices.push_back({x + 0.3, -1.7, 0});
      m.add({w, w + 2, w + 1}, 8);
      x /= 2;
      y = y / 2 + 0.9 * eps;
    }
    return m;
  };
  Mesh done = chain(10);
  ASSERT_TRUE(done.repair(eps).ok());
  EXPECT_EQ(done.triangles.size(), 11u + 10);
  EXPECT_EQ(count_junctions(done.vertices, done.triangles, eps), 0u);

  Mesh stuck = chain(65);
  const auto r = stuck.repair(eps);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().face, 7u);
  const std::string prefix = "T-junction repair did not converge in 64 rounds, still at [";
  EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix);
  EXPECT_EQ(stuck.triangles.size(), 65u + 65);
}

TEST(SceneTJunctions, CleanSetIsLeftAlone) {
  Mesh m;
  m.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 5, 5}};
  m.add({0, 1, 2});
  m.add({0, 2, 3});
  const Mesh before = m;
  ASSERT_TRUE(m.repair(1e-12).ok());
  EXPECT_EQ(m.triangles, before.triangles);
  EXPECT_EQ(m.regions, before.regions);
}
