// The 2-D constrained Delaunay triangulation: its stated cases, and the invariants of a
// valid constrained Delaunay triangulation checked with the exact predicates on random
// sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/geom/cdt2.hpp"
#include "geometry-kernel/index.hpp"

using namespace tessark;

namespace {

using Cdt2Triple = Cdt2::Triple;
constexpr std::size_t kNone = NONE;

std::set<Edge2> edges_of(const Cdt2& cdt) {
  std::set<Edge2> out;
  for (std::size_t s = 0; s < cdt.triangles.size(); ++s)
    if (cdt.alive[s])
      for (int k = 0; k < 3; ++k) {
        std::size_t a = cdt.triangles[s][k], b = cdt.triangles[s][(k + 1) % 3];
        out.insert({std::min(a, b), std::max(a, b)});
      }
  return out;
}

bool has_edge(const Cdt2& cdt, std::size_t a, std::size_t b) { return edges_of(cdt).count({std::min(a, b), std::max(a, b)}) > 0; }

// Live triangles counter-clockwise, links symmetric, vertex triangles live and holding
// their point, 2 V - 5 live triangles for V used points (the enclosing triangle is the
// hull), and every edge outside `set` locally Delaunay.
void expect_valid(const Cdt2& cdt, const ConstrainedEdgeSet& set) {
  std::size_t live = 0;
  for (std::size_t s = 0; s < cdt.triangles.size(); ++s) {
    if (!cdt.alive[s]) continue;
    ++live;
    const Cdt2Triple& t = cdt.triangles[s];
    const auto& p = cdt.points;
    ASSERT_GT(adaptive::orient2d(p[t[0]].data(), p[t[1]].data(), p[t[2]].data()), 0) << "slot " << s;
    for (int k = 0; k < 3; ++k) {
      const std::size_t w = cdt.neighbours[s][k];
      if (w == kNone) continue;
      ASSERT_TRUE(cdt.alive[w]) << "slot " << s;
      const Cdt2Triple& u = cdt.triangles[w];
      int j = 0;
      while (j < 3 && !(u[j] == t[(k + 1) % 3] && u[(j + 1) % 3] == t[k])) ++j;
      ASSERT_LT(j, 3) << "slot " << s << " edge " << k;
      ASSERT_EQ(cdt.neighbours[w][j], s);
      const std::size_t a = t[k], b = t[(k + 1) % 3];
      if (set.contains({std::min(a, b), std::max(a, b)})) continue;
      EXPECT_LE(adaptive::incircle(p[a].data(), p[b].data(), p[t[(k + 2) % 3]].data(), p[u[(j + 2) % 3]].data()), 0)
          << "edge " << a << "-" << b;
    }
  }
  std::size_t used = 0;
  for (std::size_t v = 0; v < cdt.points.size(); ++v) {
    const std::size_t s = cdt.vertex_triangle[v];
    if (s == kNone) continue;
    ++used;
    ASSERT_TRUE(cdt.alive[s]);
    const Cdt2Triple& t = cdt.triangles[s];
    ASSERT_TRUE(t[0] == v || t[1] == v || t[2] == v);
  }
  EXPECT_EQ(live, 2 * used - 5);
}

std::vector<Point2> random_points(std::mt19937_64& rng, std::size_t n) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Point2> p(n);
  for (auto& x : p) x = {u(rng), u(rng)};
  return p;
}

// Constraints between nearby points, none crossing another or passing through a point
// (random points are generic).
std::vector<Edge2> random_constraints(std::mt19937_64& rng, const std::vector<Point2>& p, std::size_t count) {
  std::vector<Edge2> out;
  std::uniform_int_distribution<std::size_t> pick(0, p.size() - 1);
  for (std::size_t tries = 0; out.size() < count && tries < 50 * count; ++tries) {
    std::size_t a = pick(rng), b = pick(rng);
    if (a == b) continue;
    const double dx = p[a][0] - p[b][0], dy = p[a][1] - p[b][1];
    if (dx * dx + dy * dy > 0.1) continue;
    bool ok = true;
    for (auto [c, d] : out)
      if (cdt2::segments_cross(p, a, b, c, d) || (a == c && b == d) || (a == d && b == c)) {
        ok = false;
        break;
      }
    if (ok) out.push_back({a, b});
  }
  return out;
}

}  // namespace

TEST(Cdt2, NoPointsLeaveTheEnclosingTriangle) {
  cdt2::Triangulation r = cdt2::triangulate({}, {});
  EXPECT_EQ(r.cdt.triangles.size(), 1u);
  EXPECT_EQ(r.cdt.points.size(), 3u);
  EXPECT_TRUE(cdt2::collect_triangles(r.cdt).empty());
}

TEST(Cdt2, CollinearPointsGiveNoTriangle) {
  const std::vector<Point2> p{{0, 0}, {1, 1}, {2, 2}};
  cdt2::Triangulation r = cdt2::triangulate(p, {});
  EXPECT_TRUE(cdt2::collect_triangles(r.cdt).empty());
  expect_valid(r.cdt, r.constrained);
}

TEST(Cdt2, SquareGivesTwoTrianglesTheSameEveryRun) {
  const std::vector<Point2> p{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const std::vector<Cdt2Triple> first = cdt2::collect_triangles(Cdt2::delaunay(p));
  ASSERT_EQ(first.size(), 2u);
  for (int run = 0; run < 10; ++run) EXPECT_EQ(cdt2::collect_triangles(Cdt2::delaunay(p)), first);
  const Cdt2 cdt = Cdt2::delaunay(p);
  EXPECT_NE(has_edge(cdt, 0, 2), has_edge(cdt, 1, 3));
}

TEST(Cdt2, RepeatedPointIsSkipped) {
  const std::vector<Point2> p{{0, 0}, {1, 0}, {0, 1}, {1, 0}};
  const Cdt2 cdt = Cdt2::delaunay(p);
  EXPECT_EQ(cdt.vertex_triangle[3], kNone);
  for (std::size_t s = 0; s < cdt.triangles.size(); ++s)
    if (cdt.alive[s]) {
      EXPECT_EQ(std::count(cdt.triangles[s].begin(), cdt.triangles[s].end(), 3u), 0);
    }
  EXPECT_EQ(cdt2::collect_triangles(cdt).size(), 1u);
  expect_valid(cdt, {});
}

TEST(Cdt2, ConstraintCases) {
  struct Case {
    const char* what;
    std::vector<Point2> points;
    std::vector<Edge2> constraints;
    std::set<Edge2> in_set;      // exactly the recorded pairs
    std::vector<Edge2> edges;    // edges of the result
    std::vector<Edge2> missing;  // reported constraints
  };
  const std::vector<Case> cases = {
      // Delaunay would take 1-3; the constraint keeps 0-2 although it fails the in-circle
      // test, and legalize never flips it back.
      {"non-Delaunay edge kept", {{0, 0}, {1, -0.2}, {2, 0}, {1, 0.2}}, {{0, 2}}, {{0, 2}}, {{0, 2}}, {}},
      {"edge already present", {{0, 0}, {1, 0}, {0, 1}}, {{1, 0}}, {{0, 1}}, {{0, 1}}, {}},
      {"a constraint (a, a)", {{0, 0}, {1, 0}, {0, 1}}, {{2, 2}}, {}, {}, {}},
      // The point 1 on 0-2 splits it: both halves become edges.
      {"split at a point on the segment",
       {{0, 0}, {1, 1}, {2, 2}, {1, 1.4}, {1, 0.6}, {2, 1}},
       {{0, 2}},
       {{0, 2}, {0, 1}, {1, 2}},
       {{0, 1}, {1, 2}},
       {}},
      // Point 2 lies exactly between 0 and 1, but the parameter along 0-1 rounds to 1
      // (2^53 + 1 rounds to 2^53): the first split is at point 3, then 3-1 at 2.
      {"split where the parameter test rounds",
       {{-1, 0}, {0x1p53, 0}, {0x1p53 - 1, 0}, {0, 0}},
       {{0, 1}},
       {{0, 1}, {0, 3}, {1, 3}, {2, 3}, {1, 2}},
       {{0, 3}, {2, 3}, {1, 2}},
       {}},
      // Two crossing constraints cannot both be edges: the later one's flips take the
      // earlier one away, legalize keeps the later, and the earlier is reported.
      {"crossing constraints", {{0, 0}, {2, 0.1}, {1, -1}, {1.1, 1}}, {{0, 1}, {2, 3}}, {{0, 1}, {2, 3}}, {{2, 3}}, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cdt2::Triangulation r = cdt2::triangulate(c.points, c.constraints);
    EXPECT_EQ(std::set<Edge2>(r.constrained.begin(), r.constrained.end()), c.in_set);
    for (auto [a, b] : c.edges) EXPECT_TRUE(has_edge(r.cdt, a, b)) << a << "-" << b;
    EXPECT_EQ(r.missing, c.missing);
    expect_valid(r.cdt, r.constrained);
    // The same result on every run.
    cdt2::Triangulation again = cdt2::triangulate(c.points, c.constraints);
    EXPECT_EQ(again.cdt.triangles, r.cdt.triangles);
  }
}

TEST(Cdt2, ConstraintFromAPointThatIsNoVertexIsReported) {
  // Point 4 repeats point 3 and is a corner of no triangle: 4-2 is given up, silently in
  // the record, and reported, although the segment 3-2 of the same place is an edge.
  const std::vector<Point2> p{{0, 0}, {5, 5}, {2, 2}, {1, 1}, {1, 1}, {1, 2}, {2, 1}};
  const std::vector<Edge2> constraints{{4, 2}};
  cdt2::Triangulation r = cdt2::triangulate(p, constraints);
  EXPECT_EQ(r.missing, (std::vector<Edge2>{{4, 2}}));
  expect_valid(r.cdt, r.constrained);
}

// Eleven points of a stretched random set where the queue of crossed slot edges flips
// one quadrilateral's diagonal back and forth (an older entry of the slot names the
// diagonal just made) until its 50 m + 100 turns are spent; the constraint still ends up
// an edge.
TEST(Cdt2, ConstraintAfterASpentQueueBudget) {
  const std::vector<Point2> p{
      {0x1.06192617df6b4p-1, -0x1.36b90e633cc8fp-8}, {0x1.210b32a0f2fbcp-1, -0x1.0291d9533fcd6p-8},
      {0x1.0cbca42c352b2p-1, -0x1.08f57d849c815p-11}, {0x1.04b9059ab27bap-1, 0x1.62f5dd93a68b3p-9},
      {0x1.069ab53ea5c4p-1, 0x1.aa4db82815867p-9},    {0x1.08c51bbb7a33cp-1, -0x1.f32f733404a0ap-11},
      {0x1.0fed0a46de0c6p-1, -0x1.c3572232ac19ap-13}, {0x1.0b2e30e196f86p-1, -0x1.3fd7f7f572e7bp-11},
      {0x1.fb8bb1be5d7acp-2, 0x1.0e697fc9cab7bp-9},   {0x1.06d66eb75ef2cp-1, -0x1.263d05accabc9p-8},
      {0x1.08677565a9d62p-1, -0x1.2d037232db9d7p-10}};
  cdt2::Triangulation r = cdt2::triangulate(p, std::vector<Edge2>{{1, 8}});
  EXPECT_TRUE(r.missing.empty());
  EXPECT_TRUE(has_edge(r.cdt, 1, 8));
  expect_valid(r.cdt, r.constrained);
}

TEST(Cdt2, EdgeFlipAndConvexity) {
  // 0-2 is the diagonal of the convex quadrilateral 0, 1, 2, 3; flipping it gives 1-3.
  const std::vector<Point2> p{{0, 0}, {1, -1}, {2, 0}, {1, 1}};
  cdt2::Triangulation r = cdt2::triangulate(p, std::vector<Edge2>{{0, 2}});
  Cdt2& cdt = r.cdt;
  for (std::size_t s = 0; s < cdt.triangles.size(); ++s) {
    if (!cdt.alive[s]) continue;
    for (int k = 0; k < 3; ++k) {
      const std::size_t a = cdt.triangles[s][k], b = cdt.triangles[s][(k + 1) % 3];
      if (std::min(a, b) != 0 || std::max(a, b) != 2) continue;
      ASSERT_TRUE(cdt.flippable(s, k));
      cdt.flip(s, k);
      EXPECT_TRUE(has_edge(cdt, 1, 3));
      EXPECT_FALSE(has_edge(cdt, 0, 2));
      expect_valid(cdt, {{1, 3}});
      return;
    }
  }
  FAIL() << "no edge 0-2";
}

TEST(Cdt2, SegmentsCrossOnlyProperly) {
  const std::vector<Point2> p{{0, 0}, {2, 0}, {1, -1}, {1, 1}, {1, 0}, {3, 0}, {2, 1}};
  EXPECT_TRUE(cdt2::segments_cross(p, 0, 1, 2, 3));
  EXPECT_FALSE(cdt2::segments_cross(p, 0, 1, 4, 3));  // touching at 4
  EXPECT_FALSE(cdt2::segments_cross(p, 0, 1, 4, 5));  // collinear overlap
  EXPECT_FALSE(cdt2::segments_cross(p, 0, 1, 6, 3));  // apart
  EXPECT_EQ(cdt2::orient2d(p[0], p[1], p[3]), Sign::Positive);
  EXPECT_EQ(cdt2::orient2d(p[0], p[1], p[2]), Sign::Negative);
  EXPECT_EQ(cdt2::orient2d(p[0], p[1], p[5]), Sign::Zero);
  EXPECT_THROW(cdt2::orient2d(p[0], {std::nan(""), 0}, p[1]), quellon::InternalError);
}

// The centre of 200 points on a circle lies inside the circumcircle of every triangle
// between them: one cavity of about 200 triangles, relinked into a fan around it.
TEST(Cdt2, LargeCavity) {
  std::vector<Point2> p;
  for (int k = 0; k < 200; ++k) p.push_back({std::cos(0.0314 * k), std::sin(0.0314 * k)});
  p.push_back({0.001, -0.002});
  const Cdt2 cdt = Cdt2::delaunay(p);
  expect_valid(cdt, {});
  std::vector<std::size_t> star;
  ASSERT_TRUE(cdt.star_triangle(200, star));
  EXPECT_GE(star.size(), 200u);
}

TEST(Cdt2, StarOfAVertex) {
  const std::vector<Point2> p{{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}, {3, 3}, {3, 3}};
  const Cdt2 cdt = Cdt2::delaunay(p);
  std::vector<std::size_t> star;
  ASSERT_TRUE(cdt.star_triangle(0, star));
  EXPECT_EQ(star.size(), 4u);
  for (std::size_t s : star) EXPECT_EQ(std::count(cdt.triangles[s].begin(), cdt.triangles[s].end(), 0u), 1);
  EXPECT_FALSE(cdt.star_triangle(6, star));
  EXPECT_TRUE(star.empty());
}

// 10^5 points on a line, indexed from b to a, with points just off it: the constraint
// a-b is split at every one of them, one piece after the other, without a stack frame
// per point.
TEST(Cdt2, ConstraintThroughManyCollinearPoints) {
  const std::size_t n = 100000;
  std::vector<Point2> p;
  for (std::size_t k = 0; k < n; ++k) p.push_back({static_cast<double>(k), 0.5 * static_cast<double>(k)});
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> along(0, static_cast<double>(n - 1)), off(-0.3, 0.3);
  for (int k = 0; k < 2000; ++k) {
    const double x = along(rng);
    p.push_back({x, 0.5 * x + off(rng)});
  }
  cdt2::Triangulation r = cdt2::triangulate(p, std::vector<Edge2>{{n - 1, 0}});
  EXPECT_TRUE(r.missing.empty());
  EXPECT_EQ(r.constrained.size(), 2 * (n - 1) - 1);
  const std::set<Edge2> edges = edges_of(r.cdt);
  for (std::size_t k = 0; k + 1 < n; ++k) ASSERT_TRUE(edges.count({k, k + 1})) << k;
  expect_valid(r.cdt, r.constrained);
}

// Legalisation as plain passes: every live slot's edges in order, flipping where the
// in-circle test holds, the quadrilateral is convex and the edge is free; passes repeat
// while one flips and fewer than 40 T + 200 slots were visited. The kernel's version
// skips slots and edges whose answer cannot have changed; the record must come out the
// same.
void plain_legalize(Cdt2& cdt, const ConstrainedEdgeSet& set) {
  const std::size_t slots = cdt.triangles.size();
  std::size_t visits = 0;
  bool flipped = true;
  while (flipped && (visits == 0 || visits < 40 * slots + 200)) {
    flipped = false;
    for (std::size_t t = 0; t < slots; ++t) {
      if (!cdt.alive[t]) continue;
      ++visits;
      for (int k = 0; k < 3; ++k) {
        const Cdt2Triple& c = cdt.triangles[t];
        const std::size_t a = c[k], b = c[(k + 1) % 3], w = cdt.neighbours[t][k];
        if (set.contains({std::min(a, b), std::max(a, b)}) || w == kNone || !cdt.alive[w]) continue;
        const Cdt2Triple& u = cdt.triangles[w];
        int j = 0;
        while (j < 3 && !(u[j] == b && u[(j + 1) % 3] == a)) ++j;
        if (j == 3) continue;
        const auto& p = cdt.points;
        if (adaptive::incircle(p[a].data(), p[b].data(), p[c[(k + 2) % 3]].data(), p[u[(j + 2) % 3]].data()) > 0 &&
            cdt.flippable(t, k)) {
          cdt.flip(t, k);
          flipped = true;
        }
      }
    }
  }
}

TEST(Cdt2, LegalizeMatchesPlainPasses) {
  std::mt19937_64 rng(17);
  int rounds_with_flips = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<Point2> p = random_points(rng, 500 + 500 * round);
    for (auto& x : p)
      x = round % 2 ? Point2{std::round(x[0] * 16) / 16, std::round(x[1] * 16) / 16} : Point2{x[0], x[1] * 0.01};
    const std::vector<Edge2> constraints = random_constraints(rng, p, 30 + 20 * round);
    Cdt2 cdt = Cdt2::delaunay(p);
    ConstrainedEdgeSet set;
    for (auto [a, b] : constraints) cdt.insert_constraint(a, b, set);
    const Cdt2 before = cdt;
    Cdt2 plain = cdt;
    cdt.legalize(set);
    plain_legalize(plain, set);
    EXPECT_EQ(cdt.triangles, plain.triangles);
    EXPECT_EQ(cdt.neighbours, plain.neighbours);
    EXPECT_EQ(cdt.vertex_triangle, plain.vertex_triangle);
    rounds_with_flips += cdt.triangles != before.triangles;
  }
  EXPECT_GE(rounds_with_flips, 3);
}

TEST(Cdt2, RandomSetsAreConstrainedDelaunay) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    std::vector<Point2> p = random_points(rng, 200 + 200 * round);
    const int kind = round % 4;
    // Points on a coarse grid: repeats, cocircular quadruples and collinear triples.
    if (kind == 1)
      for (auto& x : p) x = {std::round(x[0] * 8) / 8, std::round(x[1] * 8) / 8};
    // Spatially sorted input; a stretched set, where constraints cross many thin triangles.
    if (kind == 2) std::sort(p.begin(), p.end());
    if (kind == 3)
      for (auto& x : p) x[1] *= 0.001;
    const std::vector<Edge2> constraints = random_constraints(rng, p, 20 + 10 * round);
    cdt2::Triangulation r = cdt2::triangulate(p, constraints);
    expect_valid(r.cdt, r.constrained);
    // Generic input: every constraint is an edge. On the grid a constraint may run through
    // points (pieces) or be crossed by another (reported).
    const std::set<Edge2> edges = edges_of(r.cdt);
    if (kind != 1) {
      EXPECT_TRUE(r.missing.empty());
      for (auto [a, b] : constraints) EXPECT_TRUE(edges.count({std::min(a, b), std::max(a, b)})) << a << "-" << b;
    }
    for (const Cdt2Triple& t : cdt2::collect_triangles(r.cdt))
      for (std::size_t v : t) EXPECT_LT(v, p.size());
  }
}
