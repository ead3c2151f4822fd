#include "geometry-kernel/tet/surface/remesh/store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace tessark;
using namespace tessark::remesh;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// A store over `points` and `tris`, the triangles also serving as the facets.
Remesher store_of(const std::vector<Vec3>& points, const std::vector<remesh::Tri>& tris) {
  Remesher m;
  for (const Vec3& p : points) m.add_vertex(p, VertexOrigin::free());
  std::vector<std::array<Vec3, 3>> facets;
  for (const remesh::Tri& t : tris) {
    m.add_triangle(t);
    facets.push_back({points[t[0]], points[t[1]], points[t[2]]});
  }
  m.projector.set_facets(facets, 1.0);
  return m;
}

// Every live triangle keeps an upward normal, and the vertex lists hold exactly the
// live triangles.
void expect_consistent_up(const Remesher& m) {
  for (std::uint32_t t = 0; t < m.triangles.size(); ++t) {
    for (std::uint32_t v : m.triangles[t]) {
      const auto& l = m.vertex_triangles[v];
      EXPECT_EQ(std::count(l.begin(), l.end(), t), m.live[t] ? 1 : 0);
    }
    if (m.live[t]) {
      EXPECT_GT(m.triangle_normal(m.triangles[t])[2], 0);
    }
  }
}

std::size_t live_count(const Remesher& m) { return std::count(m.live.begin(), m.live.end(), 1); }

// A hexagon fan around vertex 0 in the plane z = 0.
Remesher hexagon() {
  std::vector<Vec3> pts{{0, 0, 0}};
  std::vector<remesh::Tri> tris;
  for (int i = 0; i < 6; ++i) pts.push_back({std::cos(i * M_PI / 3), std::sin(i * M_PI / 3), 0});
  for (std::uint32_t i = 0; i < 6; ++i) tris.push_back({0, 1 + i, 1 + (i + 1) % 6});
  return store_of(pts, tris);
}

}  // namespace

TEST(RemeshStore, SplitKeepsOrientationAndPassesMarksToHalves) {
  struct Case {
    std::uint32_t a, b;
    std::size_t live_after, around_half;
  };
  // A square as two triangles: (0, 1) lies on one triangle, (0, 2) is the diagonal.
  for (const Case& c : {Case{0, 1, 3, 1}, Case{0, 2, 4, 2}}) {
    Remesher m = store_of({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}});
    m.protected_edges.insert(edge_key(c.a, c.b));
    m.crease_edges.insert(edge_key(c.a, c.b));
    const Vec3 mid_point = vec3::scale(vec3::add(m.points[c.a], m.points[c.b]), 0.5);
    const std::uint32_t mid = m.split_edge(c.a, c.b, mid_point, VertexOrigin::free());
    EXPECT_EQ(live_count(m), c.live_after);
    EXPECT_EQ(m.edge_triangles(c.a, mid).size(), c.around_half);
    EXPECT_TRUE(m.edge_triangles(c.a, c.b).empty());
    expect_consistent_up(m);
    for (const auto* set : {&m.protected_edges, &m.crease_edges}) {
      EXPECT_FALSE(set->contains(edge_key(c.a, c.b)));
      EXPECT_TRUE(set->contains(edge_key(c.a, mid)));
      EXPECT_TRUE(set->contains(edge_key(mid, c.b)));
    }
  }
}

// A fan of four triangles around vertex 0 with rim 1..4 (counter-clockwise).
Remesher fan4(const std::vector<Vec3>& rim, const Vec3& centre) {
  std::vector<Vec3> pts{centre};
  pts.insert(pts.end(), rim.begin(), rim.end());
  return store_of(pts, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}});
}

TEST(RemeshStore, CollapseRefusals) {
  // Link condition: a triangle hung off the square's corners makes 2 a common
  // neighbour of 0 and 4 that is not opposite the edge (0, 4).
  Remesher link = store_of({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5, 0.5, 0}, {2, 2, 0}},
                           {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}, {0, 5, 2}});
  EXPECT_FALSE(link.can_collapse(4, 0, 0.0, inf, inf));
  EXPECT_TRUE(link.can_collapse(4, 1, 0.0, inf, inf));

  Remesher m = hexagon();
  EXPECT_TRUE(m.can_collapse(0, 1, 0.0, inf, inf));
  EXPECT_FALSE(m.can_collapse(0, 1, 0.0, 0.5, inf));  // would make edges longer than 0.5
  // Every triangle of rim vertex 1 contains the centre: with a finite bound d = +inf.
  EXPECT_FALSE(m.can_collapse(1, 0, 0.0, inf, 1.0));
  EXPECT_TRUE(m.can_collapse(1, 0, 0.0, inf, inf));

  // Turn-over: a dart whose rim vertex 4 is reflex; moving the centre onto 1 turns
  // (0, 3, 4) over.
  Remesher dart = fan4({{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, 0.5, 0}}, {0, 0.75, 0});
  EXPECT_FALSE(dart.can_collapse(0, 1, 0.0, inf, inf));
  EXPECT_TRUE(dart.can_collapse(0, 4, 0.0, inf, inf));
  // Degenerate: 1, 2 and 3 lie on one line, so (0, 2, 3) -> (1, 2, 3) has no area.
  Remesher line = fan4({{1, 0, 0}, {0, 1, 0}, {-1, 2, 0}, {-1, -1, 0}}, {-0.2, 0.2, 0});
  EXPECT_FALSE(line.can_collapse(0, 1, 0.0, inf, inf));
  EXPECT_TRUE(line.can_collapse(0, 4, 0.0, inf, inf));
}

TEST(RemeshStore, CollapseMovesMarksToTheSurvivor) {
  Remesher m = hexagon();
  m.protected_edges.insert(edge_key(1, 2));
  m.protected_edges.insert(edge_key(1, 0));
  m.crease_edges.insert(edge_key(1, 6));
  m.collapse_edge(1, 0);
  EXPECT_TRUE(m.protected_edges.contains(edge_key(0, 2)));
  EXPECT_FALSE(m.protected_edges.contains(edge_key(1, 0)));
  EXPECT_FALSE(m.protected_edges.contains(edge_key(0, 0)));
  EXPECT_TRUE(m.crease_edges.contains(edge_key(0, 6)));
  EXPECT_TRUE(m.vertex_triangles[1].empty());
  EXPECT_EQ(live_count(m), 4u);
  expect_consistent_up(m);
}

TEST(RemeshStore, FlipRefusals) {
  // Square 0-1-2-3 split by (0, 2): the flip gives (1, 3), both upward.
  Remesher m = store_of({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}});
  const auto c = m.flip_candidate(0, 2, 0.5, inf);
  ASSERT_TRUE(c.has_value());
  m.apply_flip(*c);
  EXPECT_EQ(m.edge_triangles(1, 3).size(), 2u);
  EXPECT_TRUE(m.edge_triangles(0, 2).empty());
  expect_consistent_up(m);
  // Protected and crease edges are never candidates.
  m.protected_edges.insert(edge_key(1, 3));
  EXPECT_FALSE(m.flip_candidate(1, 3, 0.5, inf));
  m.protected_edges.clear();
  m.crease_edges.insert(edge_key(1, 3));
  EXPECT_FALSE(m.flip_candidate(1, 3, 0.5, inf));
  EXPECT_TRUE(m.flip_candidate(1, 3, 0.5, inf, true));

  // The new diagonal already exists: a closed tetrahedron's edge.
  Remesher tet = store_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}});
  EXPECT_FALSE(tet.flip_candidate(0, 1, -1.0, inf));
  // Mixed orientation: both triangles hold 2 -> 0.
  Remesher mixed = store_of({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {2, 0, 3}});
  EXPECT_FALSE(mixed.flip_candidate(0, 2, -1.0, inf));
}

TEST(RemeshStore, ProjectionSkipsFacetsFacingAway) {
  // Two parallel facets: z = 0 facing up, z = 1 facing down. A point at z = 0.9 goes
  // to the upper one only when asked for downward facets.
  Remesher m;
  m.projector.set_facets({{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}}, {Vec3{0, 0, 1}, Vec3{0, 1, 1}, Vec3{1, 0, 1}}}, 1.0);
  const Vec3 p{0.2, 0.2, 0.9};
  EXPECT_EQ(m.projector.project(p, {0, 0, 1}), (Vec3{0.2, 0.2, 0}));
  EXPECT_EQ(m.projector.project(p, {0, 0, -1}), (Vec3{0.2, 0.2, 1}));
  // Sideways normal: no facet qualifies (dot product 0), the point stays.
  EXPECT_EQ(m.projector.project(p, {1, 0, 0}), p);
  // Beyond three shells of cells the point stays too.
  const Vec3 far{0.2, 0.2, 10.0};
  EXPECT_EQ(m.projector.project(far, {0, 0, 1}), far);
}

TEST(RemeshStore, TriangleOnSurface) {
  Remesher m;
  m.projector.set_facets({{Vec3{0, 0, 0}, Vec3{4, 0, 0}, Vec3{0, 4, 0}}}, 1.0);
  const std::array<Vec3, 3> up{Vec3{0.5, 0.5, 0}, Vec3{1.5, 0.5, 0}, Vec3{0.5, 1.5, 0}};
  EXPECT_TRUE(m.projector.triangle_on_surface(up));
  EXPECT_FALSE(m.projector.triangle_on_surface({up[0], up[2], up[1]}));  // facing away
  const std::array<Vec3, 3> lifted{Vec3{0.5, 0.5, 1}, Vec3{1.5, 0.5, 1}, Vec3{0.5, 1.5, 1}};
  EXPECT_FALSE(m.projector.triangle_on_surface(lifted));  // centroid too far off
  // Zero area, even lying on the facet.
  EXPECT_FALSE(m.projector.triangle_on_surface({Vec3{0.5, 0.5, 0}, Vec3{1, 1, 0}, Vec3{1.5, 1.5, 0}}));
}

TEST(RemeshStore, LargeFacetsAmongSmallOnesAreFoundThroughTheSideList) {
  // One facet covering 1000 x 1000 cells beside a small one: the large facet goes to
  // the side list, yet a query anywhere over it still finds it.
  Remesher m;
  m.projector.set_facets({{Vec3{0, 0, 0}, Vec3{1000, 0, 0}, Vec3{0, 1000, 0}}, {Vec3{0, 0, 0}, Vec3{0.5, 0, 0}, Vec3{0, 0.5, 0}}}, 1.0);
  EXPECT_EQ(m.projector.facet_grid.spanning.size(), 1u);
  EXPECT_LE(m.projector.facet_grid.grid.cells.size(), 2u);
  EXPECT_EQ(m.projector.project({400.5, 300.5, 0.7}, {0, 0, 1}), (Vec3{400.5, 300.5, 0}));
  EXPECT_TRUE(m.projector.triangle_on_surface({Vec3{400, 300, 0}, Vec3{401, 300, 0}, Vec3{400, 301, 0}}));
}

TEST(RemeshStore, BoxGridListsTheSameItemsInTheSameOrderAsFullRegistration) {
  // Boxes from a fraction of a cell to 12 cells wide, some far beyond the side-list
  // threshold; every cell of the covered range lists the same items in the same order
  // as a grid that registers each item in every covered cell.
  BoxGrid boxed(1.0);
  PointGrid3<std::uint32_t> full({0, 0, 0}, 1.0);
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (std::uint32_t i = 0; i < 200; ++i) {
    const double w = i % 7 == 0 ? 12 * next() : 0.8 * next();
    const Vec3 lo{10 * next() - 5, 10 * next() - 5, 10 * next() - 5};
    const Vec3 hi{lo[0] + w, lo[1] + w * next(), lo[2] + w};
    boxed.insert(i, lo, hi);
    full.insert_box(i, lo, hi);
  }
  EXPECT_FALSE(boxed.spanning.empty());
  for (std::int64_t x = -7; x <= 19; ++x)
    for (std::int64_t y = -7; y <= 19; ++y)
      for (std::int64_t z = -7; z <= 19; ++z) {
        std::vector<std::uint32_t> got;
        boxed.for_each_in_cell({x, y, z}, [&](std::uint32_t i) { got.push_back(i); });
        const auto want = full.values_in({x, y, z});
        ASSERT_EQ(got, std::vector<std::uint32_t>(want.begin(), want.end())) << x << " " << y << " " << z;
      }
}
