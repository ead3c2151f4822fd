#include "geometry-kernel/tet/surface/remesh/conformance.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tessark;
using namespace tessark::remesh;

namespace {

// A square of side 1 split into four triangles around its centre 4; its four sides
// are the protected outline.
Remesher square() {
  Remesher m;
  for (const Vec3& p : {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{1, 1, 0}, Vec3{0, 1, 0}, Vec3{0.5, 0.5, 0}})
    m.add_vertex(p, VertexOrigin::free());
  std::vector<std::array<Vec3, 3>> facets;
  for (std::uint32_t i = 0; i < 4; ++i) {
    m.add_triangle({i, (i + 1) % 4, 4});
    facets.push_back({m.points[i], m.points[(i + 1) % 4], m.points[4]});
    m.protected_edges.insert(edge_key(i, (i + 1) % 4));
  }
  m.projector.set_facets(facets, 1.0);
  return m;
}

std::optional<std::string_view> place(Remesher& m, const std::vector<std::uint32_t>& loop, const std::vector<Vec3>& pts) {
  const std::vector<std::vector<std::uint32_t>> loops{loop};
  return place_samples(m, loops, {}, {}, pts);
}

}  // namespace

TEST(RemeshConformance, SamplePlacement) {
  // Samples 0..3 at the corners' exact coordinates; 5 and 4 on the bottom side (5 at
  // t = 0.25 comes first whatever its id); 6 a hair (1e-7) below the right side; 5
  // listed twice.
  const std::vector<Vec3> pts{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.75, 0, 0}, {0.25, 0, 0}, {1 + 1e-7, 0.5, 0}};
  Remesher m = square();
  ASSERT_FALSE(place(m, {0, 1, 2, 3, 4, 5, 5, 6}, pts));
  for (std::uint32_t v = 0; v < 4; ++v) {
    EXPECT_EQ(m.origins[v].kind, VertexOrigin::Kind::Sample);
    EXPECT_EQ(m.origins[v].id, v);
  }
  ASSERT_EQ(m.points.size(), 8u);  // 5, 4 and 6 inserted once each
  EXPECT_EQ(m.origins[5].id, 5u);
  EXPECT_EQ(m.origins[6].id, 4u);
  EXPECT_EQ(m.origins[7].id, 6u);
  // Along the bottom: 0 - 5 - 4 - 1, each piece protected.
  EXPECT_TRUE(m.protected_edges.contains(edge_key(0, 5)));
  EXPECT_TRUE(m.protected_edges.contains(edge_key(5, 6)));
  EXPECT_TRUE(m.protected_edges.contains(edge_key(6, 1)));
  EXPECT_FALSE(m.protected_edges.contains(edge_key(0, 1)));
  EXPECT_FALSE(remove_outline_points(m));

  Remesher off = square();
  EXPECT_EQ(place(off, {0, 1}, {{0, 0, 0}, {0.5, 1e-5, 0}}), kSampleOffFacets);
  Remesher inside = square();
  EXPECT_EQ(place(inside, {0}, {{0.5, 0.4, 0}}), kSampleOffFacets);
}

TEST(RemeshConformance, OutlinePointsCollapseAway) {
  // Corners are samples; a free vertex in the middle of the bottom side is collapsed.
  Remesher m = square();
  m.split_edge(0, 1, {0.5, 0, 0}, VertexOrigin::free());
  ASSERT_FALSE(place(m, {0, 1, 2, 3}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
  EXPECT_FALSE(remove_outline_points(m));
  EXPECT_TRUE(m.vertex_triangles[5].empty());
  EXPECT_TRUE(m.protected_edges.contains(edge_key(0, 1)) || m.protected_edges.contains(edge_key(1, 0)));
  // A free outline vertex that cannot go: v = 1 dips below the apex 3, so moving it
  // onto either outline neighbour turns the other triangle over, and the flip of
  // (1, 3) would turn over too.
  Remesher lone;
  for (const Vec3& p : {Vec3{0, 0, 0}, Vec3{1, -2, 0}, Vec3{2, 0, 0}, Vec3{1, -1, 0}}) lone.add_vertex(p, VertexOrigin::free());
  lone.add_triangle({0, 1, 3});
  lone.add_triangle({1, 2, 3});
  for (const EdgeKey& e : {edge_key(0, 1), edge_key(1, 2), edge_key(2, 3), edge_key(3, 0)}) lone.protected_edges.insert(e);
  for (std::uint32_t v : {0u, 2u, 3u}) lone.origins[v] = VertexOrigin::sample(v);
  lone.projector.set_facets({{lone.points[0], lone.points[1], lone.points[3]}, {lone.points[1], lone.points[2], lone.points[3]}}, 1.0);
  EXPECT_EQ(remove_outline_points(lone), kOutlineStuck);
}

TEST(RemeshConformance, ExtraPoints) {
  const SizeFunction size = [](const Vec3&) { return 1.0; };
  struct Case {
    Vec3 p;
    std::size_t inserted;
  };
  // Within 0.1 of the sample corner 0: nothing. Near the bottom side (its first
  // 0.2-test edge is the protected (0, 1)): nothing. Near the inner edge (1, 4):
  // inserted on it. Deep inside triangle (0, 1, 4)... at the centroid: inserted inside.
  for (const Case& c : {Case{{0.05, 0.05, 0}, 0}, Case{{0.5, 0.05, 0}, 0}, Case{{0.8, 0.22, 0}, 1}, Case{{0.5, 0.17, 0}, 1}}) {
    Remesher m = square();
    m.origins[0] = VertexOrigin::sample(0);
    m.protected_flags.assign(m.points.size(), 1);
    m.protected_flags[4] = 0;
    std::vector<Vec3> own;
    insert_extra_points(m, std::vector<Vec3>{c.p}, size, own);
    ASSERT_EQ(own.size(), c.inserted) << c.p[0] << " " << c.p[1];
    if (c.inserted == 0) continue;
    EXPECT_EQ(m.origins.back().kind, VertexOrigin::Kind::OwnPoint);
    EXPECT_EQ(m.origins.back().id, 0u);
    EXPECT_EQ(m.points.back(), own[0]);
    EXPECT_NEAR(own[0][2], 0.0, 0.0);
  }
  // An edge insertion starts between 10 % and 90 % of the edge: a point right next to
  // the centre 4 chooses edge (2, 4) (its first edge under the 0.2 test) at t = 0.99,
  // clamped to 0.9.
  Remesher m = square();
  std::vector<Vec3> own;
  insert_extra_points(m, std::vector<Vec3>{{0.52, 0.49, 0}}, [](const Vec3&) { return 0.1; }, own);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_NEAR(own[0][0], 0.55, 1e-12);
  EXPECT_NEAR(own[0][1], 0.55, 1e-12);
}
