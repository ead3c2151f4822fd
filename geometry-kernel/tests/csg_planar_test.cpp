// Collinear grouping and merging, the per-facet triangulation and the planar arrangement
// of facets: the hand-made cases, then scenes of boxes and slabs checked against exact
// areas and the self-intersection check of the pooled surface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/planar.hpp"
#include "geometry-kernel/csg/pool.hpp"
#include "geometry-kernel/csg/selfcheck.hpp"
#include "geometry-kernel/tests/csg_test_support.hpp"

using namespace tessark;
using arrange::ExactSegment;
using arrange::SegmentSource;
using planar::CutRecord;
using planar::InputFacet;
using planar::Segment;

namespace {

using tessark::testing::internal_message;

using tessark::testing::q;
using tessark::testing::QPoint;
using tessark::testing::rational;
using tessark::testing::area2;

// Twice the signed area of a loop in the projection dropping `axis`.
mpq_class loop_area2(const std::vector<Vec3>& loop, Axis axis) {
  int u = (static_cast<int>(axis) + 1) % 3, v = (static_cast<int>(axis) + 2) % 3;
  mpq_class a = 0;
  for (std::size_t i = 0; i < loop.size(); ++i) {
    const Vec3 &p = loop[i], &r = loop[(i + 1) % loop.size()];
    a += q(p[u]) * q(r[v]) - q(r[u]) * q(p[v]);
  }
  return a;
}

// Every triangle turns with the projection, and their areas add up to the facet's.
void expect_covers_facet(const PlanarFacet& f, const Retriangulation& r) {
  std::vector<QPoint> pts;
  for (const ExactPoint& p : r.points) pts.push_back(rational(p));
  mpq_class total = 0;
  for (const auto& t : r.triangles) {
    mpq_class a = area2(pts[t[0]], pts[t[1]], pts[t[2]], r.axis);
    EXPECT_EQ(tessark::testing::sign_of(a), r.orientation);
    total += a;
  }
  mpq_class want = loop_area2(f.outer, r.axis);
  for (const auto& h : f.holes) want += loop_area2(h, r.axis);
  EXPECT_EQ(total, want);
}

bool has_vertex(const Retriangulation& r, const Vec3& p) {
  for (const ExactPoint& x : r.points)
    if (ExactPoint::exact_eq(x, ExactPoint(p))) return true;
  return false;
}

std::vector<Tri> fan(const std::vector<Vec3>& loop) { return PlanarFacet::make(loop).fan_triangles(); }

InputFacet square_facet(Vec3 o, Vec3 du, Vec3 dv) {
  std::vector<Vec3> loop{o, vec3::add(o, du), vec3::add(vec3::add(o, du), dv), vec3::add(o, dv)};
  return {PlanarFacet::make(loop), fan(loop)};
}

Segment seg(Vec3 a, Vec3 b) { return {ExactPoint(a), ExactPoint(b)}; }

std::vector<std::pair<Vec3, Vec3>> ends_of(const std::vector<Segment>& pieces) {
  std::vector<std::pair<Vec3, Vec3>> out;
  for (const auto& [a, b] : pieces) out.emplace_back(*a.to_f64(), *b.to_f64());
  return out;
}

}  // namespace

TEST(CsgPlanar, MergeCollinear) {
  using Ends = std::vector<std::pair<Vec3, Vec3>>;
  const ExactPoint o(0, 0, 0), x(1, 0, 0);
  EXPECT_EQ(ends_of(planar::merge_collinear(o, x, std::vector<Segment>{seg({0, 0, 0}, {1, 0, 0}), seg({2, 0, 0}, {1, 0, 0})})),
            (Ends{{{0, 0, 0}, {2, 0, 0}}}));
  const std::vector<Segment> apart{seg({0, 0, 0}, {1, 0, 0}), seg({2, 0, 0}, {3, 0, 0})};
  EXPECT_EQ(ends_of(planar::merge_collinear(o, x, apart)), (Ends{{{0, 0, 0}, {1, 0, 0}}, {{2, 0, 0}, {3, 0, 0}}}));
  EXPECT_EQ(ends_of(planar::merge_collinear(x, o, apart)), (Ends{{{3, 0, 0}, {2, 0, 0}}, {{1, 0, 0}, {0, 0, 0}}}));
  EXPECT_EQ(ends_of(planar::merge_collinear(o, x, std::vector<Segment>{seg({0, 0, 0}, {1, 0, 0}), seg({0.2, 0, 0}, {0.5, 0, 0})})),
            (Ends{{{0, 0, 0}, {1, 0, 0}}}));
  EXPECT_TRUE(planar::merge_collinear(o, x, {}).empty());

  // Many segments (the merge-sort path) on a slanted line against the union of their
  // parameter intervals; the reference points lie off the segments.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 20; ++round) {
    const int n = 5 + static_cast<int>(rng() % 40);
    std::vector<Segment> segs;
    std::vector<std::pair<int, int>> spans;
    auto at = [](int t) { return Vec3{0.25 * t, 0.5 * t, -0.125 * t}; };
    for (int k = 0; k < n; ++k) {
      int a = static_cast<int>(rng() % 60), b = static_cast<int>(rng() % 60);
      if (a == b) continue;
      segs.push_back(seg(at(a), at(b)));
      spans.emplace_back(std::min(a, b), std::max(a, b));
    }
    std::sort(spans.begin(), spans.end());
    Ends want;
    for (auto [a, b] : spans) {
      if (!want.empty() && 0.25 * a <= want.back().second[0])
        want.back().second = at(std::max(b, static_cast<int>(want.back().second[0] * 4)));
      else
        want.emplace_back(at(a), at(b));
    }
    EXPECT_EQ(ends_of(planar::merge_collinear(ExactPoint(at(-7)), ExactPoint(at(100)), segs)), want);
  }
}

TEST(CsgPlanar, GroupCollinear) {
  const Tri t{{Vec3{0, 0, 0}, Vec3{0, 0, 1}, Vec3{0, 1, 0}}};
  auto rec = [&](Vec3 a, Vec3 b) { return CutRecord{ExactPoint(a), ExactPoint(b), t}; };
  std::vector<CutRecord> records{rec({0, 0, 0}, {1, 0, 0}), rec({0, 1, 0}, {2, 1, 0}), rec({3, 0, 0}, {2, 0, 0}),
                                 rec({5, 0, 0}, {-1, 0, 0}), rec({2, 0, 1}, {3, 0, 1}), rec({4, 1, 0}, {7, 1, 0})};
  auto groups = planar::group_collinear(records);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 3u);  // the x axis
  EXPECT_EQ(groups[1].size(), 2u);  // y = 1
  EXPECT_EQ(groups[2].size(), 1u);  // parallel to the x axis in z = 1: its own line
  EXPECT_TRUE(ExactPoint::structural_eq(groups[0][2].p, records[3].p));
  EXPECT_TRUE(planar::group_collinear({}).empty());
}

TEST(CsgPlanar, FacetHelpers) {
  PlanarFacet square = PlanarFacet::make({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  EXPECT_TRUE(square.is_convex());
  EXPECT_TRUE(square.reversed().is_convex());
  ASSERT_EQ(square.fan_triangles().size(), 2u);
  EXPECT_EQ(square.fan_triangles()[1].v, (std::array<Vec3, 3>{Vec3{0, 0, 0}, Vec3{1, 1, 0}, Vec3{0, 1, 0}}));
  EXPECT_FALSE(PlanarFacet::make({{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}}).is_convex());
  EXPECT_TRUE(PlanarFacet::make({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}).is_convex());

  // Boxes per triangle, a NaN coordinate losing against the numbers; index lists.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto boxes = planar::tri_boxes(std::vector<Tri>{{{Vec3{3, -1, 0}, Vec3{1, 2, nan}, Vec3{2, 0, 5}}}});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].lo, (std::array<double, 3>{1, -1, 0}));
  EXPECT_EQ(boxes[0].hi, (std::array<double, 3>{3, 2, 5}));
  // Enough triangles to be boxed on the pool: each box as the triangle's own.
  std::mt19937_64 rng(5);
  std::vector<Tri> many(40000);
  for (Tri& t : many)
    for (Vec3& v : t.v)
      for (double& c : v) c = rng() % 97 == 0 ? nan : static_cast<double>(rng() % 1000) - 500;
  std::vector<arrange::Box> all;
  quellon::pool::run_with_threads(8, [&] { all = planar::tri_boxes(many); });
  ASSERT_EQ(all.size(), many.size());
  for (std::size_t i = 0; i < many.size(); ++i) {
    const arrange::Box one = planar::tri_boxes(std::span<const Tri>(&many[i], 1))[0];
    ASSERT_EQ(std::memcmp(&one, &all[i], sizeof one), 0) << i;  // bitwise: NaN where all three are
  }
  EXPECT_EQ(planar::iota_indices(4), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_TRUE(planar::iota_indices(0).empty());
}

TEST(CsgPlanar, TriangulateFacetSeeds) {
  // A square without cuts: the fan, the four corners, no constraints.
  InputFacet sq = square_facet({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  auto r = planar::triangulate_facet(0, sq, {}, {}, {}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->triangulation.points.size(), 4u);
  EXPECT_EQ(r->triangulation.triangles, (std::vector<std::array<std::size_t, 3>>{{0, 1, 2}, {0, 2, 3}}));
  EXPECT_TRUE(r->segments.empty());

  // An L: not convex, so the caller's triangles (with their own diagonals) seed it.
  std::vector<Vec3> l{{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}};
  InputFacet el{PlanarFacet::make(l), {{{l[0], l[1], l[2]}}, {{l[0], l[2], l[3]}}, {{l[0], l[3], l[5]}}, {{l[3], l[4], l[5]}}}};
  auto rl = planar::triangulate_facet(0, el, {}, {}, {}, false);
  ASSERT_TRUE(rl.ok());
  EXPECT_EQ(rl->triangulation.points.size(), 6u);
  expect_covers_facet(el.facet, rl->triangulation);

  // A hole: the caller's triangles even for a convex outer loop; shared corners once,
  // whatever the sign of a zero.
  std::vector<Vec3> outer{{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {0, 3, 0}}, hole{{1, 1, 0}, {1, 2, 0}, {2, 2, 0}, {2, 1, 0}};
  std::vector<Tri> ring{{{Vec3{0, -0.0, 0}, Vec3{3, 0, 0}, Vec3{2, 1, 0}}}, {{Vec3{0, 0, 0}, Vec3{2, 1, 0}, Vec3{1, 1, 0}}},
                        {{Vec3{3, 0, 0}, Vec3{3, 3, 0}, Vec3{2, 2, 0}}}, {{Vec3{3, 0, 0}, Vec3{2, 2, 0}, Vec3{2, 1, 0}}},
                        {{Vec3{3, 3, 0}, Vec3{0, 3, 0}, Vec3{1, 2, 0}}}, {{Vec3{3, 3, 0}, Vec3{1, 2, 0}, Vec3{2, 2, 0}}},
                        {{Vec3{0, 3, 0}, Vec3{0, 0, 0}, Vec3{1, 1, 0}}}, {{Vec3{0, 3, 0}, Vec3{1, 1, 0}, Vec3{1, 2, 0}}}};
  InputFacet holed{PlanarFacet::with_holes(outer, {hole}), ring};
  auto rh = planar::triangulate_facet(0, holed, {}, {}, {}, false);
  ASSERT_TRUE(rh.ok());
  EXPECT_EQ(rh->triangulation.points.size(), 8u);
  EXPECT_EQ(rh->triangulation.triangles.size(), 8u);
  expect_covers_facet(holed.facet, rh->triangulation);

  // Every consecutive triple collinear (each point twice): no reference triangle.
  std::vector<Vec3> doubled{{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1, 0}};
  InputFacet twice{PlanarFacet::make(doubled), fan(doubled)};
  EXPECT_EQ(internal_message([&] { (void)planar::triangulate_facet(0, twice, {}, {}, {}, false); }),
            "planar facet outer loop is fully collinear");
}

// A convex facet with a collinear corner after its first point (A, M, B, C, D): its fan
// starts with the zero-area (A, M, B). That triangle is not seeded; M is inserted, also
// beside a cut point on A-M.
TEST(CsgPlanar, CollinearCornerOfAConvexFacet) {
  std::vector<Vec3> amb{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
  InputFacet f{PlanarFacet::make(amb), fan(amb)};
  ASSERT_TRUE(f.facet.is_convex());
  for (const std::vector<ExactPoint>& points : {std::vector<ExactPoint>{}, std::vector<ExactPoint>{ExactPoint(0.5, 0, 0)}}) {
    for (bool coplanar : {false, true}) {
      auto r = planar::triangulate_facet(0, f, {}, points, {}, coplanar);
      ASSERT_TRUE(r.ok()) << r.error().message;
      expect_covers_facet(f.facet, r->triangulation);  // every triangle has area
      EXPECT_TRUE(has_vertex(r->triangulation, {1, 0, 0}));
      EXPECT_EQ(r->triangulation.points.size(), 5 + points.size());
    }
  }
}

TEST(CsgPlanar, TriangulateFacetCuts) {
  // The first outer triple is collinear: the reference triangle is (M, B, C), the first
  // plane of the crossing point of two plane cuts.
  std::vector<Vec3> amb{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
  InputFacet f{PlanarFacet::make(amb), fan(amb)};
  const Tri y1{{Vec3{0, 1, -1}, Vec3{1, 1, -1}, Vec3{0, 1, 1}}}, y1b{{Vec3{5, 1, -1}, Vec3{6, 1, 1}, Vec3{5, 1, 1}}},
      x1{{Vec3{1, 0, -1}, Vec3{1, 0, 1}, Vec3{1, 1, -1}}}, x15{{Vec3{1.5, 0, -1}, Vec3{1.5, 0, 1}, Vec3{1.5, 1, -1}}};
  planar::CutMap cuts;
  // From facet 10, two overlapping records on y = 1 (the first one's triangle is kept);
  // from facet 11, two records on two lines.
  cuts[10] = {{ExactPoint(0.5, 1, 0), ExactPoint(1.2, 1, 0), y1}, {ExactPoint(1.5, 1, 0), ExactPoint(1.0, 1, 0), y1b}};
  cuts[11] = {{ExactPoint(1, 0.5, 0), ExactPoint(1, 1.5, 0), x1}, {ExactPoint(1.5, 0.25, 0), ExactPoint(1.5, 0.5, 0), x15}};
  std::vector<ExactSegment> edges{{{SegmentSource::Kind::Edge, {}, {0.25, 0.25, 0}, {0.25, 1.75, 0}},
                                   ExactPoint(0.25, 0.25, 0), ExactPoint(0.25, 1.75, 0)}};
  auto r = planar::triangulate_facet(0, f, cuts, {}, edges, false);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->segments.size(), 4u);
  EXPECT_EQ(r->segments[0].source.kind, SegmentSource::Kind::Edge);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(r->segments[k].source.kind, SegmentSource::Kind::Plane);
  EXPECT_EQ(r->segments[1].source.plane.v, y1.v);
  EXPECT_TRUE(ExactPoint::exact_eq(r->segments[1].p, ExactPoint(0.5, 1, 0)));
  EXPECT_TRUE(ExactPoint::exact_eq(r->segments[1].q, ExactPoint(1.5, 1, 0)));
  EXPECT_EQ(r->segments[2].source.plane.v, x1.v);
  EXPECT_EQ(r->segments[3].source.plane.v, x15.v);
  const ExactPoint* crossing = nullptr;
  for (const ExactPoint& p : r->triangulation.points)
    if (p.kind() == ExactPoint::Kind::ThreePlanes) crossing = &p;
  ASSERT_NE(crossing, nullptr);
  EXPECT_TRUE(ExactPoint::exact_eq(*crossing, ExactPoint(1, 1, 0)));
  EXPECT_EQ(std::vector<double>(crossing->planes(), crossing->planes() + 9),
            (std::vector<double>{1, 0, 0, 2, 0, 0, 2, 2, 0}));
  expect_covers_facet(f.facet, r->triangulation);

  // A point outside the facet fails the facet, with its index (M, not seeded, follows the
  // facet's points).
  auto bad = planar::triangulate_facet(7, f, {}, std::vector<ExactPoint>{ExactPoint(3, 3, 0)}, edges, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().facet, 7u);
  EXPECT_EQ(to_text(bad.error()).substr(0, 45), "facet 7: vertex 4 lies outside the facet\n  ve");
}

TEST(CsgPlanar, ArrangementCases) {
  auto run = [](const std::vector<InputFacet>& facets) {
    auto r = planar::arrange_planar_facets(facets);
    if (!r.ok()) ADD_FAILURE() << to_text(r.error());
    return r.ok() ? std::move(r).value() : planar::Arrangement{};
  };
  {
    planar::Arrangement empty = run({});
    EXPECT_TRUE(empty.triangulations.empty());
    EXPECT_TRUE(empty.constraints.empty());
  }
  // Two squares crossing along a line: one Plane piece each, carrying a triangle of the
  // other; a third facet without triangles takes part in no pair test.
  {
    InputFacet floor = square_facet({0, 0, 0}, {2, 0, 0}, {0, 2, 0});
    InputFacet wall = square_facet({1, 0.5, -1}, {0, 1, 0}, {0, 0, 2});
    InputFacet bare = square_facet({0, 0, 0}, {0, 2, 0}, {0, 0, 2});
    bare.triangles.clear();
    planar::Arrangement a = run({floor, wall, bare});
    ASSERT_EQ(a.constraints.size(), 3u);
    for (int f = 0; f < 2; ++f) {
      ASSERT_EQ(a.constraints[f].size(), 1u) << f;
      const ExactSegment& s = a.constraints[f][0];
      EXPECT_EQ(s.source.kind, SegmentSource::Kind::Plane);
      const InputFacet& other = f == 0 ? wall : floor;
      EXPECT_TRUE(s.source.plane.v == other.triangles[0].v || s.source.plane.v == other.triangles[1].v);
      EXPECT_TRUE(has_vertex(a.triangulations[f], {1, 0.5, 0}));
      EXPECT_TRUE(has_vertex(a.triangulations[f], {1, 1.5, 0}));
    }
    expect_covers_facet(floor.facet, a.triangulations[0]);
    expect_covers_facet(wall.facet, a.triangulations[1]);
    EXPECT_TRUE(a.constraints[2].empty());
    EXPECT_EQ(a.triangulations[2].triangles.size(), 2u);
  }
  // Two overlapping coplanar squares: each holds the other's boundary pieces on it as
  // Edge constraints, and the other's corners and boundary crossings as vertices.
  {
    InputFacet s1 = square_facet({0, 0, 0}, {2, 0, 0}, {0, 2, 0}), s2 = square_facet({1, 1, 0}, {2, 0, 0}, {0, 2, 0});
    planar::Arrangement a = run({s1, s2});
    for (int f = 0; f < 2; ++f) {
      ASSERT_EQ(a.constraints[f].size(), 2u) << f;
      for (const ExactSegment& s : a.constraints[f]) EXPECT_EQ(s.source.kind, SegmentSource::Kind::Edge);
      for (Vec3 v : {Vec3{1, 2, 0}, Vec3{2, 1, 0}, Vec3{1, 1, 0}, Vec3{2, 2, 0}})
        EXPECT_TRUE(has_vertex(a.triangulations[f], v)) << f << ": " << v[0] << " " << v[1];
    }
    EXPECT_TRUE(ExactPoint::exact_eq(a.constraints[0][0].p, ExactPoint(1, 1, 0)));
    EXPECT_TRUE(ExactPoint::exact_eq(a.constraints[0][0].q, ExactPoint(2, 1, 0)));
    expect_covers_facet(s1.facet, a.triangulations[0]);
    expect_covers_facet(s2.facet, a.triangulations[1]);
  }
  // A facet whose own triangles cross each other is not cut by them.
  {
    InputFacet self = square_facet({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    self.facet = PlanarFacet::make({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 0.5, 0}});
    self.triangles = {{{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{1, 1, 0}}}, {{Vec3{0, 1, 0}, Vec3{-1, 0.5, 0}, Vec3{1, 0.2, 0}}}};
    planar::Arrangement a = run({self});
    EXPECT_TRUE(a.constraints[0].empty());
  }
  // A facet whose caller triangles include a zero-area one (the fan of A, M, B, C, D with
  // M on A-B), overlapping a coplanar square: that triangle has no area to cut or clip
  // against (clipping once stopped on its projection).
  {
    std::vector<Vec3> amb{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
    InputFacet f{PlanarFacet::make(amb), fan(amb)};
    ASSERT_TRUE(f.triangles[0].is_degenerate());
    InputFacet other = square_facet({0.5, -1, 0}, {1, 0, 0}, {0, 2, 0});
    for (const auto& facets : {std::vector<InputFacet>{f, other}, std::vector<InputFacet>{other, f}}) {
      planar::Arrangement a = run(facets);
      ASSERT_EQ(a.triangulations.size(), 2u);
      for (int k = 0; k < 2; ++k) expect_covers_facet(facets[k].facet, a.triangulations[k]);
    }
  }
}

// Coordinates that are not finite, in a facet's outline or in its triangles, fail that
// facet with a message naming them (they once stopped the call with internal errors).
TEST(CsgPlanar, ArrangementRefusesCoordinatesThatAreNotFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<InputFacet> facets{square_facet({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), square_facet({0, 0, 1}, {1, 0, 0}, {0, 1, 0}),
                                 square_facet({0, 0, 2}, {1, 0, 0}, {0, 1, 0})};
  facets[2].triangles[1].v[2][0] = nan;
  auto r = planar::arrange_planar_facets(facets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()), "facet 2: triangle 1 has a coordinate that is not finite: "
                                "[[0.0, 0.0, 2.0], [1.0, 1.0, 2.0], [NaN, 1.0, 2.0]]");
  facets[1].facet.outer[3][1] = inf;
  r = planar::arrange_planar_facets(facets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()), "facet 1: a coordinate of its outline is not finite: "
                                "[[0.0, 0.0, 1.0], [1.0, 0.0, 1.0], [1.0, 1.0, 1.0], [0.0, inf, 1.0]]");
}

// Facets 3 and 7 have caller triangles reaching beyond their square outlines; crossing
// walls cut them there, outside their fans. The lower index is reported, with any
// number of workers.
TEST(CsgPlanar, ArrangementReportsTheLowestFailingFacet) {
  std::vector<InputFacet> facets;
  for (int k = 0; k < 10; ++k) {
    InputFacet f = square_facet({0, 0, double(k)}, {1, 0, 0}, {0, 1, 0});
    if (k == 3 || k == 7) f.triangles = square_facet({0, 0, double(k)}, {2, 0, 0}, {0, 2, 0}).triangles;
    facets.push_back(f);
  }
  for (int k : {3, 7}) facets.push_back(square_facet({1.5, 0.2, k - 0.5}, {0, 0.6, 0}, {0, 0, 1}));
  for (std::size_t workers : {1, 2, 8}) {
    quellon::pool::run_with_threads(workers, [&] {
      auto r = planar::arrange_planar_facets(facets);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().facet, 3u);
      EXPECT_EQ(to_text(r.error()).substr(0, 9), "facet 3: ");
    });
  }
}

namespace {

// The six faces of a box as square facets turning counter-clockwise seen from outside.
void add_box(std::vector<InputFacet>& out, const Vec3& lo, const Vec3& hi) {
  const double dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
  out.push_back(square_facet(lo, {0, dy, 0}, {dx, 0, 0}));                       // z = lo
  out.push_back(square_facet({lo[0], lo[1], hi[2]}, {dx, 0, 0}, {0, dy, 0}));    // z = hi
  out.push_back(square_facet(lo, {dx, 0, 0}, {0, 0, dz}));                       // y = lo
  out.push_back(square_facet({lo[0], hi[1], lo[2]}, {0, 0, dz}, {dx, 0, 0}));    // y = hi
  out.push_back(square_facet(lo, {0, 0, dz}, {0, dy, 0}));                       // x = lo
  out.push_back(square_facet({hi[0], lo[1], lo[2]}, {0, dy, 0}, {0, 0, dz}));    // x = hi
}

// The arrangement with 1 worker, after checking that every facet's triangles cover its
// exact area and that 8 workers give the same triangles (empty when either run fails).
planar::Arrangement arrange_covering(const std::vector<InputFacet>& facets) {
  planar::Arrangement runs[2];
  for (int w = 0; w < 2; ++w)
    quellon::pool::run_with_threads(w == 0 ? 1 : 8, [&] {
      auto r = planar::arrange_planar_facets(facets);
      ASSERT_TRUE(r.ok()) << to_text(r.error());
      runs[w] = std::move(r).value();
    });
  if (runs[0].triangulations.size() != facets.size() || runs[1].triangulations.size() != facets.size()) return {};
  for (std::size_t f = 0; f < facets.size(); ++f) {
    expect_covers_facet(facets[f].facet, runs[0].triangulations[f]);
    EXPECT_EQ(runs[0].triangulations[f].triangles, runs[1].triangulations[f].triangles) << "facet " << f;
  }
  return std::move(runs[0]);
}

// The facets' triangles pooled into one surface (exact here: dyadic coordinates) have no
// improper pair.
void expect_no_improper_pair(const planar::Arrangement& a) {
  PointPool pool;
  std::vector<selfcheck::TriangleIndices> tris;
  for (const Retriangulation& r : a.triangulations) {
    std::vector<std::uint32_t> number;
    for (const ExactPoint& p : r.points) number.push_back(static_cast<std::uint32_t>(pool.insert(p)));
    for (const auto& t : r.triangles) tris.push_back({number[t[0]], number[t[1]], number[t[2]]});
  }
  std::vector<Vec3> coords;
  for (const ExactPoint& p : pool.points()) coords.push_back(*p.to_f64());
  auto pairs = selfcheck::improper_pairs(coords, tris);
  ASSERT_TRUE(pairs.ok());
  EXPECT_TRUE(pairs->empty()) << pairs->size() << " improper pairs, first " << (*pairs)[0].first << " "
                              << (*pairs)[0].second;
}

}  // namespace

// Scenes of overlapping boxes and thin slabs (dyadic coordinates, so the rounded pooled
// surface is exact): every facet's triangles cover its exact area; without coplanar
// overlaps the pooled surface has no improper pair; results match for 1 and 8 workers.
TEST(CsgPlanar, BoxAndSlabScenes) {
  std::mt19937_64 rng(11);
  auto coord = [&](int steps) { return std::ldexp(static_cast<double>(rng() % steps), -5); };
  for (int scene = 0; scene < 8; ++scene) {
    SCOPED_TRACE("scene " + std::to_string(scene));
    const bool coplanar_faces = scene >= 6;
    std::vector<InputFacet> facets;
    for (int b = 0; b < 4; ++b) {
      Vec3 lo, hi;
      for (int k = 0; k < 3; ++k) {
        // Distinct coordinates per box (odd multiples of a box's own offset) keep faces
        // of different boxes off each other's planes, unless the scene wants them.
        double a = coord(16) + (coplanar_faces ? 0 : std::ldexp(2 * b + 1, -9)),
               c = a + 0.5 + coord(32) + (coplanar_faces ? 0 : std::ldexp(2 * b + 1, -10));
        lo[k] = a;
        hi[k] = (b == 3 && k == 2) ? a + std::ldexp(1, -6) : c;  // the last box is a slab
      }
      add_box(facets, lo, hi);
    }
    const planar::Arrangement a = arrange_covering(facets);
    ASSERT_EQ(a.triangulations.size(), facets.size());
    std::size_t constrained = 0;
    for (std::size_t f = 0; f < facets.size(); ++f) constrained += !a.constraints[f].empty();
    EXPECT_GT(constrained, 4u);
    if (coplanar_faces) continue;
    expect_no_improper_pair(a);
  }
}

// A slab's top facet crossed by a grid of square vias (their four side facets each), as
// in the arrangement benchmark: recovering the via squares in the slab crosses many
// edges, most of which wait in the flip queue several rounds. The slab stays covered,
// every via corner is a slab vertex, the pooled surface has no improper pair, and 1 and
// 8 workers agree.
TEST(CsgPlanar, SlabUnderAGridOfVias) {
  const int n = 12;
  const double slab_z = 0.375, half = 0.25;
  std::vector<InputFacet> facets{square_facet({0, 0, slab_z}, {double(n), 0, 0}, {0, double(n), 0})};
  std::vector<Vec3> corners, next_corners;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double cx = i + 0.5, cy = j + 0.5;
      const Vec3 a{cx - half, cy - half, -1}, b{cx + half, cy - half, -1}, c{cx + half, cy + half, -1},
          d{cx - half, cy + half, -1};
      for (auto [p, r] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, d}, std::pair{d, a}}) {
        facets.push_back(square_facet(p, vec3::sub(r, p), {0, 0, 2}));
        corners.push_back({p[0], p[1], slab_z});
        next_corners.push_back({r[0], r[1], slab_z});
      }
    }
  const planar::Arrangement a = arrange_covering(facets);
  ASSERT_EQ(a.triangulations.size(), facets.size());
  ASSERT_EQ(a.constraints[0].size(), corners.size());
  for (const Vec3& c : corners) EXPECT_TRUE(has_vertex(a.triangulations[0], c)) << to_text(c);
  // One Plane constraint per via side, in the order of the side facets: the side's
  // whole width, made by one of that side's triangles.
  for (std::size_t k = 0; k < corners.size(); ++k) {
    const arrange::ExactSegment& s = a.constraints[0][k];
    const Vec3 p = *s.p.to_f64(), q = *s.q.to_f64();
    EXPECT_TRUE((p == corners[k] && q == next_corners[k]) || (p == next_corners[k] && q == corners[k])) << k;
    EXPECT_EQ(s.source.kind, arrange::SegmentSource::Kind::Plane);
    const auto& own = facets[k + 1].triangles;
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const Tri& t) { return t.v == s.source.plane.v; })) << k;
    // The side facet holds the same piece, made by one of the slab's triangles.
    ASSERT_EQ(a.constraints[k + 1].size(), 1u) << k;
    const arrange::ExactSegment& side = a.constraints[k + 1][0];
    EXPECT_EQ(side.source.kind, arrange::SegmentSource::Kind::Plane);
    EXPECT_TRUE(ExactPoint::structural_eq(side.p, s.p) && ExactPoint::structural_eq(side.q, s.q)) << k;
    const auto& slab = facets[0].triangles;
    EXPECT_TRUE(std::any_of(slab.begin(), slab.end(), [&](const Tri& t) { return t.v == side.source.plane.v; })) << k;
  }
  expect_no_improper_pair(a);
}
