// Triangle records, planar facets, the exact triangle-triangle intersection, the box tree,
// the pair pre-test with cut recording, and the point pool, on the Parts' cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/arrange.hpp"
#include "geometry-kernel/csg/facet.hpp"
#include "geometry-kernel/csg/pool.hpp"
#include "geometry-kernel/csg/tri_tri.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/predicates.hpp"
#include "geometry-kernel/tests/csg_test_support.hpp"

using namespace tessark;
using arrange::Box;
using arrange::BoxTree;
using arrange::Pair;
using Kind = TriTriHit::Kind;

namespace {

using tessark::testing::internal_message;

const double NaN = std::numeric_limits<double>::quiet_NaN();

bool same_point(const ExactPoint& p, const Vec3& v) { return ExactPoint::exact_eq(p, ExactPoint(v)); }

// The hit's points as a list (order kept).
std::vector<const ExactPoint*> points_of(const TriTriHit& h) {
  if (h.kind == Kind::Point) return {&h.p};
  if (h.kind == Kind::Segment) return {&h.p, &h.q};
  return {};
}

}  // namespace

TEST(CsgTri, Projections) {
  struct Case {
    Tri t;
    Axis axis;
    Sign orientation;
  };
  const Case cases[] = {
      {{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}}, Axis::Z, Sign::Positive},
      {{{{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}}}, Axis::Z, Sign::Negative},
      {{{{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}}}, Axis::X, Sign::Positive},
      {{{{{0, 0, 1}, {1, 0, 0}, {0, 0, 0}}}}, Axis::Y, Sign::Positive},
      // A needle whose float normal underflows to zero: axes X, Y, Z in turn, Z wins.
      {{{{{0, 0, 0}, {1e-200, 0, 0}, {0, 1e-200, 0}}}}, Axis::Z, Sign::Positive},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.projection(), (Projection{c.axis, c.orientation})) << to_text(c.t);
    EXPECT_FALSE(c.t.is_degenerate());
  }
  Tri line{{{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}};
  EXPECT_TRUE(line.is_degenerate());
  EXPECT_EQ(internal_message([&] { (void)line.projection(); }),
            "degenerate (zero-area) triangle: [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]");
  Tri nan{{{{0, 0, 0}, {1, NaN, 0}, {0, 1, 0}}}};
  EXPECT_EQ(internal_message([&] { (void)nan.projection(); }), "finite coordinates");
  EXPECT_EQ(to_text(Tri{{{{1e-5, 2.5, 1e16}, {0, 0, 0}, {0, 0, 0}}}}),
            "[[1e-5, 2.5, 1e16], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]");
  EXPECT_EQ(to_text(Axis::Y), "Y");

  auto odd = Tri{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}}.explicit_corners_where([](int i) { return i != 1; });
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_TRUE(same_point(odd[1], {0, 1, 0}));
}

TEST(CsgTri, ContainsProjected) {
  Tri t{{{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}}};
  Projection p = t.projection();
  for (const Vec3& v : t.v) EXPECT_TRUE(t.contains_projected(ExactPoint(v), p));
  EXPECT_TRUE(t.contains_projected(ExactPoint(1, 1, 0), p));   // midpoint of an edge
  EXPECT_TRUE(t.contains_projected(ExactPoint(1, 0, 5), p));   // the plane's coordinate is dropped
  EXPECT_FALSE(t.contains_projected(ExactPoint(1, std::nextafter(1.0, 2.0), 0), p));
  EXPECT_FALSE(t.contains_projected(ExactPoint(-1e-300, 0.5, 0), p));
  // An implicit point exactly on the hypotenuse counts as inside.
  ExactPoint on_edge = ExactPoint::line_plane({1, 1, -1}, {1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  EXPECT_TRUE(t.contains_projected(on_edge, p));
  ExactPoint undefined = ExactPoint::line_plane({0, 0, 1}, {1, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  EXPECT_EQ(internal_message([&] { (void)t.contains_projected(undefined, p); }), "valid point");
}

// Points of a triangle's axis plane are known to lie in its plane without the predicate;
// the plane signs that use this agree with orient3d on triangles in axis planes (and in
// no axis plane), points in them, beside them and at their vertices.
TEST(CsgTri, AxisPlaneSigns) {
  std::mt19937_64 rng(5);
  auto coord = [&] { return std::ldexp(static_cast<double>(rng() % 9), -2); };
  std::size_t in_plane = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    Tri t, u;
    const int axis = static_cast<int>(rng() % 4);  // 3: no axis plane
    for (Vec3& p : t.v)
      for (double& c : p) c = coord();
    if (axis < 3)
      for (Vec3& p : t.v) p[axis] = t.v[0][axis];
    for (Vec3& p : u.v) {
      for (double& c : p) c = coord();
      if (rng() % 4 == 0) p = t.v[rng() % 3];
    }
    const std::array<Sign, 3> s = tri_tri::plane_signs(t, u);
    for (int j = 0; j < 3; ++j) {
      const Sign want = sign_of(adaptive::orient3d(t.v[0].data(), t.v[1].data(), t.v[2].data(), u.v[j].data()));
      EXPECT_EQ(s[j], want) << trial << " " << j;
      if (t.in_axis_plane(u.v[j])) {
        EXPECT_EQ(want, Sign::Zero) << trial << " " << j;
        ++in_plane;
      }
    }
  }
  EXPECT_GT(in_plane, 500u);
}

TEST(CsgFacet, Records) {
  EXPECT_EQ(internal_message([] { (void)PlanarFacet::make({{0, 0, 0}, {1, 0, 0}}); }),
            "planar facet needs at least 3 vertices");
  EXPECT_EQ(internal_message([] {
              (void)PlanarFacet::with_holes({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 0, 0}, {1, 0, 0}}});
            }),
            "hole loop needs at least 3 vertices");
  PlanarFacet square = PlanarFacet::with_holes({{0, 0, 1}, {4, 0, 1}, {4, 4, 1}, {0, 4, 1}},
                                               {{{1, 1, 1}, {1, 2, 1}, {2, 2, 1}}});
  EXPECT_EQ(square.projection(), (Projection{Axis::Z, Sign::Positive}));
  PlanarFacet back = square.reversed();
  EXPECT_EQ(back.projection(), (Projection{Axis::Z, Sign::Negative}));
  EXPECT_EQ(back.outer.front(), (Vec3{0, 4, 1}));
  PlanarFacet twice = back.reversed();
  EXPECT_EQ(twice.outer, square.outer);
  EXPECT_EQ(twice.holes, square.holes);
  // A loop along one line back and forth.
  PlanarFacet flat = PlanarFacet::make({{0, 0, 0}, {1, 1, 1}, {3, 3, 3}, {2, 2, 2}});
  EXPECT_EQ(internal_message([&] { (void)flat.projection(); }),
            "degenerate (collinear) planar facet: [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [3.0, 3.0, 3.0], [2.0, 2.0, 2.0]]");
}

// The cases of the exact triangle-triangle intersection, each also with A and B swapped.
TEST(CsgTriTri, Cases) {
  const Tri a{{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}}};
  struct Case {
    const char* name;
    Tri b;
    Kind kind;
    std::vector<Vec3> points;  // exact explicit points expected (empty: implicit points)
  };
  const Case cases[] = {
      {"parallel planes", {{{{0, 0, 1}, {4, 0, 1}, {0, 4, 1}}}}, Kind::None, {}},
      {"coplanar overlap", {{{{1, 1, 0}, {5, 1, 0}, {1, 5, 0}}}}, Kind::Coplanar, {}},
      {"coplanar apart", {{{{10, 10, 0}, {11, 10, 0}, {10, 11, 0}}}}, Kind::Coplanar, {}},
      {"piercing", {{{{1, 1, -1}, {1, 1, 1}, {3, -2, 0.5}}}}, Kind::Segment, {}},
      {"shared edge", {{{{0, 0, 0}, {4, 0, 0}, {1, 1, 3}}}}, Kind::Segment, {{0, 0, 0}, {4, 0, 0}}},
      {"shared vertex", {{{{0, 0, 0}, {-1, -1, 1}, {-2, 1, 2}}}}, Kind::Point, {{0, 0, 0}}},
      {"vertex on interior", {{{{1, 1, 0}, {2, 1, 2}, {1, 2, 3}}}}, Kind::Point, {{1, 1, 0}}},
      {"planes cross, apart", {{{{10, 10, -1}, {10, 10, 1}, {12, 9, 0}}}}, Kind::None, {}},
      {"edge through a's edge", {{{{1, 0, -1}, {1, 0, 1}, {1, -5, 0}}}}, Kind::Point, {{1, 0, 0}}},
  };
  for (const Case& c : cases) {
    for (int swap = 0; swap < 2; ++swap) {
      TriTriHit h = swap ? tri_tri::intersect_tri_tri(c.b, a) : tri_tri::intersect_tri_tri(a, c.b);
      ASSERT_EQ(h.kind, c.kind) << c.name << " swap " << swap;
      auto pts = points_of(h);
      if (!c.points.empty()) {
        ASSERT_EQ(pts.size(), c.points.size()) << c.name;
        for (const Vec3& want : c.points) {
          bool found = std::any_of(pts.begin(), pts.end(), [&](const ExactPoint* p) { return same_point(*p, want); });
          EXPECT_TRUE(found) << c.name << " swap " << swap;
        }
        // Shared and touching vertices are found as the explicit vertices themselves.
        if (c.name != std::string("edge through a's edge")) {
          for (const ExactPoint* p : pts) EXPECT_TRUE(p->is_explicit()) << c.name;
        }
      }
    }
  }
  // Piercing: the segment ends are line-plane points on both triangles; their exact
  // values are the same in both argument orders.
  TriTriHit h1 = tri_tri::intersect_tri_tri(a, cases[3].b), h2 = tri_tri::intersect_tri_tri(cases[3].b, a);
  EXPECT_EQ(h1.p.kind(), ExactPoint::Kind::LinePlane);
  EXPECT_TRUE((ExactPoint::exact_eq(h1.p, h2.p) && ExactPoint::exact_eq(h1.q, h2.q)) ||
              (ExactPoint::exact_eq(h1.p, h2.q) && ExactPoint::exact_eq(h1.q, h2.p)));
  // The segment's order is the candidate order: B's vertices on A, B's edges, A's vertices, A's edges.
  TriTriHit shared = tri_tri::intersect_tri_tri(a, cases[4].b);
  EXPECT_TRUE(same_point(shared.p, {0, 0, 0}));
  EXPECT_TRUE(same_point(shared.q, {4, 0, 0}));
}

// A zero-area triangle cuts nothing, in either argument order (it once read as Coplanar
// as A and stopped the call as B).
TEST(CsgTriTri, ZeroAreaEitherOrder) {
  const Tri a{{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}}};
  const Tri needles[] = {{{{{1, 1, -1}, {1, 1, 1}, {1, 1, 3}}}},    // a segment through a
                         {{{{1, 1, 0}, {2, 1, 0}, {3, 1, 0}}}},     // in a's plane
                         {{{{1, 1, 0}, {1, 1, 0}, {1, 1, 0}}}}};    // a point on a
  for (const Tri& n : needles) {
    EXPECT_EQ(tri_tri::intersect_tri_tri(a, n).kind, Kind::None) << to_text(n);
    EXPECT_EQ(tri_tri::intersect_tri_tri(n, a).kind, Kind::None) << to_text(n);
    EXPECT_TRUE(arrange::classify_pair(n, a)) << to_text(n);
  }
}

// The candidates of t's edges against u are the line-plane points that the closed
// containment test keeps, each built and tested as such: grid corners put crossings
// on u's edges and corners, through its plane at its corners, and far outside.
TEST(CsgTriTri, EdgeCandidatesAreTheContainedCrossings) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> g(-3, 3);
  std::uniform_real_distribution<double> r(-1, 1);
  std::size_t crossings = 0, kept = 0, on_boundary = 0;
  for (int trial = 0; trial < 6000; ++trial) {
    Tri t, u;
    bool grid = trial % 2 == 0;
    for (Tri* tri : {&t, &u})
      for (auto& v : tri->v) v = grid ? Vec3{g(rng) / 2.0, g(rng) / 2.0, g(rng) / 2.0} : Vec3{r(rng), r(rng), r(rng)};
    if (t.is_degenerate() || u.is_degenerate()) continue;
    std::array<Sign, 3> s = tri_tri::plane_signs(u, t);
    std::vector<ExactPoint> got;
    tri_tri::collect_candidates(t, s, u, got);
    // The reference, step by step: vertices on u's plane, then every crossing edge's
    // line-plane point that contains_projected keeps.
    std::vector<ExactPoint> want;
    Projection proj = u.projection();
    for (int i = 0; i < 3; ++i)
      if (s[i] == Sign::Zero && u.contains_projected(t.corner(i), proj)) want.push_back(t.corner(i));
    for (int i = 0; i < 3; ++i) {
      int j = (i + 1) % 3;
      if (s[i] == Sign::Zero || s[j] == Sign::Zero || s[i] == s[j]) continue;
      ++crossings;
      ExactPoint x = ExactPoint::line_plane(t.v[i], t.v[j], u.v[0], u.v[1], u.v[2]);
      if (!u.contains_projected(x, proj)) continue;
      ++kept;
      for (int e = 0; e < 3; ++e)
        on_boundary += orient2d_projected(u.corner(e), u.corner((e + 1) % 3), x, static_cast<int>(proj.axis)) ==
                       Sign::Zero;
      want.push_back(std::move(x));
    }
    ASSERT_EQ(got.size(), want.size()) << to_text(t) << " " << to_text(u);
    for (std::size_t k = 0; k < got.size(); ++k)
      EXPECT_TRUE(ExactPoint::structural_eq(got[k], want[k])) << to_text(t) << " " << to_text(u);
  }
  // Crossings inside, outside and on u's boundary all occur.
  EXPECT_GT(kept, 300u);
  EXPECT_GT(crossings - kept, 300u);
  EXPECT_GT(on_boundary, 50u);
}

// One cache of plane normals across many pair tests (its planes reused, evicted and
// refilled) gives the hits of fresh tests, bounds bit for bit.
TEST(CsgTriTri, CachedNormalsGiveTheSameHits) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> g(-3, 3);
  auto grid_tri = [&] {
    Tri t;
    for (auto& v : t.v) v = Vec3{g(rng) / 2.0, g(rng) / 2.0, g(rng) / 2.0};
    return t;
  };
  std::vector<Tri> planes;
  while (planes.size() < 7) {
    Tri t = grid_tri();
    if (!t.is_degenerate()) planes.push_back(t);
  }
  auto same_bounds = [](const ExactPoint& a, const ExactPoint& b) {
    if (a.kind() != b.kind() || !a.has_value()) return a.kind() == b.kind();
    PointBounds x = a.bounds(), y = b.bounds();
    for (int k = 0; k < 4; ++k)
      if (std::bit_cast<std::uint64_t>(x[k].lo) != std::bit_cast<std::uint64_t>(y[k].lo) ||
          std::bit_cast<std::uint64_t>(x[k].hi) != std::bit_cast<std::uint64_t>(y[k].hi))
        return false;
    return true;
  };
  tri_tri::NormalCache cache;
  std::size_t segments = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    // Runs of one plane, then jumps among more planes than the cache holds.
    const Tri& a = planes[(trial / 3 + (trial % 5 == 0 ? trial : 0)) % planes.size()];
    Tri b = grid_tri();
    if (b.is_degenerate()) continue;
    std::array<Sign, 3> sb = tri_tri::plane_signs(a, b);
    TriTriHit want = tri_tri::intersect_tri_tri(a, b, sb), got = tri_tri::intersect_tri_tri(a, b, sb, cache);
    ASSERT_EQ(got.kind, want.kind) << to_text(a) << " " << to_text(b);
    segments += got.kind == TriTriHit::Kind::Segment;
    for (auto [x, y] : {std::pair{&got.p, &want.p}, std::pair{&got.q, &want.q}}) {
      EXPECT_TRUE(ExactPoint::structural_eq(*x, *y)) << to_text(a) << " " << to_text(b);
      EXPECT_TRUE(same_bounds(*x, *y)) << to_text(a) << " " << to_text(b);
    }
  }
  EXPECT_GT(segments, 300u);
}

TEST(CsgBoxTree, ShapesAndPairs) {
  auto unit_boxes = [](std::vector<double> xs) {
    std::vector<Box> b;
    for (double x : xs) b.push_back({{x, 0, 0}, {x + 1, 1, 1}});
    return b;
  };
  auto pairs_of = [](const std::vector<Box>& boxes) {
    std::vector<std::size_t> idx(boxes.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    BoxTree t = BoxTree::build(idx, boxes);
    std::vector<Pair> pairs;
    arrange::collect_candidate_pairs(t, BoxTree::kRoot, pairs);
    return std::make_pair(std::move(t), pairs);
  };
  {
    auto [t, pairs] = pairs_of(unit_boxes({0}));
    EXPECT_EQ(t.nodes().size(), 1u);
    EXPECT_TRUE(pairs.empty());
  }
  {
    auto [t, pairs] = pairs_of(unit_boxes({0, 10, 20, 30}));
    EXPECT_EQ(t.nodes().size(), 1u);
    EXPECT_TRUE(t.nodes()[0].leaf());
  }
  {
    auto [t, pairs] = pairs_of(unit_boxes({40, 10, 30, 0, 20}));
    ASSERT_EQ(t.nodes().size(), 3u);
    const auto& root = t.nodes()[0];
    EXPECT_EQ(root.axis, 0);
    EXPECT_EQ(t.nodes()[root.left].count, 2u);
    EXPECT_EQ(t.nodes()[root.right].count, 3u);
    auto left = t.leaf_indices(t.nodes()[root.left]);
    EXPECT_EQ(std::vector<std::size_t>(left.begin(), left.end()), (std::vector<std::size_t>{3, 1}));
    EXPECT_TRUE(pairs.empty());
  }
  // Touching in a face, an edge or a corner counts; the smaller index comes first.
  std::vector<Box> touching{{{1, 0, 0}, {2, 1, 1}}, {{0, 0, 0}, {1, 1, 1}}, {{2, 1, 0}, {3, 2, 1}},
                            {{3, 2, 1}, {4, 3, 2}}, {{9, 9, 9}, {10, 10, 10}}};
  auto [tt, tp] = pairs_of(touching);
  std::set<Pair> got(tp.begin(), tp.end());
  EXPECT_EQ(got, (std::set<Pair>{{0, 1}, {0, 2}, {2, 3}}));
  EXPECT_EQ(got.size(), tp.size());

  // Identical boxes: all spreads zero, so the axis is z; every pair is reported once.
  std::vector<Box> same(7, Box{{0, 0, 0}, {1, 1, 1}});
  auto [st, sp] = pairs_of(same);
  EXPECT_EQ(st.nodes()[0].axis, 2);
  std::set<Pair> all(sp.begin(), sp.end());
  EXPECT_EQ(all.size(), 21u);
  EXPECT_EQ(sp.size(), 21u);
  for (auto [i, j] : sp) EXPECT_LT(i, j);

  // A NaN centre on the split axis stops the build; a NaN box overlaps nothing.
  std::vector<Box> nan_x = unit_boxes({0, 10, 20, 30, 40});
  nan_x[2].lo[0] = NaN;
  std::vector<std::size_t> idx{0, 1, 2, 3, 4};
  EXPECT_EQ(internal_message([&] { (void)BoxTree::build(idx, nan_x); }), "finite");
  std::vector<Box> nan_y = unit_boxes({0, 0.5, 1, 1.5, 2});
  nan_y[1].lo[1] = NaN;
  auto [nt, np] = pairs_of(nan_y);
  for (auto [i, j] : np) EXPECT_TRUE(i != 1 && j != 1);
  std::vector<std::size_t> none;
  EXPECT_EQ(internal_message([&] { (void)BoxTree::build(none, nan_y); }), "non-empty");
}

// Large trees are built and walked in parallel pieces: the same nodes, leaves and pairs,
// in the same order, as the sequential walk, with any number of workers.
TEST(CsgBoxTree, ParallelBuildAndWalkMatchSequential) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0, 1), size(0, 0.04);
  for (std::size_t n : {std::size_t{9000}, std::size_t{40001}}) {
    std::vector<Box> boxes;
    for (std::size_t i = 0; i < n; ++i) {
      double x = u(rng), y = u(rng), z = i % 3 == 0 ? 0.5 : u(rng);  // a third share one centre plane
      double w = size(rng);
      boxes.push_back({{x, y, z}, {x + w, y + w, z + (i % 3 == 0 ? 0 : w)}});
    }
    std::vector<std::vector<Pair>> walks;
    std::vector<std::vector<std::size_t>> orders;
    for (std::size_t workers : {1, 8}) {
      quellon::pool::run_with_threads(workers, [&] {
        std::vector<std::size_t> idx(n);
        for (std::size_t i = 0; i < n; ++i) idx[i] = i;
        BoxTree t = BoxTree::build(idx, boxes);
        std::vector<Pair> sequential;
        arrange::collect_candidate_pairs(t, BoxTree::kRoot, sequential);
        EXPECT_EQ(arrange::collect_all_pairs(t), sequential);
        walks.push_back(std::move(sequential));
        orders.push_back(std::move(idx));
        // Pre-order: every inner node's left child follows it, its right child follows
        // the left subtree.
        for (std::size_t at = 0; at < t.nodes().size(); ++at)
          if (!t.nodes()[at].leaf()) {
            EXPECT_EQ(t.nodes()[at].left, at + 1);
          }
      });
    }
    EXPECT_EQ(walks[0], walks[1]);
    EXPECT_EQ(orders[0], orders[1]);
    EXPECT_GT(walks[0].size(), n / 2);
  }
}

// A fan of thin triangles through one point, whose boxes all overlap, walked under a limit
// on its pairs: refused whenever the pairs pass the limit, else the unlimited parts, with
// one piece (a small tree) or many and with any number of workers.
TEST(CsgBoxTree, PairLimitRefusesPastItAndChangesNothingBelow) {
  const double pi = 3.141592653589793;
  for (std::size_t n : {std::size_t{60}, std::size_t{1500}}) {
    std::vector<Box> boxes;
    for (std::size_t k = 0; k < n; ++k) {
      const double a = pi * static_cast<double>(k) / static_cast<double>(n), b = a + 1e-3;
      boxes.push_back(arrange::triangle_box({{{0, 0, 0}, {std::cos(a), std::sin(a), 0}, {std::cos(b), std::sin(b), 0}}}));
    }
    const std::uint64_t all = n * (n - 1) / 2;
    for (std::size_t workers : {1, 4}) {
      quellon::pool::run_with_threads(workers, [&] {
        std::vector<std::size_t> idx(n);
        for (std::size_t i = 0; i < n; ++i) idx[i] = i;
        const BoxTree t = BoxTree::build(idx, boxes);
        const std::vector<std::vector<Pair>> unlimited = arrange::collect_pair_parts(t);
        std::vector<Pair> joined;
        for (const auto& part : unlimited) joined.insert(joined.end(), part.begin(), part.end());
        ASSERT_EQ(joined.size(), all);
        EXPECT_EQ(unlimited.size() > 1, n > 1000) << n;
        for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{10}, all - 1, all, all + 1,
                                    std::numeric_limits<std::uint64_t>::max()}) {
          const auto parts = arrange::collect_pair_parts(t, limit);
          EXPECT_EQ(parts.has_value(), limit >= all) << n << " pairs, limit " << limit;
          if (parts) { EXPECT_EQ(*parts, unlimited) << n << " pairs, limit " << limit; }
        }
      });
    }
  }
}

// The count of a refused scene's pairs: exact when every box is sampled, within a few
// per cent of the brute-force count when 1024 of 40000 random boxes are.
TEST(CsgBoxTree, PairCountEstimateAgainstTheWalk) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  for (const auto& [n, largest] : {std::pair{std::size_t{900}, 0.3}, std::pair{std::size_t{40000}, 0.05}}) {
    std::vector<Box> boxes;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = u(rng), y = u(rng), z = u(rng) * 0.1, w = largest * u(rng);
      boxes.push_back({{x, y, z}, {x + w, y + w, z + w}});
    }
    std::vector<std::size_t> idx(n);
    for (std::size_t i = 0; i < n; ++i) idx[i] = i;
    const BoxTree t = BoxTree::build(idx, boxes);
    const double walked = static_cast<double>(arrange::collect_all_pairs(t).size());
    ASSERT_GT(walked, 10.0 * static_cast<double>(n));
    const double estimate = static_cast<double>(arrange::estimate_pair_count(t, boxes, 1024));
    if (n <= 1024)
      EXPECT_EQ(estimate, walked);
    else
      EXPECT_NEAR(estimate, walked, 0.05 * walked);
  }
}

TEST(CsgArrange, PreTest) {
  struct Case {
    const char* name;
    Tri a, b;
    bool dismissed;
  };
  const Case cases[] = {
      {"shared edge, folded", {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}}, {{{{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}}}, true},
      {"coplanar, shared edge, both sides",
       {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}},
       {{{{1, 0, 0}, {0, 0, 0}, {0, -1, 0}}}},
       true},
      {"coplanar, shared vertex, apart",
       {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}},
       {{{{0, 0, 0}, {-1, 0, 0}, {-1, -1, 0}}}},
       true},
      {"coplanar, shared vertex, overlapping",
       {{{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}}},
       {{{{0, 0, 0}, {2, 1, 0}, {1, 2, 0}}}},
       false},
      {"coplanar T-junction",
       {{{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}}},
       {{{{1, 0, 0}, {2, -1, 0}, {3, 0, 0}}}},
       false},
      {"shared vertex, straddling", {{{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}}}, {{{{0, 0, 0}, {1, 1, 1}, {1, 1, -1}}}}, false},
      {"apart, one side", {{{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}}}, {{{{0, 0, 1}, {1, 1, 1}, {1, 1, 2}}}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(arrange::classify_pair(c.a, c.b), c.dismissed) << c.name;
  TriTriHit h = tri_tri::intersect_tri_tri(cases[3].a, cases[3].b);
  EXPECT_EQ(h.kind, Kind::Coplanar);
}

TEST(CsgArrange, ClipAndRecord) {
  const Tri t{{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}}};
  auto clip = [&](Vec3 a, Vec3 b) { return arrange::clip_coplanar_segment(t, a, b); };
  auto inside = clip({1, 1, 0}, {2, 1, 0});
  ASSERT_TRUE(inside);
  EXPECT_TRUE(same_point(inside->first, {1, 1, 0}));
  EXPECT_TRUE(same_point(inside->second, {2, 1, 0}));
  auto across = clip({-1, 1, 0}, {5, 1, 0});  // enters through x = 0, leaves through the hypotenuse
  ASSERT_TRUE(across);
  EXPECT_TRUE(same_point(across->first, {0, 1, 0}));
  EXPECT_TRUE(same_point(across->second, {3, 1, 0}));
  auto touch = clip({4, 0, 0}, {5, -1, 0});
  ASSERT_TRUE(touch);
  EXPECT_TRUE(ExactPoint::exact_eq(touch->first, touch->second));
  EXPECT_FALSE(clip({5, 5, 0}, {6, 5, 0}));
  auto along = clip({-2, 0, 0}, {2, 0, 0});  // collinear with the edge (0,0)-(4,0)
  ASSERT_TRUE(along);
  EXPECT_TRUE(same_point(along->first, {0, 0, 0}));
  EXPECT_TRUE(same_point(along->second, {2, 0, 0}));

  // Recording: a point hit on both triangles, a segment on both naming the other.
  std::vector<Tri> tris{t, {{{{1, 1, 0}, {2, 1, 1}, {1, 2, 3}}}}, {{{{1, 1, -1}, {1, 1, 1}, {3, -2, 0.5}}}}};
  std::vector<arrange::CutList> cuts(3);
  arrange::record_hit(0, 1, tri_tri::intersect_tri_tri(tris[0], tris[1]), tris, cuts);
  arrange::record_hit(0, 2, tri_tri::intersect_tri_tri(tris[0], tris[2]), tris, cuts);
  ASSERT_EQ(cuts[0].points.size(), 1u);
  ASSERT_EQ(cuts[1].points.size(), 1u);
  EXPECT_TRUE(same_point(cuts[1].points[0], {1, 1, 0}));
  ASSERT_EQ(cuts[0].segments.size(), 1u);
  ASSERT_EQ(cuts[2].segments.size(), 1u);
  EXPECT_EQ(cuts[0].segments[0].source.plane.v, tris[2].v);
  EXPECT_EQ(cuts[2].segments[0].source.plane.v, tris[0].v);
  EXPECT_TRUE(ExactPoint::exact_eq(cuts[0].segments[0].p, cuts[2].segments[0].p));

  // A coplanar overlap: every edge of one clipped to the other, segments by their edges,
  // a touching end as a point.
  std::vector<Tri> flat{t, {{{{1, 1, 0}, {5, 1, 0}, {1, -3, 0}}}}};
  std::vector<arrange::CutList> fc(2);
  arrange::record_hit(0, 1, tri_tri::intersect_tri_tri(flat[0], flat[1]), flat, fc);
  EXPECT_EQ(fc[0].segments.size(), 2u);  // (1,1)-(3,1) and (1,0)-(1,1)
  EXPECT_FALSE(fc[1].segments.empty());
  for (const auto& s : fc[0].segments) EXPECT_EQ(s.source.kind, arrange::SegmentSource::Kind::Edge);
  // The edge (5,1)-(1,-3) only touches t at its corner (4,0): one cut point.
  ASSERT_EQ(fc[0].points.size(), 1u);
  EXPECT_TRUE(same_point(fc[0].points[0], {4, 0, 0}));
}

TEST(CsgArrange, StageEntry) {
  std::vector<Tri> tris{{{{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}}},
                        {{{{1, 1, 0}, {1, 1, 0}, {3, 3, 0}}}},  // zero area: dropped
                        {{{{1, 1, -1}, {1, 1, 1}, {3, -2, 0.5}}}}};
  auto cuts = arrange::find_cuts(tris);
  ASSERT_TRUE(cuts.ok());
  ASSERT_EQ(cuts->size(), 3u);
  EXPECT_EQ((*cuts)[0].segments.size(), 1u);
  EXPECT_TRUE((*cuts)[1].points.empty() && (*cuts)[1].segments.empty());
  EXPECT_EQ((*cuts)[2].segments.size(), 1u);
  // The next stage keeps the zero-area triangle's place, without pieces (it once stopped
  // there on the triangle's projection).
  auto pieces = arrange::retriangulate_cut_triangles(tris, *cuts);
  ASSERT_TRUE(pieces.ok());
  EXPECT_GT((*pieces)[0].triangles.size(), 1u);
  EXPECT_TRUE((*pieces)[1].triangles.empty());
  EXPECT_GT((*pieces)[2].triangles.size(), 1u);

  tris[1].v[2][1] = NaN;
  auto bad = arrange::find_cuts(tris);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "triangle 1 has a coordinate that is not finite: [[1.0, 1.0, 0.0], [1.0, 1.0, 0.0], [3.0, NaN, 0.0]]");
  auto bad_pieces = arrange::retriangulate_cut_triangles(tris, *cuts);
  ASSERT_FALSE(bad_pieces.ok());
  EXPECT_EQ(to_text(bad_pieces.error()),
            "facet 1: a coordinate is not finite: [[1.0, 1.0, 0.0], [1.0, 1.0, 0.0], [3.0, NaN, 0.0]]");
}

namespace {

// A closed latitude-longitude sphere: 2 n (n - 1) triangles.
std::vector<Tri> sphere_triangles(Vec3 c, double r, int n) {
  const double pi = 3.141592653589793;
  auto at = [&](int i, int j) -> Vec3 {
    double theta = pi * i / n, phi = 2 * pi * (j % n) / n;
    return {c[0] + r * std::sin(theta) * std::cos(phi), c[1] + r * std::sin(theta) * std::sin(phi),
            c[2] + r * std::cos(theta)};
  };
  const Vec3 north{c[0], c[1], c[2] + r}, south{c[0], c[1], c[2] - r};
  std::vector<Tri> tris;
  for (int j = 0; j < n; ++j) tris.push_back({{north, at(1, j), at(1, j + 1)}});
  for (int i = 1; i + 1 < n; ++i)
    for (int j = 0; j < n; ++j) {
      tris.push_back({{at(i, j), at(i + 1, j), at(i + 1, j + 1)}});
      tris.push_back({{at(i, j), at(i + 1, j + 1), at(i, j + 1)}});
    }
  for (int j = 0; j < n; ++j) tris.push_back({{south, at(n - 1, j + 1), at(n - 1, j)}});
  return tris;
}

bool same_cuts(const arrange::CutList& a, const arrange::CutList& b) {
  if (a.points.size() != b.points.size() || a.segments.size() != b.segments.size()) return false;
  for (std::size_t k = 0; k < a.points.size(); ++k)
    if (!ExactPoint::structural_eq(a.points[k], b.points[k])) return false;
  for (std::size_t k = 0; k < a.segments.size(); ++k) {
    const auto &x = a.segments[k], &y = b.segments[k];
    if (x.source.kind != y.source.kind || x.source.plane.v != y.source.plane.v || x.source.start != y.source.start ||
        x.source.end != y.source.end || !ExactPoint::structural_eq(x.p, y.p) || !ExactPoint::structural_eq(x.q, y.q))
      return false;
  }
  return true;
}

}  // namespace

// The stage entry gives the cut lists of the sequential loop (candidate pairs in
// traversal order, the pre-test, the exact intersection, record_hit), point for point,
// with any number of workers: two offset spheres, large enough for the parallel tree
// and walk, whose neighbours touch at shared corners, and grid triangles with coplanar
// overlaps, corners on edges and shared corners.
TEST(CsgArrange, StageEntryIsTheSequentialLoop) {
  std::vector<Tri> tris = sphere_triangles({0, 0, 0}, 1.0, 64);
  for (const Tri& t : sphere_triangles({0.3113, 0.2071, 0.1379}, 0.9537, 64)) tris.push_back(t);
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> g(0, 4);
  while (tris.size() < 2 * 2 * 64 * 63 + 60) {
    Tri t;
    for (auto& v : t.v) v = {g(rng) / 4.0, g(rng) / 4.0, g(rng) % 2 == 0 ? 0.0 : g(rng) / 8.0};
    if (!t.is_degenerate()) tris.push_back(t);
  }
  std::vector<arrange::CutList> want(tris.size());
  for (auto [i, j] : arrange::candidate_pairs(tris))
    if (!arrange::classify_pair(tris[i], tris[j]))
      arrange::record_hit(i, j, tri_tri::intersect_tri_tri(tris[i], tris[j]), tris, want);
  std::size_t points = 0, plane_segments = 0, edge_segments = 0;
  for (const auto& c : want) {
    points += c.points.size();
    for (const auto& seg : c.segments)
      (seg.source.kind == arrange::SegmentSource::Kind::Plane ? plane_segments : edge_segments) += 1;
  }
  EXPECT_GT(points, 5000u);
  EXPECT_GT(plane_segments, 1000u);
  EXPECT_GT(edge_segments, 100u);
  for (std::size_t workers : {1, 2, 8}) {
    quellon::pool::run_with_threads(workers, [&] {
      auto got = arrange::find_cuts(tris);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->size(), tris.size());
      for (std::size_t i = 0; i < tris.size(); ++i)
        ASSERT_TRUE(same_cuts((*got)[i], want[i])) << "triangle " << i << ", " << workers << " workers";
    });
  }
}

TEST(CsgPool, Numbers) {
  PointPool pool;
  EXPECT_EQ(pool.insert(ExactPoint(1, 2, 3)), 0u);
  EXPECT_EQ(pool.insert(ExactPoint(1, 2, 3)), 0u);
  EXPECT_EQ(pool.insert(ExactPoint(0, 0, 0)), 1u);
  EXPECT_EQ(pool.insert(ExactPoint(0, 0, -0.0)), 1u);
  EXPECT_EQ(pool.insert(ExactPoint(1, 2, 1)), 2u);
  ExactPoint lp = ExactPoint::line_plane({1, 2, 5}, {1, 2, -3}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1});
  EXPECT_EQ(pool.insert(lp), 2u);
  // 1 + 2^-53 and 1 + 2^-54 both round to 1: one key, two numbers, and a third for 1.
  ExactPoint half = ExactPoint::line_plane({1, 0, -1}, {1 + 0x1p-52, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  ExactPoint quarter = ExactPoint::line_plane({1, 0, -1}, {1 + 0x1p-52, 0, 3}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  EXPECT_EQ(half.to_f64(), (Vec3{1, 0, 0}));
  EXPECT_EQ(quarter.to_f64(), (Vec3{1, 0, 0}));
  EXPECT_EQ(pool.insert(half), 3u);
  EXPECT_EQ(pool.insert(quarter), 4u);
  EXPECT_EQ(pool.insert(ExactPoint(1, 0, 0)), 5u);
  EXPECT_EQ(pool.insert(ExactPoint::centroid(half, half, half)), 3u);
  EXPECT_EQ(pool.size(), 6u);
  ExactPoint undefined = ExactPoint::line_plane({0, 0, 1}, {1, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  EXPECT_EQ(internal_message([&] { (void)pool.insert(undefined); }), "valid point");
}
