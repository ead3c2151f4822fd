// Point classification against closed triangle sets and the self-intersection check, on
// hand-made cases; the random oracles against CGAL sit in cgal_mesh_oracle_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geometry-kernel/csg/classify.hpp"
#include "geometry-kernel/csg/selfcheck.hpp"
#include "geometry-kernel/tests/csg_test_support.hpp"

using namespace tessark;
using classify::Location;
using classify::TriangleGrid;
using selfcheck::IndexPair;
using selfcheck::TriangleIndices;
using tessark::testing::box_triangles;

namespace {

Location locate(const std::vector<Tri>& tris, const Vec3& p, const Tri& query, const classify::Box6& box) {
  TriangleGrid grid = TriangleGrid::build(tris, 1e-6);
  PreparedPoint q{ExactPoint(p)};
  return classify::classify_point(q, p, query, tris, grid, box);
}

}  // namespace

TEST(CsgClassify, GridShape) {
  struct Case {
    std::size_t triangles;
    std::array<std::size_t, 3> dims;
  };
  // Lines and planes of the lattice are cut along their extent only.
  for (const Case& c : {Case{0, {1, 1, 1}}, Case{1, {1, 1, 1}}, Case{2, {2, 1, 1}}, Case{9, {9, 1, 1}},
                        Case{4096, {64, 64, 1}}, Case{262145, {64, 64, 65}}}) {
    // Small triangles spread over a lattice: about one per cell.
    std::vector<Tri> tris;
    for (std::size_t i = 0; i < c.triangles; ++i) {
      Vec3 o{double(i % 64), double((i / 64) % 64), double(i / 4096)};
      tris.push_back({{o, Vec3{o[0] + 0.1, o[1], o[2]}, Vec3{o[0], o[1] + 0.1, o[2] + 0.1}}});
    }
    TriangleGrid g = TriangleGrid::build(tris, 0.0);
    EXPECT_EQ(g.dims(), c.dims) << c.triangles;
  }
  // An empty grid: the largest double as origin, no candidates anywhere.
  TriangleGrid empty = TriangleGrid::build({}, 1e-6);
  EXPECT_EQ(empty.origin()[0], std::numeric_limits<double>::max());
  EXPECT_TRUE(empty.cell_candidates({0, 0, 0}).empty());
  EXPECT_TRUE(empty.box_candidates({-1, -1, -1}, {1, 1, 1}).empty());

  // Widened boxes, ascending cells, and queries outside the extent.
  std::vector<Tri> tris = box_triangles({0, 0, 0}, {1, 1, 1});
  TriangleGrid g = TriangleGrid::build(tris, 0.25);
  EXPECT_EQ(g.origin(), (Vec3{-0.25, -0.25, -0.25}));
  EXPECT_EQ(g.dims(), (std::array<std::size_t, 3>{2, 2, 2}));
  EXPECT_DOUBLE_EQ(g.cell_size()[0], 0.75);
  EXPECT_EQ(g.boxes()[0], (classify::Box6{-0.25, -0.25, -0.25, 1.25, 1.25, 0.25}));
  EXPECT_EQ(g.cell_candidates({0.5, 0.5, 0.1}), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(g.cell_candidates({0.1, 0.1, 0.1}), (std::vector<std::size_t>{0, 1, 4, 5, 8, 9}));
  EXPECT_TRUE(g.cell_candidates({0.5, 0.5, 1.3}).empty());
  EXPECT_TRUE(g.cell_candidates({0.5, std::numeric_limits<double>::quiet_NaN(), 0.5}).empty());
  EXPECT_EQ(g.box_candidates({0.4, 0.4, 0.9}, {0.6, 0.6, 2.0}), (std::vector<std::size_t>{2, 3}));
  EXPECT_TRUE(g.box_candidates({1.2, 0.1, 0.1}, {0.1, 0.9, 0.9}).empty());
  for (std::size_t c = 0; c < 8; ++c) {
    auto cell = g.cell(c);
    EXPECT_TRUE(std::is_sorted(cell.begin(), cell.end()));
  }
  EXPECT_EQ(g.index(0, -1e300), 0u);
  EXPECT_EQ(g.index(0, 1e300), 1u);
  EXPECT_EQ(g.index(0, std::numeric_limits<double>::quiet_NaN()), 0u);
}

TEST(CsgClassify, RayTargetsAndCubeCases) {
  auto u0 = classify::attempt_uniforms(0), u1 = classify::attempt_uniforms(1);
  EXPECT_EQ(u0, (std::array<double, 3>{0.8597941207808165, 0.39430133835633674, 0.48058787404949177}));
  EXPECT_EQ(u1, (std::array<double, 3>{0.7195882415616331, 0.7964151767126735, 0.9533022129427406}));
  // The centre's first target, each coordinate in the formula's order.
  const double c = 1.0;
  Vec3 r0{1.0 + c * (u0[0] + 0.5), 0.5 + (u0[1] - 0.5) * (c * 0.02), 0.5 + (u0[2] - 0.5) * (c * 0.02)};
  EXPECT_EQ(r0, (Vec3{2.3597941207808164, 0.49788602676712673, 0.49961175748098985}));

  const std::vector<Tri> cube = box_triangles({0, 0, 0}, {1, 1, 1});
  const classify::Box6 box{0, 0, 0, 1, 1, 1};
  const Tri query = cube[0];
  EXPECT_EQ(locate(cube, {0.5, 0.5, 0.5}, query, box), Location::Inside);
  EXPECT_EQ(locate(cube, {2, 0.5, 0.5}, query, box), Location::Outside);
  EXPECT_EQ(locate(cube, {0.5, 0.5, -3}, query, box), Location::Outside);
  EXPECT_EQ(locate({}, {0.5, 0.5, 0.5}, query, box), Location::Outside);
  // Reversed triangles wind the other way: the inside reads as outside.
  std::vector<Tri> reversed;
  for (const Tri& t : cube) reversed.push_back({{t.v[0], t.v[2], t.v[1]}});
  EXPECT_EQ(locate(reversed, {0.5, 0.5, 0.5}, query, box), Location::Outside);

  // On the surface: the face z = 0 (triangle 0 faces -z), queried by a coplanar triangle
  // turning the same way, the other way, and a perpendicular one.
  const Tri same{{Vec3{0, 0, 0}, Vec3{0, 1, 0}, Vec3{1, 1, 0}}}, opposite{{Vec3{0, 0, 0}, Vec3{1, 1, 0}, Vec3{0, 1, 0}}},
      upright{{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 0, 1}}};
  EXPECT_EQ(locate(cube, {0.25, 0.5, 0}, same, box), Location::OnSame);
  EXPECT_EQ(locate(cube, {0.25, 0.5, 0}, opposite, box), Location::OnOpposite);
  EXPECT_EQ(locate(cube, {0.25, 0.5, 0}, upright, box), Location::OnOpposite);
  // An implicit point on the surface: the centroid of a face triangle.
  Tri face = cube[3];
  PreparedPoint centroid{ExactPoint::centroid(face.corner(0), face.corner(1), face.corner(2))};
  TriangleGrid grid = TriangleGrid::build(cube, 1e-6);
  EXPECT_EQ(classify::classify_point(centroid, *centroid.point().to_f64(), face, cube, grid, box), Location::OnSame);
}

TEST(CsgClassify, RayCrossingAndAbandonedAttempts) {
  PreparedPoint below{ExactPoint(0, 0, -1)};
  const Tri flat{{Vec3{-1, -1, 0}, Vec3{1, -1, 0}, Vec3{0, 1, 0}}};
  struct Case {
    const char* name;
    Vec3 target;
    Tri t;
    bool clean;
    int crossing;
  };
  const Case cases[] = {
      {"through the interior", {0, 0, 1}, flat, true, 1},
      {"both ends below", {0, 0, -0.5}, flat, true, 0},
      {"past the triangle", {5, 5, 1}, flat, true, 0},
      {"target in the plane", {3, 3, 0}, flat, false, 0},
      {"through an edge", {0, -2, 1}, flat, false, 0},
      {"through a vertex", {0, 2, 1}, flat, false, 0},
      {"reversed triangle", {0, 0, 1}, {{flat.v[0], flat.v[2], flat.v[1]}}, true, -1},
  };
  for (const Case& c : cases) {
    auto x = classify::ray_crossing(below, c.target, c.t);
    EXPECT_EQ(x.clean, c.clean) << c.name;
    EXPECT_EQ(x.crossing, c.crossing) << c.name;
  }
  // A point in the triangle's plane adds nothing and stays clean.
  PreparedPoint beside{ExactPoint(5, 0, 0)};
  auto x = classify::ray_crossing(beside, {6, 0, 3}, flat);
  EXPECT_TRUE(x.clean);
  EXPECT_EQ(x.crossing, 0);

  // A box whose bottom face lies in the plane of the centre's first target: that ray
  // is abandoned, the next decides.
  const double zb = 0.49961175748098985;
  const std::vector<Tri> slab = box_triangles({0, 0, zb}, {1, 1, 1});
  PreparedPoint centre{ExactPoint(0.5, 0.5, 0.5)};
  EXPECT_FALSE(classify::ray_crossing(centre, {2.3597941207808164, 0.49788602676712673, zb}, slab[0]).clean);
  EXPECT_EQ(locate(slab, {0.5, 0.5, 0.5}, slab[0], {0, 0, zb, 1, 1, 1}), Location::Inside);
  EXPECT_EQ(locate(slab, {0.5, 0.5, 0.45}, slab[0], {0, 0, zb, 1, 1, 1}), Location::Outside);
}

namespace {

std::vector<IndexPair> pairs_of(const std::vector<Vec3>& points, const std::vector<TriangleIndices>& tris) {
  auto r = selfcheck::improper_pairs(points, tris);
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return r.ok() ? *r : std::vector<IndexPair>{};
}

}  // namespace

TEST(CsgSelfCheck, Cases) {
  const std::vector<Vec3> p{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},  {0, 0, 1},  {0.25, 0.25, 0},
                            {2, 0, 0}, {0, 2, 0}, {-1, 0, 0}, {0, -1, 0}, {0.5, 0, 0}, {0.1, 0.1, 0},
                            {0.2, 0.1, 0}, {0.1, 0.2, 0}, {0, 0, 0}, {1, 0, 1}, {1, 0, 0}};
  struct Case {
    const char* name;
    std::vector<TriangleIndices> tris;
    std::vector<IndexPair> want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one proper triangle", {{0, 1, 2}}, {}},
      {"collinear corners", {{0, 10, 1}}, {{0, 0}}},
      {"same indices, rotated", {{0, 1, 2}, {1, 2, 0}}, {{0, 1}}},
      {"same indices, reversed", {{0, 1, 2}, {0, 2, 1}}, {{0, 1}}},
      {"shared edge at an angle", {{0, 1, 2}, {1, 0, 4}}, {}},
      {"shared edge, coplanar, opposite sides", {{0, 1, 2}, {1, 0, 9}}, {}},
      {"shared edge, coplanar, same side (fold)", {{0, 1, 2}, {1, 0, 5}}, {{0, 1}}},
      {"shared vertex only", {{0, 1, 2}, {0, 8, 4}}, {}},
      {"shared vertex, coplanar, disjoint angles", {{0, 1, 2}, {0, 8, 9}}, {}},
      {"shared vertex, coplanar, overlapping angles", {{0, 1, 2}, {0, 3, 7}}, {{0, 1}}},
      {"shared vertex, edge along edge", {{0, 1, 2}, {0, 6, 9}}, {{0, 1}}},
      {"duplicate point touching", {{0, 1, 2}, {14, 8, 4}}, {{0, 1}}},
      {"coplanar, one inside the other", {{0, 6, 7}, {11, 12, 13}}, {{0, 1}}},
      {"touching along a segment, no shared index", {{0, 1, 2}, {5, 15, 13}}, {{0, 1}}},
      {"boxes touching, triangles apart", {{0, 1, 2}, {6, 3, 15}}, {}},
      {"boxes touching, triangles touching at a duplicate point", {{0, 1, 2}, {16, 6, 15}}, {{0, 1}}},
      {"degenerate crossing another", {{0, 1, 2}, {11, 4, 4}}, {{1, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pairs_of(p, c.tris), c.want) << c.name;

  // A point with NaN coordinates: its triangle has no area, the others are still paired.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Vec3> with_nan = p;
  with_nan.push_back({nan, nan, nan});
  EXPECT_EQ(pairs_of(with_nan, {{0, 1, 2}, {5, 15, 13}, {17, 3, 4}}), (std::vector<IndexPair>{{0, 1}, {2, 2}}));
  // Infinite coordinates likewise, also where a projection drops them: the y = +-inf
  // triangle once looked proper in the y-dropping projection and stopped the check with
  // an internal error, as did its box's NaN centre in the box tree (the candidates now
  // come from the sweep).
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Vec3> with_inf = p;
  with_inf.push_back({0, inf, 0});
  with_inf.push_back({1, -inf, 0});
  EXPECT_EQ(pairs_of(with_inf, {{0, 1, 2}, {5, 15, 13}, {17, 18, 4}, {0, 6, 7}, {11, 12, 13}}),
            (std::vector<IndexPair>{{0, 1}, {0, 3}, {0, 4}, {1, 3}, {2, 2}, {3, 4}}));
  // Coordinates near the largest double are checked like any others: a fan of four
  // triangles in the plane x = 1.5e308 and one folded onto the first.
  const double big = 1.5e308;
  const std::vector<Vec3> far{{big, 0, 0}, {big, big, 0}, {big, 0, big}, {big, -big, 0}, {big, 0, -big}, {big, 1e300, 1e300}};
  EXPECT_EQ(pairs_of(far, {{0, 1, 2}, {0, 5, 1}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}}), (std::vector<IndexPair>{{0, 1}}));

  // Out of range: an index error naming the triangle.
  auto bad = selfcheck::improper_pairs(p, std::vector<TriangleIndices>{{0, 1, 2}, {0, 1, 17}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, quellon::ErrorKind::Index);
  EXPECT_EQ(bad.error().message, "self-check: triangle 1 names point 17 of 17");
}

TEST(CsgSelfCheck, Wedge) {
  const Vec3 v{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
  struct Case {
    Vec3 p;
    bool in;
  };
  for (const Case& k : {Case{{1, 1, 0}, true}, Case{{2, 0, 0}, true}, Case{{-1, 1, 0}, false}, Case{{1, -1, 0}, false},
                        Case{{0, 0, 0}, true}, Case{{-1, -1, 0}, false}})
    EXPECT_EQ(selfcheck::any_in_wedge(std::vector<Vec3>{k.p}, v, b, c, Axis::Z), k.in)
        << k.p[0] << " " << k.p[1];
  EXPECT_TRUE(selfcheck::any_in_wedge(std::vector<Vec3>{{-1, -1, 0}, {1, 1, 0}}, v, b, c, Axis::Z));
  EXPECT_FALSE(selfcheck::any_in_wedge({}, v, b, c, Axis::Z));
}
