// The exact boolean of faceted solids on boxes whose answers are known: disjoint, nested,
// touching, identical and empty operands, overlapping unit cubes (volumes, closedness),
// a piece that rounds onto a line, contacts computed an ulp beside a vertex, bad
// coordinates, the same output for any number of threads, and piece locations equal to
// those of every piece located on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/arrange.hpp"
#include "geometry-kernel/csg/selfcheck.hpp"
#include "geometry-kernel/geom/faceted_boolean.hpp"
#include "geometry-kernel/tests/faceted_test_support.hpp"

using namespace tessark;
using namespace tessark::testing;

namespace {

FacetedSolid run(const FacetedSolid& a, const FacetedSolid& b, BooleanOp op) {
  auto r = boolean_faceted(a, b, op);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : to_text(r.error()));
  return r.ok() ? std::move(r).value() : FacetedSolid{};
}

const BooleanOp kDiff = BooleanOp::Difference;
const BooleanOp kMeet = BooleanOp::Intersection;

std::vector<std::uint32_t> faces_of(const FacetedSolid& s) { return s.triangle_faces; }

bool same_output(const FacetedSolid& x, const FacetedSolid& y) {
  if (x.triangles.size() != y.triangles.size() || x.triangle_faces != y.triangle_faces) return false;
  for (std::size_t i = 0; i < x.triangles.size(); ++i)
    if (x.triangles[i].v != y.triangles[i].v) return false;
  return true;
}

}  // namespace

TEST(FacetedBoolean, BoxCases) {
  const FacetedSolid unit = box_solid({0, 0, 0}, {1, 1, 1});
  struct Case {
    const char* what;
    FacetedSolid a, b;
    BooleanOp op;
    std::size_t triangles;
    double volume;
  };
  const Case cases[] = {
      {"disjoint, intersection", unit, box_solid({2, 0, 0}, {3, 1, 1}), kMeet, 0, 0.0},
      {"disjoint, difference", unit, box_solid({2, 0, 0}, {3, 1, 1}), kDiff, 12, 1.0},
      {"touching, intersection", unit, box_solid({1, 0, 0}, {2, 1, 1}), kMeet, 0, 0.0},
      {"identical, intersection", unit, unit, kMeet, 12, 1.0},
      {"identical, difference", unit, unit, kDiff, 0, 0.0},
      {"empty B, intersection", unit, FacetedSolid{}, kMeet, 0, 0.0},
      {"empty B, difference", unit, FacetedSolid{}, kDiff, 12, 1.0},
      {"empty A, difference", FacetedSolid{}, unit, kDiff, 0, 0.0},
      {"inside, difference", box_solid({0, 0, 0}, {3, 3, 3}), box_solid({1, 1, 1}, {2, 2, 2}), kDiff, 24, 26.0},
      {"inside, intersection", box_solid({0, 0, 0}, {3, 3, 3}), box_solid({1, 1, 1}, {2, 2, 2}), kMeet, 12, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FacetedSolid out = run(c.a, c.b, c.op);
    EXPECT_EQ(out.triangles.size(), c.triangles);
    EXPECT_EQ(volume(out), c.volume);
    EXPECT_EQ(out.carriers.size(), c.a.carriers.size() + c.b.carriers.size());
    for (std::size_t k = 0; k < c.a.carriers.size(); ++k) EXPECT_EQ(out.carriers[k], c.a.carriers[k]);
    for (std::size_t k = 0; k < c.b.carriers.size(); ++k) EXPECT_EQ(out.carriers[c.a.carriers.size() + k], c.b.carriers[k]);
    EXPECT_TRUE(out.face_loops.empty());
    EXPECT_EQ(out.placement, c.a.placement);
    if (!out.triangles.empty()) { EXPECT_TRUE(edges_pair_up(out)); }
  }
}

TEST(FacetedBoolean, WhatIsKeptAndHowItIsNumbered) {
  const FacetedSolid a = box_solid({0, 0, 0}, {1, 1, 1});
  // Every piece of A kept with A's face ids: the difference with a disjoint box, an
  // empty one, and (the shared face's pieces included) a touching one.
  for (const FacetedSolid& b : {box_solid({2, 0, 0}, {3, 1, 1}), FacetedSolid{}}) {
    const FacetedSolid out = run(a, b, kDiff);
    EXPECT_EQ(faces_of(out), a.triangle_faces);
  }
  const FacetedSolid touching = run(a, box_solid({1, 0, 0}, {2, 1, 1}), kDiff);
  EXPECT_EQ(volume(touching), 1.0);
  EXPECT_TRUE(edges_pair_up(touching));
  for (std::uint32_t f : touching.triangle_faces) EXPECT_LT(f, 6u);
  EXPECT_NE(std::count(touching.triangle_faces.begin(), touching.triangle_faces.end(), 5u), 0);

  // Identical boxes meet in A's pieces only.
  for (std::uint32_t f : run(a, a, kMeet).triangle_faces) EXPECT_LT(f, 6u);

  // A nested box comes out reversed, its faces after A's.
  const FacetedSolid big = box_solid({0, 0, 0}, {3, 3, 3}), small = box_solid({1, 1, 1}, {2, 2, 2});
  const FacetedSolid hollow = run(big, small, kDiff);
  ASSERT_EQ(hollow.triangles.size(), 24u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(hollow.triangle_faces[i], big.triangle_faces[i]);
    EXPECT_EQ(hollow.triangle_faces[12 + i], small.triangle_faces[i] + 6);
    const auto& t = small.triangles[i].v;
    const auto& r = hollow.triangles[12 + i].v;
    // The same triangle turning the other way: its corners in reverse cyclic order.
    bool reversed = false;
    for (int k = 0; k < 3; ++k) reversed |= r[0] == t[k] && r[1] == t[(k + 2) % 3] && r[2] == t[(k + 1) % 3];
    EXPECT_TRUE(reversed) << i;
  }
  // Its carriers are B's unchanged: the Plane normals of the cavity point into the result.
  EXPECT_EQ(hollow.carriers[6], small.carriers[0]);
}

TEST(FacetedBoolean, OverlappingUnitCubes) {
  const FacetedSolid a = box_solid({0, 0, 0}, {1, 1, 1});
  const FacetedSolid b = box_solid({0.5, 0, 0}, {1.5, 1, 1});
  for (BooleanOp op : {kMeet, kDiff, BooleanOp{0}}) {
    SCOPED_TRACE(static_cast<int>(op));
    const FacetedSolid out = run(a, b, op);
    EXPECT_NEAR(volume(out), 0.5, 1e-15);
    EXPECT_NEAR(area(out), 4.0, 1e-14);
    EXPECT_TRUE(edges_pair_up(out));
  }
  // Every byte but 2 is the intersection.
  EXPECT_TRUE(same_output(run(a, b, BooleanOp{0}), run(a, b, BooleanOp{1})));
  EXPECT_TRUE(same_output(run(a, b, BooleanOp{0}), run(a, b, BooleanOp{200})));
  // The difference keeps A's points, feature lines and edge curves, not B's.
  FacetedSolid marked = a, other = b;
  marked.points = {{0, 0, 0}};
  marked.feature_segments = {{{0, 0, 0}, {1, 0, 0}}};
  marked.edge_curves = {{EdgeCurve::Line{{0, 0, 0}, {1, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}}};
  other.points = {{9, 9, 9}};
  other.edge_curves = {{EdgeCurve::Line{{9, 9, 9}, {1, 0, 0}}, {}}};
  marked.placement.translation = {1, 2, 3};
  const FacetedSolid kept = run(marked, other, kDiff);
  EXPECT_EQ(kept.points, marked.points);
  EXPECT_EQ(kept.feature_segments, marked.feature_segments);
  EXPECT_EQ(kept.edge_curves, marked.edge_curves);
  EXPECT_EQ(kept.placement, marked.placement);
}

// B's edge crosses A's bottom face 2^-54 beside the diagonal that splits it: the exact
// piece between the diagonal and the crossing is kept (it lies outside B) and rounds to
// a segment. Dropped alone it left the diagonal without a partner (a T-junction at the
// crossing); it goes, and A's uncut triangle on the other side is split at the
// crossing, so the surface stays closed and no triangle carries the diagonal.
TEST(FacetedBoolean, PieceRoundedOntoALineSplitsItsNeighbour) {
  const FacetedSolid a = box_solid({0, 0, 0}, {1, 1, 1});
  const Vec3 e0{0.4, 0.5, -1}, e1{0.6, 0.5 + 0x1p-53, 1}, e2{0.3, 0.8, 1}, e3{0.2, 0.7, -1};
  std::vector<std::array<int, 3>> faces{{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
  FacetedSolid b = mesh_solid({e0, e1, e2, e3}, faces);
  if (volume(b) < 0)
    for (Tri& t : b.triangles) std::swap(t.v[1], t.v[2]);
  const FacetedSolid out = run(a, b, kDiff);
  const Vec3 origin{0, 0, 0}, far{1, 1, 0}, crossing{0.5, 0.5, 0};
  bool crossing_is_vertex = false, diagonal = false;
  std::map<std::pair<Vec3, Vec3>, int> sides;
  for (const Tri& t : out.triangles) {
    EXPECT_FALSE(t.is_degenerate());
    for (int k = 0; k < 3; ++k) {
      const Vec3 &p = t.v[k], &q = t.v[(k + 1) % 3];
      crossing_is_vertex |= p == crossing;
      diagonal |= (p == origin && q == far) || (p == far && q == origin);
      ++sides[{p, q}];
    }
  }
  EXPECT_TRUE(crossing_is_vertex);
  EXPECT_FALSE(diagonal);  // neither the sliver nor the uncut triangle below
  // The diagonal's halves, each side with its partner: the triangle below was split.
  for (const auto& [p, q] : {std::pair{origin, crossing}, std::pair{crossing, far}}) {
    EXPECT_EQ(sides[std::pair(p, q)], 1);
    EXPECT_EQ(sides[std::pair(q, p)], 1);
  }
}

TEST(FacetedBoolean, CoordinatesThatAreNotFiniteAreRefused) {
  const FacetedSolid a = box_solid({0, 0, 0}, {1, 1, 1});
  FacetedSolid b = box_solid({0.5, 0.5, 0.5}, {2, 2, 2});
  b.triangles[3].v[1][2] = std::numeric_limits<double>::infinity();
  auto r = boolean_faceted(a, b, kDiff);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().facet, 15u);
  EXPECT_EQ(to_text(r.error()).rfind("facet 15: a coordinate is not finite: ", 0), 0u) << to_text(r.error());
}

TEST(FacetedBoolean, SameOutputForAnyThreadCount) {
  const FacetedSolid a = sphere_solid({0, 0, 0}, 1.0, 28);
  const FacetedSolid b = sphere_solid({0.3113, 0.2071, 0.1379}, 0.9537, 28);
  for (BooleanOp op : {kMeet, kDiff}) {
    FacetedSolid first;
    for (std::size_t threads : {1, 2, 8}) {
      FacetedSolid out;
      quellon::pool::run_with_threads(threads, [&] { out = run(a, b, op); });
      if (threads == 1) {
        EXPECT_TRUE(edges_pair_up(out));
        first = std::move(out);
      } else {
        EXPECT_TRUE(same_output(first, out)) << threads << " threads";
      }
    }
  }
}

// A prism along z over the triangle (1, 0), (0.3, 0.5), (0.3, −0.5), z from 0 to 1: its
// edge lies on the box [0, 1]³'s edge x = 1, y = 0, with one face of the box inside it
// near the edge and the other outside.
FacetedSolid prism_on_edge() {
  std::vector<Vec3> p{{1, 0, 0}, {0.3, 0.5, 0}, {0.3, -0.5, 0}, {1, 0, 1}, {0.3, 0.5, 1}, {0.3, -0.5, 1}};
  std::vector<std::array<int, 3>> f{{0, 2, 1}, {3, 4, 5}, {0, 1, 4}, {0, 4, 3}, {1, 2, 5}, {1, 5, 4}, {2, 0, 3}, {2, 3, 5}};
  FacetedSolid s = mesh_solid(p, f);
  EXPECT_GT(volume(s), 0.0);
  return s;
}

// The pieces are located as a serial loop over every piece's exact centroid locates
// them, although triangles apart from the other surface share one location per set.
TEST(FacetedBoolean, PieceLocationsAreThoseOfEveryPiece) {
  FacetedSolid two_boxes = box_solid({0.2, 0.2, 0.2}, {0.4, 0.4, 0.4});  // inside the sphere
  const FacetedSolid outside = box_solid({3, 0, 0}, {4, 1, 1});
  two_boxes.triangles.insert(two_boxes.triangles.end(), outside.triangles.begin(), outside.triangles.end());
  two_boxes.triangle_faces.insert(two_boxes.triangle_faces.end(), outside.triangle_faces.begin(),
                                  outside.triangle_faces.end());
  struct Case {
    const char* what;
    FacetedSolid a, b;
  };
  const Case cases[] = {
      {"offset spheres", sphere_solid({0, 0, 0}, 1.0, 20), sphere_solid({0.3113, 0.2071, 0.1379}, 0.9537, 20)},
      {"two boxes, one in the sphere", two_boxes, sphere_solid({0, 0, 0}, 1.0, 12)},
      {"box through a box", box_solid({0, 0, 0}, {3, 3, 3}), box_solid({1, 1, -1}, {2, 2, 4})},
      {"prism on an edge of a box", box_solid({0, 0, 0}, {1, 1, 1}), prism_on_edge()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Tri> tris = c.a.triangles;
    tris.insert(tris.end(), c.b.triangles.begin(), c.b.triangles.end());
    const std::size_t na = c.a.triangles.size();
    auto cuts = arrange::find_cuts(tris);
    ASSERT_TRUE(cuts.ok());
    auto pieces = arrange::retriangulate_cut_triangles(tris, *cuts);
    ASSERT_TRUE(pieces.ok());
    const std::vector<classify::Location> got = faceted_boolean::locate_pieces(tris, na, *cuts, *pieces);
    // Every piece on its own, against the other operand's triangles.
    const std::span<const Tri> all(tris);
    classify::Box6 box{1e300, 1e300, 1e300, -1e300, -1e300, -1e300};
    for (const Tri& t : tris)
      for (const Vec3& v : t.v)
        for (int k = 0; k < 3; ++k) box[k] = std::min(box[k], v[k]), box[3 + k] = std::max(box[3 + k], v[k]);
    const double tol = 1e-6 * std::max({1.0, box[3] - box[0], box[4] - box[1], box[5] - box[2]});
    const auto grid_a = classify::TriangleGrid::build(all.first(na), tol);
    const auto grid_b = classify::TriangleGrid::build(all.subspan(na), tol);
    std::size_t slot = 0, inside = 0;
    for (std::size_t s = 0; s < tris.size(); ++s)
      for (const auto& p : (*pieces)[s].triangles) {
        const auto& pts = (*pieces)[s].points;
        PreparedPoint q(ExactPoint::centroid(pts[p[0]], pts[p[1]], pts[p[2]]));
        const Vec3 x = *q.point().to_f64();
        const classify::Location want = s < na ? classify::classify_point(q, x, tris[s], all.subspan(na), grid_b, box)
                                               : classify::classify_point(q, x, tris[s], all.first(na), grid_a, box);
        ASSERT_LT(slot, got.size());
        EXPECT_EQ(got[slot++], want) << "triangle " << s;
        inside += want == classify::Location::Inside;
      }
    EXPECT_EQ(slot, got.size());
    EXPECT_GT(inside, 0u);
  }
}

namespace {

// The improper pairs of a solid's triangles, corners welded by exact coordinates.
std::vector<selfcheck::IndexPair> boolean_improper_pairs(const FacetedSolid& s) {
  const WeldedMesh m = welded(s);
  auto pairs = selfcheck::improper_pairs(m.points, m.triangles);
  EXPECT_TRUE(pairs.ok());
  return pairs.ok() ? *pairs : std::vector<selfcheck::IndexPair>{};
}

}  // namespace

// A pocket from the top of a 24-sided prism whose cap is a fan from the centre; the
// pocket's corners are the rim vertices scaled by t, so each lies within an ulp of a
// spoke of the fan, and the spoke crosses the pocket's rim an ulp from the corner. The
// exact crossing rounds an ulp or two away from the corner: unsnapped, the sliver between
// them folds over its neighbours. The results are closed, free of improper pairs and
// have the volumes of the prisms.
TEST(FacetedBoolean, ContactsAnUlpBesideAVertexDoNotFold) {
  const std::size_t n = 24;
  FacetedSolid a;
  {
    std::vector<Vec3> p{{0, 0, 0}, {0, 0, 2}};
    std::vector<std::array<int, 3>> f;
    for (std::size_t j = 0; j < n; ++j) {
      const double phi = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
      p.push_back({std::cos(phi), std::sin(phi), 0});
      p.push_back({std::cos(phi), std::sin(phi), 2});
    }
    for (int j = 0; j < static_cast<int>(n); ++j) {
      const int lo = 2 + 2 * j, hi = lo + 1, lo2 = 2 + 2 * ((j + 1) % static_cast<int>(n)), hi2 = lo2 + 1;
      f.push_back({0, lo2, lo});
      f.push_back({1, hi, hi2});
      f.push_back({lo, lo2, hi2});
      f.push_back({lo, hi2, hi});
    }
    a = mesh_solid(p, f);
  }
  ASSERT_GT(volume(a), 0.0);
  const double polygon_area = 0.5 * static_cast<double>(n) * std::sin(2.0 * std::numbers::pi / static_cast<double>(n));
  for (double t : {0.7, 0.3, 0.55, 0.9}) {
    // The pocket: the rim vertices times t, from z = 1.5 to 2.5.
    std::vector<Vec3> p{{0, 0, 1.5}, {0, 0, 2.5}};
    std::vector<std::array<int, 3>> f;
    for (std::size_t j = 0; j < n; ++j) {
      const double phi = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
      const double x = t * std::cos(phi), y = t * std::sin(phi);
      p.push_back({x, y, 1.5});
      p.push_back({x, y, 2.5});
    }
    for (int j = 0; j < static_cast<int>(n); ++j) {
      const int lo = 2 + 2 * j, hi = lo + 1, lo2 = 2 + 2 * ((j + 1) % static_cast<int>(n)), hi2 = lo2 + 1;
      f.insert(f.end(), {{0, lo2, lo}, {1, hi, hi2}, {lo, lo2, hi2}, {lo, hi2, hi}});
    }
    const FacetedSolid pocket = mesh_solid(p, f);
    const double removed = t * t * polygon_area * 0.5;
    for (BooleanOp op : {kDiff, kMeet}) {
      SCOPED_TRACE(std::to_string(t) + (op == kDiff ? " difference" : " intersection"));
      const FacetedSolid out = run(a, pocket, op);
      EXPECT_TRUE(boolean_improper_pairs(out).empty());
      EXPECT_TRUE(edges_pair_up(out));
      EXPECT_NEAR(volume(out), op == kDiff ? 2.0 * polygon_area - removed : removed, 1e-13);
    }
  }
}
