// The adjacency mesh, the point store, the constrained re-triangulation and its parallel
// stage on hand-made cases: links checked against the rotation of every fan, orientations
// against the plain predicates, triangulations against exact areas and edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/arrange.hpp"
#include "geometry-kernel/csg/point_store.hpp"
#include "geometry-kernel/csg/tri_mesh.hpp"
#include "geometry-kernel/csg/triangulate.hpp"
#include "geometry-kernel/tests/csg_test_support.hpp"

using namespace tessark;
using arrange::CutList;
using arrange::ExactSegment;
using arrange::SegmentSource;
using Triple = TriMesh::Triple;

namespace {

using tessark::testing::internal_message;

constexpr std::size_t kNone = NONE;

// Every neighbour link is mutual across the reversed edge, every recorded vertex
// triangle has the vertex, and every edge is found from both its ends' fans.
void expect_consistent(const TriMesh& m) {
  for (std::size_t t = 0; t < m.size(); ++t)
    for (int k = 0; k < 3; ++k) {
      const std::pair<std::size_t, int> at{t, k};
      EXPECT_EQ(m.find_edge(m.corner(t, k), m.corner(t, (k + 1) % 3)), at);
      EXPECT_EQ(m.find_edge_into(m.corner(t, k), m.corner(t, (k + 1) % 3)), at);
      std::size_t n = m.neighbour(t, k);
      if (n == kNone) continue;
      std::size_t x = m.corner(t, k), y = m.corner(t, (k + 1) % 3);
      int back = -1;
      for (int e = 0; e < 3; ++e)
        if (m.corner(n, e) == y && m.corner(n, (e + 1) % 3) == x) back = e;
      ASSERT_GE(back, 0) << "triangle " << t << " edge " << k;
      EXPECT_EQ(m.neighbour(n, back), t);
    }
  for (std::size_t v = 0; v < m.vertex_triangle.size(); ++v) {
    std::size_t t = m.triangle_at(v);
    if (t == kNone) continue;
    const Triple c = m.corners(t);
    EXPECT_TRUE(c[0] == v || c[1] == v || c[2] == v) << "vertex " << v;
  }
}

std::vector<std::size_t> sorted(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(CsgTriMesh, SeedsFansAndEdges) {
  TriMesh one = TriMesh::from_seeds({{0, 1, 2}});
  EXPECT_EQ(one.neighbours(0), (Triple{kNone, kNone, kNone}));
  EXPECT_EQ(one.vertex_fan(0), std::vector<std::size_t>{0});
  EXPECT_EQ(one.find_edge(0, 1), (std::pair<std::size_t, int>{0, 0}));
  EXPECT_FALSE(one.find_edge(1, 0).has_value());
  EXPECT_TRUE(one.vertex_fan(7).empty());

  TriMesh two = TriMesh::from_seeds({{0, 1, 2}, {2, 1, 3}});
  EXPECT_EQ(two.neighbour(0, 1), 1u);
  EXPECT_EQ(two.neighbour(1, 0), 0u);
  expect_consistent(two);

  // A hexagon fan around 0: the interior vertex sees each triangle once, in rotation
  // order; a boundary vertex sees both sides of its recorded triangle.
  TriMesh hex = TriMesh::from_seeds({{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}, {0, 5, 6}, {0, 6, 1}});
  expect_consistent(hex);
  EXPECT_EQ(hex.vertex_fan(0), (std::vector<std::size_t>{5, 0, 1, 2, 3, 4}));
  TriMesh strip = TriMesh::from_seeds({{0, 1, 2}, {0, 2, 3}, {0, 3, 4}});
  strip.vertex_triangle[0] = 1;
  EXPECT_EQ(strip.vertex_fan(0), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(strip.find_edge(0, 3), (std::pair<std::size_t, int>{2, 0}));
  EXPECT_EQ(strip.find_edge(3, 0), (std::pair<std::size_t, int>{1, 2}));
}

TEST(CsgTriMesh, SplitsAndFlips) {
  // Interior split: a closed fan of three around the new point.
  TriMesh m = TriMesh::from_seeds({{0, 1, 2}});
  m.split_triangle(0, 3);
  ASSERT_EQ(m.size(), 3u);
  expect_consistent(m);
  EXPECT_EQ(sorted(m.vertex_fan(3)), (std::vector<std::size_t>{0, 1, 2}));
  for (std::size_t t = 0; t < 3; ++t) {
    int inner = 0;
    for (std::size_t n : m.neighbours(t)) inner += n != kNone;
    EXPECT_EQ(inner, 2);
  }

  // A boundary edge adds one triangle, an inner edge two.
  struct Case {
    std::vector<Triple> seeds;
    std::size_t t;
    int e;
    std::size_t added;
  };
  for (const Case& c : {Case{{{0, 1, 2}}, 0, 1, 1}, Case{{{0, 1, 2}, {2, 1, 3}}, 0, 1, 2},
                        Case{{{0, 1, 2}, {2, 1, 3}}, 1, 0, 2}, Case{{{0, 1, 2}, {2, 1, 3}}, 1, 2, 1}}) {
    TriMesh s = TriMesh::from_seeds(c.seeds);
    std::size_t before = s.size();
    s.split_edge(c.t, c.e, 9);
    EXPECT_EQ(s.size() - before, c.added);
    expect_consistent(s);
    for (const Triple& tri : s.triangle_list()) EXPECT_TRUE(tri[0] != tri[1] && tri[1] != tri[2] && tri[0] != tri[2]);
  }

  // Flipping the diagonal of a quadrilateral and flipping back restores every triangle
  // in its place; the new diagonal is edge 2 of both.
  TriMesh q = TriMesh::from_seeds({{0, 1, 2}, {2, 1, 3}, {1, 0, 4}});
  auto before = q.triangle_list();
  q.flip(0, 1, 1, 2);
  expect_consistent(q);
  EXPECT_EQ(q.corners(0), (Triple{0, 1, 3}));
  EXPECT_EQ(q.corners(1), (Triple{3, 2, 0}));
  q.flip(1, 0, 0, 3);
  expect_consistent(q);
  auto corner_sets = [](const TriMesh& m) {
    std::multiset<std::vector<std::size_t>> out;
    for (const Triple& t : m.triangle_list()) out.insert(sorted({t[0], t[1], t[2]}));
    return out;
  };
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(corner_sets(q), corner_sets(TriMesh::from_seeds(before)));
  EXPECT_TRUE(q.find_edge(1, 2).has_value() && q.find_edge(2, 1).has_value());
  EXPECT_EQ(q.corners(2), before[2]);

  EXPECT_EQ(internal_message([&] { q.flip(0, 1, 0, 2); }), "edge of the left triangle");
  EXPECT_EQ(internal_message([&] { q.set_triangle(9, {0, 1, 2}, {kNone, kNone, kNone}); }), "index out of range");
}

namespace {

// The line x = 1, y = 1 (through (1, 1, +-5)) meets the plane z = 0 at (1, 1, 0).
ExactPoint on_vertical_line(double x, double y, double z0, double z1) {
  return ExactPoint::line_plane({x, y, z0}, {x, y, z1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
}

// Every triple of a store of pts, repeated indices too, against the plain predicate.
void expect_store_orientations(const std::vector<ExactPoint>& pts, int axis) {
  PointStore store(pts, axis);
  for (std::size_t a = 0; a < pts.size(); ++a)
    for (std::size_t b = 0; b < pts.size(); ++b)
      for (std::size_t c = 0; c < pts.size(); ++c) {
        Sign want = (a == b || b == c || a == c) ? Sign::Zero : orient2d_projected(pts[a], pts[b], pts[c], axis);
        ASSERT_EQ(store.orient(a, b, c), want) << a << " " << b << " " << c << " axis " << axis;
      }
}

}  // namespace

TEST(CsgPointStore, InsertAndOrient) {
  std::vector<ExactPoint> seeds{ExactPoint(0, 0, 0), ExactPoint(4, 0, 0), ExactPoint(0, 4, 0)};
  PointStore store(seeds, 2);
  // An explicit point equal to a corner, also with a negative zero.
  EXPECT_EQ(store.insert(ExactPoint(4, -0.0, 0)), 1u);
  EXPECT_EQ(store.size(), 3u);
  // One implicit point from two different constructions: the first index wins.
  std::size_t a = store.insert(on_vertical_line(1, 1, -5, 5));
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(store.insert(on_vertical_line(1, 1, 7, -2)), a);
  EXPECT_EQ(store.insert(ExactPoint(1, 1, 0)), a);
  EXPECT_EQ(store.size(), 4u);

  // Repeated indices are Zero for any points.
  EXPECT_EQ(store.orient(0, 0, 1), Sign::Zero);
  EXPECT_EQ(store.orient(1, 2, 1), Sign::Zero);
  EXPECT_EQ(store.orient(0, 1, 2), Sign::Positive);
  EXPECT_EQ(store.orient(0, 2, 1), Sign::Negative);

  // A common source makes three points collinear without looking at them.
  store.add_source(0, 5);
  store.add_source(1, 5);
  store.add_source(2, 5);
  store.add_source(2, 5);
  EXPECT_EQ(store.sources(2).size(), 1u);
  EXPECT_EQ(store.orient(0, 1, 2), Sign::Zero);
}

TEST(CsgPointStore, CommonConstructionLine) {
  // A line-plane point on the line through two stored explicit points is collinear with
  // them by construction: no exact arithmetic runs.
  Vec3 l1{0.1, 0.3, -1.7}, l2{0.7, 1.9, 2.3};
  std::vector<ExactPoint> seeds{ExactPoint(l1), ExactPoint(l2), ExactPoint(5, -3, 0)};
  PointStore store(seeds, 2);
  std::size_t x = store.insert(ExactPoint::line_plane(l1, l2, {0, 0, 0.2}, {1, 0, 0.2}, {0, 1, 0.3}));
  std::size_t y = store.insert(ExactPoint::line_plane(l2, l1, {0, 0, 0.9}, {1, 0, 0.9}, {0, 1, 0.9}));
  EXPECT_EQ(store.orient(0, 1, x), Sign::Zero);
  EXPECT_EQ(store.orient(x, y, 0), Sign::Zero);
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, x, y}) EXPECT_FALSE(store.projected(i).has_exact());
  // Off the line the same points need their exact coordinates or a filter.
  EXPECT_NE(store.orient(0, 2, x), Sign::Zero);
}

TEST(CsgPointStore, ExplicitOrientationMatchesPredicate) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int axis = 0; axis < 3; ++axis) {
    std::vector<ExactPoint> pts;
    for (int i = 0; i < 12; ++i) pts.emplace_back(u(rng), u(rng), u(rng));
    // Exactly collinear triples too: points on a line through two grid points.
    pts.emplace_back(0.5, 0.25, 0.125);
    pts.emplace_back(1.0, 0.5, 0.25);
    pts.emplace_back(1.5, 0.75, 0.375);
    expect_store_orientations(pts, axis);
  }
}

TEST(CsgPointStore, MixedPointsOrientationMatchesPredicate) {
  // Points whose projected doubles are exact (explicit ones, a vertical line through a
  // horizontal plane) next to ones whose are not (an oblique line and plane), with triples
  // collinear or off by one unit in the last place, where the floating-point filter
  // cannot settle the sign and later stages must.
  const double tiny = 0x1p-52;
  std::vector<ExactPoint> pts{ExactPoint(0.1, 0.1, 0.7),
                              ExactPoint(0.3, 0.3, 0.7),
                              ExactPoint(0.2, 0.2 + tiny, 0.7),
                              ExactPoint(0.2, 0.2, 0.7),
                              ExactPoint(0.7, -0.4, 0.7),
                              ExactPoint(1.0 / 3.0, 0.5, 0.7),
                              ExactPoint::line_plane({0.2, 0.2, -3}, {0.2, 0.2, 4}, {0, 0, 0.7}, {1, 0, 0.7}, {0, 1, 0.7}),
                              ExactPoint::line_plane({0.5, 0.5, -1}, {0.5, 0.5, 2}, {5, 1, 0.7}, {1, 5, 0.7}, {0, 0, 0.7}),
                              ExactPoint::line_plane({0.7, -0.4, -1}, {0.7, -0.4, 1}, {0, 0, 0.7}, {1, 0, 0.7}, {0, 1, 0.7}),
                              ExactPoint::line_plane({0.1, 0.3, -1.1}, {0.6, -0.2, 2.9}, {0, 0, 0.7}, {1, 0, 0.7}, {0, 1, 0.7}),
                              ExactPoint::line_plane({0, 0, 0.7}, {0.9, 0.9, 0.7}, {0.4, -1, -1}, {0.4, 1, -1}, {0.4, 0, 1}),
                              ExactPoint::line_plane({-0.3, 0.9, 0.2}, {0.8, -0.6, 1.3}, {0, 0, 0.1}, {1, 0, 0.3}, {0, 1, 0.2})};
  for (int axis = 0; axis < 3; ++axis) {
    expect_store_orientations(pts, axis);
  }
  // Points a few units in the last place off the line through (12, 12) and (24, 24),
  // where a plain double determinant often has the wrong sign.
  std::vector<ExactPoint> near_line{ExactPoint(12, 12, 0), ExactPoint(24, 24, 0)};
  for (int i = 40; i < 44; ++i)
    for (int j = 46; j < 50; ++j) near_line.emplace_back(0.5 + i * 0x1p-53, 0.5 + j * 0x1p-53, 0.0);
  expect_store_orientations(near_line, 2);
  // Source ids 64 apart are different sources: the turn stays; one id on all three
  // makes them collinear.
  PointStore store(pts, 2);
  ASSERT_EQ(store.orient(0, 4, 5), Sign::Positive);
  store.add_source(0, 3);
  store.add_source(4, 67);
  store.add_source(5, 131);
  EXPECT_EQ(store.orient(0, 4, 5), Sign::Positive);
  store.add_source(5, 67);
  store.add_source(0, 67);
  EXPECT_EQ(store.orient(0, 4, 5), Sign::Zero);
}

TEST(CsgPointStore, IndexedInsertKeepsFirstEqual) {
  // Past a few dozen points the store looks points up by their nearest doubles; seed
  // corners may repeat, and the first equal point still wins.
  std::vector<ExactPoint> seeds;
  for (int i = 0; i < 40; ++i) seeds.emplace_back(i % 20, 0.5 * (i % 20), 0.0);
  PointStore store(seeds, 2);
  EXPECT_EQ(store.insert(ExactPoint(7, 3.5, 0)), 7u);
  EXPECT_EQ(store.insert(on_vertical_line(7, 3.5, -1, 3)), 7u);
  std::size_t k = store.insert(on_vertical_line(0.1, 0.2, -1, 3));
  EXPECT_EQ(k, 40u);
  EXPECT_EQ(store.insert(on_vertical_line(0.1, 0.2, 5, 2)), k);
  EXPECT_EQ(store.insert(ExactPoint(0.1, 0.2, 0)), k);
  // Doubles equal, points not: a second index.
  EXPECT_EQ(store.insert(ExactPoint(0.1, 0.2, 1e-300)), k + 1);
  EXPECT_EQ(store.size(), k + 2);
  // The same constructions again, at once (the line's ends swapped too) and after a few
  // other points: still the first equal points.
  EXPECT_EQ(store.insert(on_vertical_line(7, 3.5, 3, -1)), 7u);
  EXPECT_EQ(store.insert(on_vertical_line(7, 3.5, -1, 3)), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(store.insert(ExactPoint(30 + i, 1, 0)), k + 2 + i);
  EXPECT_EQ(store.insert(on_vertical_line(0.1, 0.2, 2, 5)), k);
  EXPECT_EQ(store.insert(on_vertical_line(7, 3.5, 3, -1)), 7u);
  EXPECT_EQ(store.size(), k + 8);
}

namespace {

using tessark::testing::q;
using tessark::testing::QPoint;
using tessark::testing::rational;
using tessark::testing::area2;

bool has_edge(const Retriangulation& r, std::size_t a, std::size_t b) {
  for (const auto& t : r.triangles)
    for (int k = 0; k < 3; ++k)
      if ((t[k] == a && t[(k + 1) % 3] == b) || (t[k] == b && t[(k + 1) % 3] == a)) return true;
  return false;
}

// The index of the point equal to p, or none.
std::optional<std::size_t> index_of(const Retriangulation& r, const ExactPoint& p) {
  for (std::size_t i = 0; i < r.points.size(); ++i)
    if (ExactPoint::exact_eq(r.points[i], p)) return i;
  return std::nullopt;
}

// Every triangle turns with the projection and the areas add up to the seed's.
void expect_covers(const Retriangulation& r, const mpq_class& seed_area2) {
  std::vector<QPoint> pts;
  for (const ExactPoint& p : r.points) pts.push_back(rational(p));
  mpq_class total = 0;
  for (const auto& t : r.triangles) {
    mpq_class a = area2(pts[t[0]], pts[t[1]], pts[t[2]], r.axis);
    EXPECT_EQ(tessark::testing::sign_of(a), r.orientation);
    total += a;
  }
  EXPECT_EQ(total, seed_area2);
}

const Tri kTri{{Vec3{0, 0, 0}, Vec3{4, 0, 0}, Vec3{0, 4, 0}}};

ExactSegment edge_segment(Vec3 a, Vec3 b) { return {{SegmentSource::Kind::Edge, {}, a, b}, ExactPoint(a), ExactPoint(b)}; }

Retriangulation cut(const Tri& t, std::vector<ExactPoint> points, std::vector<ExactSegment> segments) {
  auto r = triangulate::triangulate_cut_triangle(t, points, segments);
  if (!r.ok()) ADD_FAILURE() << r.error();
  return r.ok() ? std::move(r).value() : Retriangulation{};
}

}  // namespace

TEST(CsgTriangulate, PointsIntoOneTriangle) {
  const mpq_class full = 16;
  struct Case {
    const char* name;
    std::vector<ExactPoint> points;
    std::size_t n_points, n_triangles;
  };
  const Case cases[] = {
      {"no cuts", {}, 3, 1},
      {"interior", {ExactPoint(1, 1, 0)}, 4, 3},
      {"on an edge", {ExactPoint(2, 0, 0)}, 4, 2},
      {"a corner", {ExactPoint(4, 0, 0), on_vertical_line(0, 4, -3, 1)}, 3, 1},
      {"repeated", {on_vertical_line(1, 1, -1, 1), ExactPoint(1, 1, 0), on_vertical_line(1, 1, 2, 1)}, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Retriangulation r = cut(kTri, c.points, {});
    EXPECT_EQ(r.points.size(), c.n_points);
    EXPECT_EQ(r.triangles.size(), c.n_triangles);
    EXPECT_EQ(r.axis, Axis::Z);
    EXPECT_EQ(r.orientation, Sign::Positive);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(ExactPoint::structural_eq(r.points[k], kTri.corner(k)));
    expect_covers(r, full);
  }
  Retriangulation none = cut(kTri, {}, {});
  EXPECT_EQ(none.triangles, (std::vector<std::array<std::size_t, 3>>{{0, 1, 2}}));
  // A clockwise triangle in the x = 0 plane keeps its projection.
  Tri side{{Vec3{0, 0, 0}, Vec3{0, 0, 2}, Vec3{0, 3, 0}}};
  Retriangulation s = cut(side, {ExactPoint(0, 1, 0.5)}, {});
  EXPECT_EQ(s.axis, Axis::X);
  EXPECT_EQ(s.orientation, Sign::Negative);
  expect_covers(s, -6);
}

TEST(CsgTriangulate, Constraints) {
  // One segment from edge to edge becomes an edge.
  {
    Tri cutter{{Vec3{2, 0, -1}, Vec3{0, 2, -1}, Vec3{1, 1, 1}}};
    ExactSegment s{{SegmentSource::Kind::Plane, cutter, {}, {}}, ExactPoint(2, 0, 0), ExactPoint(0, 2, 0)};
    Retriangulation r = cut(kTri, {}, {s});
    EXPECT_TRUE(has_edge(r, *index_of(r, s.p), *index_of(r, s.q)));
    expect_covers(r, 16);
  }
  // Two segments of different sources cross inside: one crossing point, and both halves
  // of each are edges. Edge and Plane sources give the same point.
  Tri plane_x{{Vec3{1, 0, -1}, Vec3{1, 1, -1}, Vec3{1, 0, 1}}}, plane_y{{Vec3{0, 1, -1}, Vec3{0, 1, 1}, Vec3{1, 1, -1}}};
  std::vector<std::vector<ExactSegment>> crossings = {
      {edge_segment({1, 0, 0}, {1, 2, 0}), edge_segment({0, 1, 0}, {2, 1, 0})},
      {{{SegmentSource::Kind::Plane, plane_x, {}, {}}, ExactPoint(1, 0, 0), ExactPoint(1, 2, 0)},
       {{SegmentSource::Kind::Plane, plane_y, {}, {}}, ExactPoint(0, 1, 0), ExactPoint(2, 1, 0)}},
      {{{SegmentSource::Kind::Plane, plane_x, {}, {}}, ExactPoint(1, 0, 0), ExactPoint(1, 2, 0)},
       edge_segment({0, 1, 0}, {2, 1, 0})},
  };
  for (const auto& segs : crossings) {
    Retriangulation r = cut(kTri, {}, segs);
    EXPECT_EQ(r.points.size(), 8u);
    auto x = index_of(r, ExactPoint(1, 1, 0));
    ASSERT_TRUE(x.has_value());
    EXPECT_FALSE(r.points[*x].is_explicit());
    for (const ExactSegment& s : segs) {
      EXPECT_TRUE(has_edge(r, *index_of(r, s.p), *x));
      EXPECT_TRUE(has_edge(r, *x, *index_of(r, s.q)));
    }
    expect_covers(r, 16);
  }
  // A point of another source on a constraint splits it; a segment whose ends are one
  // point adds that point only.
  {
    ExactSegment s = edge_segment({0.5, 0.5, 0}, {2, 2, 0});
    ExactSegment dot{{SegmentSource::Kind::Edge, {}, {3, 0, 0}, {3, 1, 0}}, ExactPoint(3, 0.5, 0),
                     on_vertical_line(3, 0.5, 4, 1)};
    Retriangulation r = cut(kTri, {ExactPoint(1, 1, 0)}, {s, dot});
    std::size_t a = *index_of(r, s.p), m = *index_of(r, ExactPoint(1, 1, 0)), b = *index_of(r, s.q);
    EXPECT_TRUE(has_edge(r, a, m));
    EXPECT_TRUE(has_edge(r, m, b));
    EXPECT_FALSE(has_edge(r, a, b));
    EXPECT_EQ(r.points.size(), 7u);
    expect_covers(r, 16);
  }
}

TEST(CsgTriangulate, CocircularTieTakesTheSmallestCorner) {
  // Four points on one circle: the diagonal touches the smallest by x, then y, then z,
  // whatever the insertion order; with implicit points the filters cannot tell, and only
  // the exact in-circle test applies the rule.
  const Vec3 ring[4] = {{2, 1.5, 0}, {1.5, 2, 0}, {1, 1.5, 0}, {1.5, 1, 0}};
  const ExactPoint smallest(1, 1.5, 0);
  std::vector<int> order{0, 1, 2, 3};
  std::set<bool> lex_without_exact;
  do {
    std::vector<ExactPoint> explicit_pts, implicit_pts;
    for (int k : order) {
      explicit_pts.emplace_back(ring[k]);
      implicit_pts.push_back(on_vertical_line(ring[k][0], ring[k][1], -2, 5));
    }
    auto diagonal_at_smallest = [&](const Retriangulation& r) {
      std::size_t s = *index_of(r, smallest), far = *index_of(r, ExactPoint(2, 1.5, 0));
      bool other = has_edge(r, *index_of(r, ExactPoint(1.5, 1, 0)), *index_of(r, ExactPoint(1.5, 2, 0)));
      EXPECT_NE(has_edge(r, s, far), other);
      return has_edge(r, s, far);
    };
    EXPECT_TRUE(diagonal_at_smallest(cut(kTri, explicit_pts, {})));
    std::vector<ExactPoint> seeds{kTri.corner(0), kTri.corner(1), kTri.corner(2)};
    auto exact = triangulate_constrained({Axis::Z, Sign::Positive}, kTri, seeds, {{0, 1, 2}}, implicit_pts, {}, true);
    ASSERT_TRUE(exact.ok());
    EXPECT_TRUE(diagonal_at_smallest(*exact));
    auto filtered = triangulate_constrained({Axis::Z, Sign::Positive}, kTri, seeds, {{0, 1, 2}}, implicit_pts, {}, false);
    ASSERT_TRUE(filtered.ok());
    lex_without_exact.insert(diagonal_at_smallest(*filtered));
  } while (std::next_permutation(order.begin(), order.end()));
  // Without the exact test the insertion order decides: both diagonals occur.
  EXPECT_EQ(lex_without_exact.size(), 2u);
}

TEST(CsgTriangulate, FailureTexts) {
  auto failure = [](const Tri& t, std::vector<ExactPoint> points, std::vector<ExactSegment> segments) {
    auto r = triangulate::triangulate_cut_triangle(t, points, segments);
    return r.ok() ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(failure(kTri, {ExactPoint(1, 1, 0), ExactPoint(5, 5, 0)}, {}),
            "vertex 4 lies outside the facet\n  vertex: [5.0, 5.0, 0.0] axis Z orientation Positive\n"
            "  seed corners: [0.0, 0.0, 0.0] | [4.0, 0.0, 0.0] | [0.0, 4.0, 0.0] (3 tris)");
  Tri tiny{{Vec3{0, 0, 1e-5}, Vec3{0, 1e20, 1e-5}, Vec3{-2, 0, 1e-5}}};
  EXPECT_EQ(failure(tiny, {ExactPoint(1, 1, 1e-5)}, {}),
            "vertex 3 lies outside the facet\n  vertex: [1.0, 1.0, 1e-5] axis Z orientation Positive\n"
            "  seed corners: [0.0, 0.0, 1e-5] | [0.0, 1e20, 1e-5] | [-2.0, 0.0, 1e-5] (1 tris)");
  // Off the plane but on a corner in the projection.
  EXPECT_EQ(failure(kTri, {ExactPoint(4, 0, 1)}, {}), "vertex 3 coincides with a corner");

  // A constraint across the notch of an L-shaped region leaves it.
  std::vector<ExactPoint> l_points{ExactPoint(0, 0, 0), ExactPoint(2, 0, 0), ExactPoint(2, 1, 0),
                                   ExactPoint(1, 1, 0), ExactPoint(1, 2, 0), ExactPoint(0, 2, 0)};
  std::vector<std::array<std::size_t, 3>> l_tris{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}};
  auto r = triangulate_constrained({Axis::Z, Sign::Positive}, kTri, l_points, l_tris, {},
                                   std::vector<ExactSegment>{edge_segment({1.8, 0.5, 0}, {0.5, 1.8, 0})}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "constraint 6-7 leaves the facet");
}

TEST(CsgRetriangulateStage, OrderAndFailures) {
  EXPECT_TRUE(arrange::retriangulate_cut_triangles({}, {})->empty());
  std::vector<Tri> tris;
  for (int i = 0; i < 8; ++i) tris.push_back({{Vec3{0, 0, double(i)}, Vec3{4, 0, double(i)}, Vec3{0, 4, double(i)}}});
  std::vector<CutList> cuts(tris.size());
  cuts[2].points.emplace_back(1, 1, 2);
  auto ok = arrange::retriangulate_cut_triangles(tris, cuts);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*ok)[i].triangles.size(), i == 2 ? 3u : 1u);
    EXPECT_TRUE(ExactPoint::structural_eq((*ok)[i].points[0], tris[i].corner(0)));
  }
  // Two failing triangles: the lower index is reported, with any number of workers.
  cuts[5].points.emplace_back(9, 9, 5);
  cuts[3].points.emplace_back(-1, 0, 3);
  for (std::size_t workers : {1, 2, 8}) {
    quellon::pool::run_with_threads(workers, [&] {
      auto r = arrange::retriangulate_cut_triangles(tris, cuts);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().facet, 3u);
      EXPECT_EQ(to_text(r.error()),
                "facet 3: vertex 3 lies outside the facet\n  vertex: [-1.0, 0.0, 3.0] axis Z orientation Positive\n"
                "  seed corners: [0.0, 0.0, 3.0] | [4.0, 0.0, 3.0] | [0.0, 4.0, 3.0] (1 tris)");
    });
  }
}

namespace {

bool same_result(const Retriangulation& a, const Retriangulation& b) {
  if (a.axis != b.axis || a.orientation != b.orientation || a.triangles != b.triangles) return false;
  if (a.points.size() != b.points.size()) return false;
  for (std::size_t i = 0; i < a.points.size(); ++i)
    if (!ExactPoint::structural_eq(a.points[i], b.points[i])) return false;
  return true;
}

// Whether x lies on the closed segment p-q (all exact).
bool on_segment(const QPoint& p, const QPoint& q, const QPoint& x) {
  QPoint d{q[0] - p[0], q[1] - p[1], q[2] - p[2]}, e{x[0] - p[0], x[1] - p[1], x[2] - p[2]};
  if (d[1] * e[2] != d[2] * e[1] || d[2] * e[0] != d[0] * e[2] || d[0] * e[1] != d[1] * e[0]) return false;
  mpq_class t = d[0] * e[0] + d[1] * e[1] + d[2] * e[2], len = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  return t >= 0 && t <= len;
}

// Whether x may lie in the box of a-b (nearest doubles, a generous margin): a cheap
// first test before the rational one.
bool near_box(const Vec3& a, const Vec3& b, const Vec3& x) {
  for (int k = 0; k < 3; ++k) {
    double margin = 1e-9 * (1 + std::fabs(a[k]) + std::fabs(b[k]));
    if (x[k] < std::min(a[k], b[k]) - margin || x[k] > std::max(a[k], b[k]) + margin) return false;
  }
  return true;
}

// d against the circle through a, b, c in the projection: the classical determinant.
Sign incircle(const QPoint& a, const QPoint& b, const QPoint& c, const QPoint& d, Axis axis) {
  int u = (static_cast<int>(axis) + 1) % 3, v = (static_cast<int>(axis) + 2) % 3;
  auto row = [&](const QPoint& p) {
    mpq_class x = p[u] - d[u], y = p[v] - d[v];
    return std::array<mpq_class, 3>{x, y, x * x + y * y};
  };
  auto ra = row(a), rb = row(b), rc = row(c);
  mpq_class det = ra[0] * (rb[1] * rc[2] - rb[2] * rc[1]) - ra[1] * (rb[0] * rc[2] - rb[2] * rc[0]) +
                  ra[2] * (rb[0] * rc[1] - rb[1] * rc[0]);
  return tessark::testing::sign_of(det);
}

// The properties of one re-triangulated cut triangle, each against exact rationals:
// orientation and exact area, every cut a vertex or a chain of edges, every other inner
// edge locally Delaunay.
void expect_valid_retriangulation(const Tri& t, const CutList& cuts, const Retriangulation& r) {
  std::vector<QPoint> pts;
  std::vector<Vec3> near;
  for (const ExactPoint& p : r.points) {
    pts.push_back(rational(p));
    near.push_back(*p.to_f64());
  }
  QPoint c0{q(t.v[0][0]), q(t.v[0][1]), q(t.v[0][2])}, c1{q(t.v[1][0]), q(t.v[1][1]), q(t.v[1][2])},
      c2{q(t.v[2][0]), q(t.v[2][1]), q(t.v[2][2])};
  expect_covers(r, area2(c0, c1, c2, r.axis));
  for (const ExactPoint& p : cuts.points) EXPECT_TRUE(index_of(r, p).has_value());
  std::vector<std::pair<std::size_t, std::size_t>> constraint_edges;
  for (const ExactSegment& s : cuts.segments) {
    QPoint p = rational(s.p), qq = rational(s.q);
    std::vector<std::pair<mpq_class, std::size_t>> along;
    Vec3 dp = *s.p.to_f64(), dq = *s.q.to_f64();
    for (std::size_t i = 0; i < pts.size(); ++i)
      if (near_box(dp, dq, near[i]) && on_segment(p, qq, pts[i])) {
        mpq_class tt = 0;
        for (int k = 0; k < 3; ++k) tt += (qq[k] - p[k]) * (pts[i][k] - p[k]);
        along.emplace_back(tt, i);
      }
    std::sort(along.begin(), along.end());
    ASSERT_GE(along.size(), 2u);
    for (std::size_t k = 0; k + 1 < along.size(); ++k) {
      EXPECT_TRUE(has_edge(r, along[k].second, along[k + 1].second));
      constraint_edges.emplace_back(std::min(along[k].second, along[k + 1].second),
                                    std::max(along[k].second, along[k + 1].second));
    }
  }
  std::sort(constraint_edges.begin(), constraint_edges.end());
  // Inner edges: (p, q) in one triangle, (q, p) in another.
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> apex;
  for (const auto& tri : r.triangles)
    for (int k = 0; k < 3; ++k) apex[{tri[k], tri[(k + 1) % 3]}] = tri[(k + 2) % 3];
  for (const auto& [e, c] : apex) {
    auto other = apex.find({e.second, e.first});
    if (other == apex.end() || e.first > e.second) continue;
    if (std::binary_search(constraint_edges.begin(), constraint_edges.end(), e)) continue;
    EXPECT_NE(incircle(pts[e.first], pts[e.second], pts[c], pts[other->second], r.axis), r.orientation)
        << "edge " << e.first << "-" << e.second;
  }
}

std::vector<Tri> drop_degenerate(std::vector<Tri> tris) {
  std::erase_if(tris, [](const Tri& t) { return t.is_degenerate(); });
  return tris;
}

// Triangles with corners on a coarse grid: coplanar overlaps, shared corners and edges,
// corners on edges and planes through corners everywhere.
std::vector<Tri> grid_soup(std::mt19937_64& rng, int n, int k) {
  std::uniform_int_distribution<int> g(0, k);
  std::vector<Tri> tris;
  while (static_cast<int>(tris.size()) < n) {
    Tri t;
    for (auto& v : t.v) v = {g(rng) / double(k), g(rng) / double(k), g(rng) / double(k) * 0.5};
    if (!t.is_degenerate()) tris.push_back(t);
  }
  return tris;
}

// Triangles with grid corners in the planes z = 0 and z = x, and a few across them:
// coplanar overlaps cut by each other's edges.
std::vector<Tri> coplanar_soup(std::mt19937_64& rng, int n, int k) {
  std::uniform_int_distribution<int> g(0, k), plane(0, 2);
  std::vector<Tri> tris;
  while (static_cast<int>(tris.size()) < n) {
    Tri t;
    int p = plane(rng);
    for (auto& v : t.v) {
      double x = g(rng) / double(k), y = g(rng) / double(k);
      v = {x, y, p == 0 ? 0.0 : (p == 1 ? x : g(rng) / double(k) - 0.5)};
    }
    if (!t.is_degenerate()) tris.push_back(t);
  }
  return tris;
}

std::vector<Tri> random_triangle_soup(std::mt19937_64& rng, int n) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Tri> tris;
  for (int i = 0; i < n; ++i) tris.push_back({{Vec3{u(rng), u(rng), u(rng)}, Vec3{u(rng), u(rng), u(rng)},
                                                Vec3{u(rng), u(rng), u(rng)}}});
  return drop_degenerate(tris);
}

// Two large triangles in z = 0 and nearly vertical cutters whose traces on them are
// nearly parallel lines a few ulps to 1e-9 apart.
std::vector<Tri> near_parallel(std::mt19937_64& rng, int cutters) {
  std::uniform_real_distribution<double> u(-1e-9, 1e-9), tilt(-1e-3, 1e-3);
  std::vector<Tri> tris{{{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}}}, {{Vec3{1, 1, 0}, Vec3{0, 1, 0}, Vec3{1, 0, 0}}}};
  for (int i = 0; i < cutters; ++i) {
    double y0 = 0.4 + u(rng), e = u(rng), d = tilt(rng);
    tris.push_back({{Vec3{-1, y0 - e, -1}, Vec3{2, y0 + 2 * e, -1}, Vec3{0.5, y0 + 0.5 * e + d, 1}}});
  }
  return tris;
}

}  // namespace

TEST(CsgRetriangulateStage, PropertiesOnRandomCuts) {
  std::mt19937_64 rng(20240611);
  std::vector<std::vector<Tri>> scenes;
  for (int s = 0; s < 4; ++s) scenes.push_back(grid_soup(rng, 30, 4));
  for (int s = 0; s < 2; ++s) scenes.push_back(grid_soup(rng, 40, 8));
  for (int s = 0; s < 3; ++s) scenes.push_back(coplanar_soup(rng, 30, 6));
  for (int s = 0; s < 2; ++s) scenes.push_back(random_triangle_soup(rng, 40));
  for (int s = 0; s < 2; ++s) scenes.push_back(near_parallel(rng, 12));
  std::size_t segments = 0, edge_sources = 0, cut_triangles = 0;
  for (std::size_t s = 0; s < scenes.size(); ++s) {
    SCOPED_TRACE("scene " + std::to_string(s));
    const std::vector<Tri>& tris = scenes[s];
    auto cuts = arrange::find_cuts(tris);
    ASSERT_TRUE(cuts.ok());
    std::vector<std::vector<Retriangulation>> runs;
    for (std::size_t workers : {1, 2, 8}) {
      quellon::pool::run_with_threads(workers, [&] {
        auto r = arrange::retriangulate_cut_triangles(tris, *cuts);
        ASSERT_TRUE(r.ok()) << to_text(r.error());
        runs.push_back(std::move(r).value());
      });
    }
    ASSERT_EQ(runs.size(), 3u);
    for (std::size_t i = 0; i < tris.size(); ++i) {
      SCOPED_TRACE("triangle " + std::to_string(i));
      expect_valid_retriangulation(tris[i], (*cuts)[i], runs[0][i]);
      EXPECT_TRUE(same_result(runs[0][i], runs[1][i]));
      EXPECT_TRUE(same_result(runs[0][i], runs[2][i]));
      segments += (*cuts)[i].segments.size();
      cut_triangles += runs[0][i].triangles.size() > 1;
      for (const ExactSegment& seg : (*cuts)[i].segments) edge_sources += seg.source.kind == SegmentSource::Kind::Edge;
    }
  }
  // The scenes do exercise plane cuts and coplanar edges.
  EXPECT_GT(segments, 400u);
  EXPECT_GT(edge_sources, 50u);
  EXPECT_GT(cut_triangles, 150u);
  std::printf("%zu cut segments (%zu from coplanar edges) on %zu cut triangles\n", segments, edge_sources, cut_triangles);
}
