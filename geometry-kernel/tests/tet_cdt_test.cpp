// The constrained tetrahedralisation on small hand-made cases: the exact segment,
// point and conflict tests, the front's open/close rules and its validity test, the
// new-point step, and whole regions (a cube, a Delaunay-bounded cloud, Schonhardt's
// prism, a sphere's pole cap, checks reused and dropped). Every filled region goes through the independent
// tiling check of tet_cdt_check.hpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <vector>

#include "geometry-kernel/tests/tet_cdt_check.hpp"
#include "geometry-kernel/tests/tet_delaunay_check.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/volume/cdt.hpp"
#include "geometry-kernel/tet/volume/cdt_apex.hpp"
#include "geometry-kernel/tet/volume/cdt_front.hpp"
#include "geometry-kernel/tet/volume/cdt_star.hpp"
#include "geometry-kernel/tet/volume/cdt_tests.hpp"

using namespace tessark;
using cdt::Triple;
using tessark::testing::tiling_fault;

namespace {

// The unit cube's corners (bit i of the number is coordinate i) and its 12 triangles,
// each with the cube on its positive side.
std::vector<Vec3> cube_points(double side = 1) {
  std::vector<Vec3> p;
  for (int i = 0; i < 8; ++i) p.push_back({side * (i & 1), side * ((i >> 1) & 1), side * ((i >> 2) & 1)});
  return p;
}

std::vector<Triple> cube_triangles(std::uint32_t offset = 0) {
  // Quads counter-clockwise seen from outside.
  const std::vector<std::array<std::uint32_t, 4>> quads{{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                                        {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::vector<Triple> t;
  for (const auto& q : quads) {
    t.push_back({q[0] + offset, q[1] + offset, q[2] + offset});
    t.push_back({q[0] + offset, q[2] + offset, q[3] + offset});
  }
  return t;
}

const CdtTets& filled(const RegionCdt& r) {
  static const CdtTets none;
  if (const auto* t = std::get_if<CdtTets>(&r.outcome)) return *t;
  ADD_FAILURE() << "the region was not filled";
  return none;
}

// A front over the given region vertices (local = global numbers), ready for faces.
CdtFront bare_front(const std::vector<Vec3>& pts) {
  CdtFront f;
  f.points = pts;
  f.n = static_cast<std::uint32_t>(pts.size());
  for (std::uint32_t i = 0; i < f.n; ++i) f.used.push_back(i);
  f.vertex_cavities.assign(f.n, {});
  f.set_grid();
  f.tree = PointTree::build(f.points);
  f.budget = 4096 * std::uint64_t{f.n} + 65536;
  return f;
}

}  // namespace

TEST(CdtTests, SegmentAgainstTriangle) {
  const std::vector<Vec3> p{
      {0, 0, 0},       {1, 0, 0},      {0, 1, 0},        // 0-2 the triangle
      {0.2, 0.2, 1},   {0.2, 0.2, -1},                   // 3, 4 above and below
      {0.2, 0.2, 0},   {-0.5, -0.5, 0},                  // 5 inside, 6 outside, in plane
      {0.5, -1, 1},    {0.5, 1, -1},                     // 7, 8 through the edge 0-1
      {1, 0, 1},       {1, 0, -1},                       // 9, 10 through corner 1
      {0.5, -1, 0},    {0.5, 0, 0},                      // 11, 12 in plane, ending on edge 0-1
      {2, 2, 0},       {3, 2, 0},                        // 13, 14 in plane, far off
      {1, 1, 1},       {1, 1, -1},                       // 15, 16 crossing the plane outside
      {-0.5, 0.25, 0}, {1.5, 0.25, 0},                   // 17, 18 in plane, across the triangle
  };
  const Triple tri{0, 1, 2};
  struct Case {
    std::uint32_t s0, s1;
    bool hits;
    const char* what;
  };
  const Case cases[] = {
      {3, 4, true, "through the interior"},
      {0, 1, false, "along an edge"},
      {1, 0, false, "along an edge, reversed"},
      {0, 3, false, "out of a corner, leaving the plane"},
      {0, 5, true, "out of a corner into the triangle, in plane"},
      {0, 6, false, "out of a corner away from the triangle, in plane"},
      {6, 0, false, "into the shared corner from outside, in plane"},
      {7, 8, true, "across the plane through an unshared edge"},
      {9, 10, true, "across the plane through an unshared corner"},
      {11, 12, true, "in plane, touching an edge at its end"},
      {13, 14, false, "in plane, far off"},
      {15, 16, false, "across the plane outside"},
      {17, 18, true, "in plane, across the triangle"},
      {3, 5, true, "ending inside, off the plane"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cdt::segment_hits_triangle(p, c.s0, c.s1, tri), c.hits) << c.what;
    EXPECT_EQ(cdt::segment_hits_triangle(p, c.s1, c.s0, tri), c.hits) << c.what << " (ends swapped)";
    // The triangle's orientation and starting corner do not matter.
    EXPECT_EQ(cdt::segment_hits_triangle(p, c.s0, c.s1, {2, 1, 0}), c.hits) << c.what << " (reversed triangle)";
    EXPECT_EQ(cdt::segment_hits_triangle(p, c.s0, c.s1, {1, 2, 0}), c.hits) << c.what << " (rotated triangle)";
  }
}

TEST(CdtTests, PointInsideTetrahedron) {
  const Vec3 p0{0, 0, 0}, p1{1, 0, 0}, p2{0, 1, 0}, p3{0, 0, -1};
  ASSERT_GT(predicates::orient3d_sign(p0, p1, p2, p3), 0);
  struct Case {
    Vec3 x;
    bool inside;
    const char* what;
  };
  const Case cases[] = {
      {{0.25, 0.25, -0.25}, true, "the centroid"},
      {{0.2, 0.2, 0}, false, "on a face (in the axis plane of its corners)"},
      {{0.3, 0.3, -0.4}, false, "on the slanted face"},
      {{0.5, 0, -0.25}, false, "on a face, y = 0"},
      {{0.5, 0.5, 0}, false, "on an edge"},
      {{1, 0, 0}, false, "a corner"},
      {{1, 1, -1}, false, "outside"},
  };
  for (const Case& c : cases) EXPECT_EQ(cdt::inside_tet(p0, p1, p2, p3, c.x), c.inside) << c.what;
}

TEST(CdtTests, TetrahedronAgainstBoundaryTriangle) {
  const std::vector<Vec3> p{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},          // 0-3 the tetrahedron
                            {0.1, 0.1, 0.1}, {3, 0, 0}, {0, 3, 0},               // 4 inside
                            {-1, -1, 0.2}, {3, 0, 0.2}, {0, 3, 0.2},             // 7-9 a plane through it
                            {5, 5, 5}, {6, 5, 5}, {5, 6, 5},                     // far off
                            {-3, 0, 0}, {0, -3, 0}};
  const TetCorners tet{0, 1, 3, 2};
  ASSERT_GT(predicates::orient3d_sign(p[0], p[1], p[3], p[2]), 0);
  struct Case {
    Triple tri;
    bool conflicts;
    const char* what;
  };
  const Case cases[] = {
      {{0, 1, 2}, false, "one of its faces"},
      {{2, 1, 0}, false, "one of its faces, reversed"},
      {{1, 2, 3}, false, "its slanted face"},
      {{7, 8, 9}, true, "a triangle cutting through it"},
      {{4, 5, 6}, true, "a corner inside it"},
      {{10, 11, 12}, false, "far off"},
      {{0, 5, 6}, true, "in the plane of a face, covering it"},
      {{0, 13, 14}, false, "sharing a corner, in the plane of a face, outside"},
  };
  for (const Case& c : cases) EXPECT_EQ(cdt::tet_conflicts(p, tet, c.tri), c.conflicts) << c.what;
}

TEST(CdtFront, OpeningAFaceTwiceKeepsOneEntry) {
  CdtFront f = bare_front({{0, 0, 0}, {0, 1, 0}, {1, 0, 0}});
  f.open_face({0, 1, 2});
  f.open_face({1, 2, 0});
  EXPECT_EQ(f.open_faces.size(), 1u);
  EXPECT_EQ(f.stack.size(), 2u);
  EXPECT_TRUE(f.open_faces.contains(Triple{0, 1, 2}));
  EXPECT_FALSE(f.open_faces.contains(Triple{0, 2, 1})) << "the reverse is another face";
}

TEST(CdtFront, ClosingAgainstThreeOpenSidesOpensNothing) {
  // a, b, c with d on the positive side.
  CdtFront f = bare_front({{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0.2, 0.2, 1}});
  ASSERT_GT(predicates::orient3d_sign(f.points[0], f.points[1], f.points[2], f.points[3]), 0);
  for (const Triple& t : {Triple{0, 1, 2}, Triple{0, 3, 1}, Triple{1, 3, 2}, Triple{2, 3, 0}}) f.open_face(t);
  const std::size_t pushed = f.stack.size();
  ASSERT_TRUE(f.tet_is_free({0, 1, 2}, 3));
  f.close_face({0, 1, 2}, 3);
  EXPECT_TRUE(f.open_faces.empty());
  EXPECT_EQ(f.stack.size(), pushed);
  ASSERT_EQ(f.tets.size(), 1u);
  EXPECT_EQ(f.tets[0], (TetCorners{0, 1, 2, 3}));

  // Against nothing: the three sides open reversed.
  CdtFront g = bare_front(f.points);
  g.open_face({0, 1, 2});
  g.close_face({0, 1, 2}, 3);
  const std::set<Triple> open(g.open_faces.begin(), g.open_faces.end());
  EXPECT_EQ(open, (std::set<Triple>{tets::rotated_key({0, 1, 3}), tets::rotated_key({1, 2, 3}),
                                   tets::rotated_key({2, 0, 3})}));
}

TEST(CdtFront, TwinRule) {
  // F = (0, 1, 2), apex 3; side (0, 3, 1) is the tetrahedron's side, (0, 1, 3) its new
  // face seen from outside.
  const std::vector<Vec3> p{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0.2, 0.2, 1}};
  struct Case {
    std::vector<Triple> open;
    bool free;
    const char* what;
  };
  const Case cases[] = {
      {{{0, 1, 3}}, false, "an open face equal to a new face (filled space behind it)"},
      {{{3, 0, 1}}, false, "the same, rotated"},
      {{{0, 3, 1}}, true, "an open face facing the tetrahedron"},
      {{{0, 1, 3}, {0, 3, 1}}, true, "both orientations open (a two-sided surface)"},
  };
  for (const Case& c : cases) {
    CdtFront f = bare_front(p);
    f.open_face({0, 1, 2});
    for (const Triple& t : c.open) f.open_face(t);
    EXPECT_EQ(f.tet_is_free({0, 1, 2}, 3), c.free) << c.what;
  }
}

TEST(CdtFront, SideAlreadyFilledIsRefused) {
  // (0, 1, 2, 3) is built; a candidate on another face that would take its side
  // (0, 3, 1) from the same side overlaps it, whatever the crossing tests see.
  CdtFront f = bare_front({{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0.2, 0.2, 1}, {0.3, 0.3, 0.1}});
  f.open_face({0, 1, 2});
  f.close_face({0, 1, 2}, 3);
  f.open_face({0, 1, 4});
  EXPECT_FALSE(f.sides_unfilled({0, 1, 4}, 3));
  EXPECT_FALSE(f.tet_is_free({0, 1, 4}, 3));
  EXPECT_TRUE(f.sides_unfilled({1, 0, 2}, 4)) << "the other side of the base is free";
}

TEST(CdtFront, CrossingFacesAndSharedEdges) {
  const std::vector<Vec3> p{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0.2, 0.2, 1},   // F and apex 3
                            {-1, -1, 0.5}, {3, 0, 0.5}, {0, 3, 0.5},           // 4-6 a plane through K
                            {0.5, 0.5, -1},                                    // 7 below F
                            {0.1, 0.1, 0.2}, {5, 5, 5}, {6, 5, 5}};            // 8 inside K; 9, 10 far
  struct Case {
    Triple open;
    bool free;
    const char* what;
  };
  const Case cases[] = {
      {{4, 5, 6}, false, "an open face cutting through the candidate"},
      {{0, 1, 7}, true, "an open face on F's edge, below F"},
      {{8, 9, 10}, false, "an open face with a corner inside the candidate"},
      {{9, 10, 5}, true, "an open face far off"},
  };
  for (const Case& c : cases) {
    CdtFront f = bare_front(p);
    f.open_face({0, 1, 2});
    f.open_face(c.open);
    EXPECT_EQ(f.tet_is_free({0, 1, 2}, 3), c.free) << c.what;
  }
}

TEST(CdtFront, FaceInSeveralCellsIsTestedOnce) {
  // One face registered in one cell, then in many (a fine grid): the same answer and
  // the same number of exact orientations.
  const std::vector<Vec3> p{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0.2, 0.2, 1}, {-1, -1, 0.5}, {3, 0, 0.5}, {0, 3, 0.5}};
  std::uint64_t calls[2];
  for (int fine = 0; fine < 2; ++fine) {
    CdtFront f = bare_front(p);
    if (fine) f.grid.cell *= 0.05;
    f.open_face({0, 1, 2});
    f.open_face({4, 5, 6});
    predicates::call_count::reset();
    predicates::call_count::enable(true);
    const bool free = f.tet_is_free({0, 1, 2}, 3);
    predicates::call_count::enable(false);
    calls[fine] = predicates::call_count::orient3d();
    EXPECT_FALSE(free);
    if (fine) {
      EXPECT_GT(f.grid.faces.size(), 8u) << "the face spans many cells";
    }
  }
  EXPECT_EQ(calls[0], calls[1]);
}

TEST(CdtFront, NumberingHelpers) {
  const std::vector<std::uint32_t> used{10, 20, 30};
  EXPECT_EQ(cdt::to_global({0, 2, 3}, 3, used), (Triple{10, 30, 1073741824}));
  EXPECT_EQ(cdt::to_global({5, 1, 4}, 3, used), (Triple{1073741826, 20, 1073741825}));
  const TetCorners t{7, 8, 9, 6};
  const Triple rows[4] = {{8, 6, 9}, {7, 9, 6}, {7, 6, 8}, {7, 8, 9}};
  for (unsigned f = 0; f < 4; ++f) EXPECT_EQ(cdt::tet_face(t, tets::TET_FACES[f]), rows[f]);
}

namespace {

// A front with F = (0, 1, 2) in z = 0 (positive side up, shortest edge h = 1) under an
// open face parallel to it at height `gap`, wider than F.
CdtFront blocked_front(double gap) {
  CdtFront f = bare_front({{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {-2, -2, gap}, {4, -2, gap}, {-2, 4, gap}});
  f.open_face({0, 1, 2});
  f.open_face({3, 4, 5});
  return f;
}

}  // namespace

TEST(CdtApex, SteinerDistancesHalveFromHalfTheShortestEdge) {
  // The first distance h 2^-(k+1) below the gap is taken: gap h 2^-e gives k = ceil(e) - 1.
  struct Case {
    double e;
    int k;  // -1: every distance fails
  };
  for (const Case c : {Case{0.5, 0}, Case{10.5, 10}, Case{23.5, 23}, Case{24.5, -1}}) {
    CdtFront f = blocked_front(std::exp2(-c.e));
    std::vector<std::string> records;
    const std::optional<std::uint32_t> q = cdt::steiner_point(f, {0, 1, 2}, records);
    EXPECT_EQ(records.size(), 1u);
    if (c.k < 0) {
      EXPECT_FALSE(q) << "e " << c.e;
      EXPECT_EQ(f.points.size(), 6u) << "a refused point is taken back";
      continue;
    }
    ASSERT_TRUE(q) << "e " << c.e;
    EXPECT_EQ(*q, 6u);
    EXPECT_EQ(f.new_point_ids, std::vector<std::uint32_t>{6});
    const Vec3 g{1 / 3.0, 1 / 3.0, 0};
    EXPECT_EQ(f.points[6], (Vec3{g[0], g[1], std::exp2(-(c.k + 1))})) << "e " << c.e;
  }
}

TEST(CdtApex, NoApexLoggedOncePerCall) {
  CdtFront f = blocked_front(0.1);
  std::vector<std::string> records;
  ASSERT_TRUE(cdt::steiner_point(f, {0, 1, 2}, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "no apex for open face [0, 1, 2] at [0.0, 0.0, 0.0]");
  ASSERT_TRUE(cdt::steiner_point(f, {0, 1, 2}, records));
  EXPECT_EQ(records.size(), 1u) << "only while no new point exists";
}

TEST(CdtApex, NewPointCapAndFlatFace) {
  CdtFront f = blocked_front(0.1);
  for (int k = 0; k < 64; ++k) {
    f.new_point_ids.push_back(static_cast<std::uint32_t>(f.points.size()));
    f.points.push_back({10.0 + k, 10, 10});
  }
  std::vector<std::string> records;
  EXPECT_FALSE(cdt::steiner_point(f, {0, 1, 2}, records)) << "max(n / 16, 64) new points already";
  EXPECT_TRUE(records.empty());

  CdtFront flat = bare_front({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
  flat.open_face({0, 1, 2});
  EXPECT_FALSE(cdt::steiner_point(flat, {0, 1, 2}, records));
  EXPECT_EQ(flat.points.size(), 3u);
}

TEST(CdtApex, ThinWedgeClosesOnTheCornerAcrossTheEdge) {
  // F = (0, 1, 2) in z = 0, positive side up; the open face U on F's edge (0, 1) rises
  // to a far corner 3 at a slope of 1/100, so the free space above F is a thin wedge.
  // The 16 region vertices nearest F's centre stand above U (visible, but every
  // tetrahedron on them crosses U); the only apex is U's far corner, and the
  // no-apex step would have to put a point inside the wedge.
  std::vector<Vec3> p{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {10, 0.5, 0.1}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) p.push_back({0.1 + 0.1 * i, 0.1 + 0.1 * j, 0.5});
  CdtFront f = bare_front(p);
  Triple u{1, 0, 3};
  if (predicates::orient3d_sign(p[u[0]], p[u[1]], p[u[2]], p[2]) < 0) std::swap(u[1], u[2]);
  ASSERT_GT(predicates::orient3d_sign(p[0], p[1], p[2], p[3]), 0);
  f.open_face({0, 1, 2});
  f.open_face(u);
  for (std::uint32_t q = 4; q < p.size(); ++q) ASSERT_FALSE(f.tet_is_free({0, 1, 2}, q)) << q;
  EXPECT_EQ(cdt::search_apex(f, {0, 1, 2}), std::optional<std::uint32_t>{3});
}

TEST(CdtApex, SphereOrderPutsTheEmptySphereFirst) {
  // Candidates above F = (0, 1, 2): the sorted list starts with the one whose sphere
  // through F holds none of the others, whatever the input order.
  std::vector<Vec3> p{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.05, 2);
  for (int k = 0; k < 40; ++k) p.push_back({u(rng) - 0.5, u(rng) - 0.5, u(rng)});
  // Two cospherical candidates: ordered by the tie-break, the same way every time.
  p.push_back({0, 0, 1});
  p.push_back({1, 1, 1});
  std::vector<std::uint32_t> c;
  for (std::uint32_t k = 3; k < p.size(); ++k) c.push_back(k);
  std::vector<std::uint32_t> sorted = c;
  cdt::sort_by_sphere(sorted, {0, 1, 2}, p);
  for (std::uint32_t other : c) {
    if (other == sorted[0]) continue;
    EXPECT_FALSE(predicates::insphere(p[0], p[1], p[2], p[sorted[0]], p[other])) << other;
  }
  for (int round = 0; round < 5; ++round) {
    std::vector<std::uint32_t> again = c;
    std::shuffle(again.begin(), again.end(), rng);
    cdt::sort_by_sphere(again, {0, 1, 2}, p);
    EXPECT_EQ(again[0], sorted[0]);
  }
}

TEST(Cdt, NoTriangles) {
  const RegionCdt r = cdt::tetrahedralize({}, {}, std::nullopt);
  EXPECT_TRUE(filled(r).tets.empty());
  EXPECT_TRUE(filled(r).new_points.empty());
  ASSERT_EQ(r.log.records.size(), 1u);
  EXPECT_EQ(r.log.records[0].first, "volume.cdt");
  EXPECT_EQ(r.log.records[0].second, "0 points, tetrahedralized afresh");
  ASSERT_EQ(r.log.metrics.size(), 1u);
  EXPECT_EQ(r.log.metrics[0].name, "volume.cdt_searched");
  EXPECT_EQ(r.log.metrics[0].value, 0.0);
}

TEST(Cdt, CubeOfTwelveTriangles) {
  // Global numbers above the local ones: three unused points come first.
  std::vector<Vec3> pts{{9, 9, 9}, {8, 8, 8}, {7, 7, 7}};
  for (const Vec3& c : cube_points(3)) pts.push_back(c);
  const std::vector<Triple> tris = cube_triangles(3);
  const RegionCdt r = cdt::tetrahedralize(pts, tris, std::nullopt);
  mpq_class six;
  EXPECT_EQ(tiling_fault(pts, tris, filled(r), &six), "");
  EXPECT_EQ(six, 6 * 27);
  for (const TetCorners& t : filled(r).tets)
    for (std::uint32_t v : t) EXPECT_TRUE(v >= 3 && v < 11) << v;
  EXPECT_EQ(r.log.records[0].second, "8 points, tetrahedralized afresh");
}

TEST(Cdt, TriangleListedTwice) {
  const std::vector<Vec3> pts = cube_points();
  std::vector<Triple> tris = cube_triangles();
  tris.push_back(tris[4]);
  const RegionCdt r = cdt::tetrahedralize(pts, tris, std::nullopt);
  EXPECT_EQ(tiling_fault(pts, tris, filled(r)), "");
}

TEST(Cdt, DelaunayBoundaryNeedsNoSearch) {
  // The hull of a random cloud, taken from its own Delaunay tetrahedralisation: every
  // boundary triangle is a Delaunay face, so the front only copies tetrahedra.
  std::vector<Vec3> pts = tessark::testing::random_points(300, 11);
  for (Vec3& p : pts) p = vec3::scale(p, 1 / vec3::norm(p));  // all on the hull
  const ExportedTets ex = RegionTets::build(pts).export_tets();
  std::vector<Triple> hull;
  for (std::size_t k = 0; k < ex.corners.size(); ++k)
    for (unsigned f = 0; f < 4; ++f)
      if (ex.neighbours[k][f] == NONE) hull.push_back(tets::face_corners(ex.corners[k], f));
  const RegionCdt r = cdt::tetrahedralize(pts, hull, std::nullopt);
  const CdtTets& t = filled(r);
  EXPECT_EQ(tiling_fault(pts, hull, t), "");
  EXPECT_EQ(r.log.metrics.at(0).value, 0.0) << "searched";
  std::set<tessark::testing::SortedTet> ours, theirs;
  for (const TetCorners& c : t.tets) ours.insert(tessark::testing::sorted_tet(c));
  for (const TetCorners& c : ex.corners) theirs.insert(tessark::testing::sorted_tet(c));
  EXPECT_EQ(ours, theirs);
  // Each tetrahedron closes a boundary face or a face an earlier one opened, apex last.
  std::set<Triple> known;
  for (const Triple& h : hull) known.insert(tets::rotated_key(h));
  for (const TetCorners& c : t.tets) {
    EXPECT_TRUE(known.contains(tets::rotated_key({c[0], c[1], c[2]})));
    for (unsigned f = 0; f < 3; ++f) {
      const Triple s = tets::face_corners(c, f);
      known.insert(tets::rotated_key({s[0], s[2], s[1]}));
    }
  }
}

namespace {

// A triangular prism of height h whose top is turned by `twist` rad and whose side
// quads fold inward along their diagonals (Schonhardt's polyhedron): no
// tetrahedralisation of its six corners exists.
void schonhardt(double twist, double h, std::vector<Vec3>& pts, std::vector<Triple>& tris) {
  for (int level = 0; level < 2; ++level)
    for (int i = 0; i < 3; ++i) {
      const double a = 2 * std::numbers::pi * i / 3 + twist * level;
      pts.push_back({std::cos(a), std::sin(a), h * level});
    }
  tris = {{0, 2, 1}, {3, 4, 5}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint32_t j = (i + 1) % 3;
    tris.push_back({i, j, 3 + j});
    tris.push_back({i, 3 + j, 3 + i});
  }
}

}  // namespace

TEST(Cdt, SchonhardtPrismNeedsOneNewPoint) {
  std::vector<Vec3> pts;
  std::vector<Triple> tris;
  schonhardt(0.3, 1, pts, tris);
  ASSERT_GT(tessark::testing::enclosed_six_volume(pts, tris), 0);
  const RegionCdt r = cdt::tetrahedralize(pts, tris, std::nullopt);
  const CdtTets& t = filled(r);
  EXPECT_EQ(tiling_fault(pts, tris, t), "");
  ASSERT_EQ(t.new_points.size(), 1u);
  bool used = false;
  for (const TetCorners& c : t.tets) used = used || std::count(c.begin(), c.end(), 1073741824u);
  EXPECT_TRUE(used);
  ASSERT_GE(r.log.records.size(), 2u);
  EXPECT_EQ(r.log.records[1].second.rfind("no apex for open face [", 0), 0u) << r.log.records[1].second;
}

// Strongly twisted prisms: new points just in front of a face cross the folded sides
// at every distance but the smallest, and each such point leaves the next faces the
// same fold, smaller. One point amid a face and the faces across its edges sees them
// all and fills the prism. TetGen fills them too.
TEST(Cdt, StronglyTwistedSchonhardtPrisms) {
  for (const auto& [twist, h] : {std::pair{0.5, 0.5}, {0.8, 1.0}, {1.0, 1.0}}) {
    std::vector<Vec3> pts;
    std::vector<Triple> tris;
    schonhardt(twist, h, pts, tris);
    const RegionCdt r = cdt::tetrahedralize(pts, tris, std::nullopt);
    EXPECT_EQ(tiling_fault(pts, tris, filled(r)), "") << "twist " << twist << ", height " << h;
  }
}

namespace {

// A via as the mesher's cylinders give it: rings of `around` points at radius 0.2
// about (cx, cy), `steps` ring steps from z = 0 to 1, each ring turned half a step from
// the last; the end rings' polygons are the caps, split without an inner point: as a
// fan from ring point `fan`, or (fan < 0) into ears around an inner fan over the even
// points. Every point is cospherical with whole rings, so the Delaunay
// tetrahedralisation is free to split the caps otherwise.
struct Via {
  std::vector<Vec3> points;
  std::vector<Triple> triangles;
};

Via via_cylinder(std::uint32_t around, std::uint32_t steps, int fan, double cx, double cy) {
  Via v;
  for (std::uint32_t j = 0; j <= steps; ++j)
    for (std::uint32_t i = 0; i < around; ++i) {
      const double a = 2 * std::numbers::pi * (i + 0.5 * (j % 2)) / around;
      v.points.push_back({cx + 0.2 * std::cos(a), cy + 0.2 * std::sin(a), double(j) / steps});
    }
  auto at = [&](std::uint32_t j, std::uint32_t i) { return j * around + i % around; };
  for (std::uint32_t j = 0; j < steps; ++j)
    for (std::uint32_t i = 0; i < around; ++i) {
      const std::array<Triple, 2> pair = j % 2 == 0 ? std::array<Triple, 2>{{{at(j, i), at(j, i + 1), at(j + 1, i)},
                                                                            {at(j, i + 1), at(j + 1, i + 1), at(j + 1, i)}}}
                                                    : std::array<Triple, 2>{{{at(j, i), at(j, i + 1), at(j + 1, i + 1)},
                                                                            {at(j, i), at(j + 1, i + 1), at(j + 1, i)}}};
      v.triangles.insert(v.triangles.end(), pair.begin(), pair.end());
    }
  for (std::uint32_t j : {0u, steps}) {
    if (fan >= 0) {
      for (std::uint32_t k = 1; k + 1 < around; ++k) v.triangles.push_back({at(j, fan), at(j, fan + k), at(j, fan + k + 1)});
      continue;
    }
    for (std::uint32_t k = 0; k < around; k += 2) v.triangles.push_back({at(j, k), at(j, k + 1), at(j, k + 2)});
    for (std::uint32_t k = 2; k + 2 < around; k += 2) v.triangles.push_back({at(j, 0), at(j, k), at(j, k + 2)});
  }
  // The via is convex: each triangle turned to have its centre on the positive side.
  Vec3 centre{cx, cy, 0.5};
  for (Triple& t : v.triangles)
    if (predicates::orient3d_sign(v.points[t[0]], v.points[t[1]], v.points[t[2]], centre) < 0) std::swap(t[1], t[2]);
  return v;
}

}  // namespace

// Small vias with caps of cocircular points and no point inside: their boundary
// triangles are faces of some tetrahedralisation without new points (TetGen -pY finds
// one), but the Delaunay one splits the caps otherwise, and the front that fills the
// difference folded onto itself until it stuck.
TEST(Cdt, SmallViaCylindersWithBareCaps) {
  struct Case {
    std::uint32_t around, steps;
    int fan;
    double cx, cy;
  };
  for (const Case& c : {Case{8, 6, -1, 2.5, 2.5}, Case{8, 6, 0, 2.5, 2.5}, Case{8, 6, 3, 4.5, 7.5}, Case{8, 6, -1, 0.5, 9.5},
                        Case{8, 4, -1, 2.5, 2.5}, Case{8, 2, 0, 0, 0}, Case{12, 6, -1, 2.5, 2.5}, Case{12, 8, 5, 1.5, 3.5}}) {
    SCOPED_TRACE(::testing::Message() << c.around << " around, " << c.steps << " steps, fan " << c.fan << " at " << c.cx
                                      << ", " << c.cy);
    const Via v = via_cylinder(c.around, c.steps, c.fan, c.cx, c.cy);
    ASSERT_EQ(v.triangles.size(), 2 * c.around * (c.steps + 1) - 4);
    const RegionCdt r = cdt::tetrahedralize(v.points, v.triangles, std::nullopt);
    EXPECT_EQ(tiling_fault(v.points, v.triangles, filled(r)), "");
  }
}

namespace {

// The points of gmsh's OCC unit sphere (scale 0.1) within 0.03 of its pole, and a cone
// from the cap's rim to (0, 0, -3) closing the region; coordinates bit for bit.
const std::vector<Vec3> POLE_CAP_POINTS{
    {0x1.1a62633145c07p-54, -0x1.377ce858a5d48p-106, 0x1.0000000000000p+0},
    {0x1.ea228f35e6011p-6, -0x1.0e533872f2c52p-57, 0x1.ffc5561e96fd5p-1},
    {0x1.ea3099f2f546ep-7, -0x1.0e5af70fdacc0p-58, 0x1.fff15551de898p-1},
    {0x1.ea29947aafed5p-8, -0x1.a88657ee9a269p-7, 0x1.fff15551de897p-1},
    {0x1.2edcf81fb8e0fp-5, -0x1.a5ccf3512c19cp-7, 0x1.ff9b86af44d5ap-1},
    {0x1.ea29947ab121bp-8, 0x1.a88657ee9b1a2p-7, 0x1.fff15551de896p-1},
    {-0x1.eb8af44166a1ap-6, 0x1.a33def3fd8aa0p-8, 0x1.ffc250cff0b4ap-1},
    {-0x1.d4e9337e33789p-6, -0x1.167cd9c4b0925p-7, 0x1.ffc592856aba1p-1},
    {-0x1.01053f2f9e6c2p-5, 0x1.5cd7f2f4ba1c5p-6, 0x1.ffa1beb395501p-1},
    {-0x1.0cef9ed083578p-6, 0x1.3160610d6a255p-13, 0x1.ffee56eda85f0p-1},
    {-0x1.123b76d83fa99p-7, -0x1.06607a8837c68p-5, 0x1.ffb82980a8d0cp-1},
    {-0x1.2dec06313c839p-6, -0x1.2f82978b5dd76p-6, 0x1.ffd33f56f4e3ap-1},
    {0x1.cb0087fc9c0cfp-6, 0x1.9ad3bc9423c54p-6, 0x1.ffa3533feb671p-1},
    {0x1.21f0e82417f3bp-6, -0x1.4ecebca302b4ap-7, 0x1.ffe4a1a763934p-1},
    {0x1.6f9aee29a4d35p-6, 0x1.563772bb522bfp-7, 0x1.ffd7dab300775p-1},
    {0x1.b05f021ea8bb3p-8, 0x1.05b7da793557fp-5, 0x1.ffba3ce4a3eacp-1},
    {-0x1.73a3c48e22fffp-8, 0x1.7f3ba16a1a2e6p-6, 0x1.ffda07dbd2d4ep-1},
    {0x1.c728ef0b8a605p-8, -0x1.1f072920ae994p-5, 0x1.ffac5ba4ddeebp-1},
    {-0x1.3acd93e0b30d3p-6, 0x1.e6fff028708c2p-6, 0x1.ffade08e7ca6dp-1},
    {-0x1.25d3d21ad50c7p-6, 0x1.e5c65977c85b0p-7, 0x1.ffdc83b7abe83p-1},
    {-0x1.682f6a459da95p-8, 0x1.79b1116c938cep-7, 0x1.fff550320ff3fp-1},
    {0x1.b0ffca2e2f77bp-6, -0x1.40f68f6f324fep-6, 0x1.ffb90e7be2157p-1},
    {-0x1.834f8d1410d4cp-11, -0x1.9406c62379f06p-6, 0x1.ffd81af41b09bp-1},
    {0x1.dc4d859dd0a36p-7, 0x1.75896c5452463p-6, 0x1.ffd0146470630p-1},
    {0x1.c0ee5b80c09a9p-7, -0x1.793cb8f484ec6p-6, 0x1.ffd0f28b98692p-1},
    {-0x1.a79394c9e8a0ap-53, 0x1.d33b5c84f8becp-105, -0x1.8000000000000p+1},
};
const std::vector<Triple> POLE_CAP_TRIANGLES{
    {1, 13, 4}, {15, 16, 5}, {5, 23, 15}, {10, 22, 11}, {16, 20, 5}, {2, 5, 0},
    {0, 3, 2}, {7, 11, 9}, {7, 9, 6}, {18, 19, 16}, {6, 19, 8}, {9, 20, 19},
    {19, 20, 16}, {9, 19, 6}, {12, 23, 14}, {2, 14, 5}, {0, 20, 9}, {2, 13, 1},
    {14, 23, 5}, {17, 24, 22}, {1, 14, 2}, {13, 24, 21}, {5, 20, 0}, {3, 13, 2},
    {22, 24, 3}, {3, 24, 13}, {0, 9, 3}, {9, 22, 3}, {11, 22, 9}, {4, 13, 25},
    {1, 4, 25}, {16, 15, 25}, {15, 23, 25}, {22, 10, 25}, {10, 11, 25}, {11, 7, 25},
    {7, 6, 25}, {19, 18, 25}, {18, 16, 25}, {8, 19, 25}, {6, 8, 25}, {23, 12, 25},
    {12, 14, 25}, {24, 17, 25}, {17, 22, 25}, {14, 1, 25}, {21, 24, 25}, {13, 21, 25},
};

}  // namespace

// Near the pole of a finely meshed sphere a few boundary triangles are not Delaunay
// faces. The apexes found for them reach into Delaunay tetrahedra that the front builds
// later; those must be tested, not built over them (the front then overlapped itself and
// stuck at the pole). TetGen -pY fills this region without new points.
TEST(Cdt, SpherePoleCap) {
  const RegionCdt r = cdt::tetrahedralize(POLE_CAP_POINTS, POLE_CAP_TRIANGLES, std::nullopt);
  ASSERT_EQ(r.log.metrics.size(), 1u);
  EXPECT_GT(r.log.metrics[0].value, 0) << "no boundary triangle needed a search";
  EXPECT_EQ(tiling_fault(POLE_CAP_POINTS, POLE_CAP_TRIANGLES, filled(r)), "");
}

TEST(Cdt, CheckReusedByCoordinates) {
  std::vector<Vec3> pts{{5, 5, 5}};
  for (const Vec3& c : cube_points(2)) pts.push_back(c);
  const std::vector<Triple> tris = cube_triangles(1);
  const RegionCdt fresh = cdt::tetrahedralize(pts, tris, std::nullopt);

  // The same points in another order: reused, numbered back to the same globals.
  std::vector<Vec3> shuffled(pts.begin() + 1, pts.end());
  std::reverse(shuffled.begin(), shuffled.end());
  std::swap(shuffled[2], shuffled[5]);
  CheckTets check{shuffled, RegionTets::build(shuffled)};
  const RegionCdt reused = cdt::tetrahedralize(pts, tris, std::move(check));
  EXPECT_EQ(reused.log.records[0].second, "8 points, the check's tetrahedralization");
  EXPECT_EQ(tiling_fault(pts, tris, filled(reused)), "");
  std::set<tessark::testing::SortedTet> a, b;
  for (const TetCorners& c : filled(fresh).tets) a.insert(tessark::testing::sorted_tet(c));
  for (const TetCorners& c : filled(reused).tets) b.insert(tessark::testing::sorted_tet(c));
  for (const auto& s : b)
    for (std::uint32_t v : s) EXPECT_TRUE(v >= 1 && v <= 8);

  // One point off by one unit in the last place: dropped.
  std::vector<Vec3> off = shuffled;
  off[3][1] = std::nextafter(off[3][1], 10.0);
  const RegionCdt dropped = cdt::tetrahedralize(pts, tris, CheckTets{off, RegionTets::build(off)});
  EXPECT_EQ(dropped.log.records[0].second, "8 points, tetrahedralized afresh");
  EXPECT_EQ(tiling_fault(pts, tris, filled(dropped)), "");
  // A check of another size: dropped.
  std::vector<Vec3> fewer(shuffled.begin(), shuffled.end() - 1);
  const RegionCdt other = cdt::tetrahedralize(pts, tris, CheckTets{fewer, RegionTets::build(fewer)});
  EXPECT_EQ(other.log.records[0].second, "8 points, tetrahedralized afresh");
}

TEST(Cdt, CheckWithTwoVerticesAtOnePositionIsDropped) {
  // Corner 0 of the cube appears twice (numbers 0 and 8, same coordinates): the check's
  // two copies of the point would both map to one number. The call must not stop.
  std::vector<Vec3> pts = cube_points();
  pts.push_back(pts[0]);
  std::vector<Triple> tris = cube_triangles();
  for (std::size_t k = 0; k < 4; ++k)
    for (std::uint32_t& v : tris[k])
      if (v == 0) v = 8;
  std::vector<Vec3> region(pts.begin(), pts.end());
  RegionCdt r;
  ASSERT_NO_THROW(r = cdt::tetrahedralize(pts, tris, CheckTets{region, RegionTets::build(region)}));
  EXPECT_EQ(r.log.records[0].second, "9 points, tetrahedralized afresh");
}

TEST(Cdt, LogReplaysOnTheCallingThread) {
  log::begin();
  const RegionCdt r = cdt::tetrahedralize(cube_points(), cube_triangles(), std::nullopt);
  EXPECT_TRUE(log::end(log::Clock::now()).records.empty()) << "nothing logged directly";
  log::begin();
  r.log.replay();
  const log::Session s = log::end(log::Clock::now());
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].stage, "volume.cdt");
  EXPECT_EQ(s.records[0].level, log::Level::Debug);
  ASSERT_EQ(s.metrics.size(), 1u);
  EXPECT_EQ(s.metrics[0].name, "volume.cdt_searched");
}

namespace {

// The box [0, 1]^3 with its faces on grids of m x m cells, each square split along the
// diagonal the Delaunay tetrahedralisation of the grid points chose: every face is
// cospherical with its neighbours, so the front must not depend on which diagonal a
// fresh tetrahedralisation picks.
struct GridBox {
  std::vector<Vec3> points;
  std::vector<Triple> triangles;
};

GridBox grid_box(int m) {
  GridBox b;
  for (int i = 0; i <= m; ++i)
    for (int j = 0; j <= m; ++j)
      for (int k = 0; k <= m; ++k)
        if (i % m == 0 || j % m == 0 || k % m == 0)
          b.points.push_back({double(i) / m, double(j) / m, double(k) / m});
  std::map<Triple, Triple> faces;
  for (const TetCorners& t : RegionTets::build(b.points).live_tets())
    for (unsigned f = 0; f < 4; ++f) {
      const Triple face = tets::face_corners(t, f);
      Triple key = face;
      std::sort(key.begin(), key.end());
      if (!faces.emplace(key, face).second) faces.erase(key);
    }
  for (const auto& [key, face] : faces) b.triangles.push_back(face);
  return b;
}

double side_of_centre(const std::vector<Vec3>& p, const Triple& t) {
  const Vec3 u = vec3::sub(p[t[1]], p[t[0]]), v = vec3::sub(p[t[2]], p[t[0]]);
  return vec3::dot(vec3::cross(u, v), vec3::sub(Vec3{0.5, 0.5, 0.5}, p[t[0]]));
}

// The same box with every square split along the diagonal `flip` picks, turned to the
// side the Delaunay faces have the box on.
GridBox grid_box_split(int m, bool (*flip)(int, int)) {
  GridBox b = grid_box(m);
  const double sign = side_of_centre(b.points, b.triangles.front());
  std::map<std::array<int, 3>, std::uint32_t> id;
  for (std::uint32_t i = 0; i < b.points.size(); ++i)
    id[{int(std::lround(b.points[i][0] * m)), int(std::lround(b.points[i][1] * m)),
        int(std::lround(b.points[i][2] * m))}] = i;
  b.triangles.clear();
  for (int axis = 0; axis < 3; ++axis)
    for (int level : {0, m})
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
          auto at = [&](int di, int dj) {
            std::array<int, 3> c{};
            c[axis] = level;
            c[(axis + 1) % 3] = i + di;
            c[(axis + 2) % 3] = j + dj;
            return id.at(c);
          };
          const std::uint32_t a = at(0, 0), bb = at(1, 0), c = at(1, 1), d = at(0, 1);
          for (Triple t : flip(i, j) ? std::array<Triple, 2>{Triple{a, bb, d}, Triple{bb, c, d}}
                                     : std::array<Triple, 2>{Triple{a, bb, c}, Triple{a, c, d}}) {
            if ((side_of_centre(b.points, t) > 0) != (sign > 0)) std::swap(t[1], t[2]);
            b.triangles.push_back(t);
          }
        }
  return b;
}

}  // namespace

// Split -1 takes the Delaunay diagonals; 0 one diagonal throughout, 1 a checkerboard, 2
// alternate rows.
void expect_grid_boxes_fill(std::initializer_list<int> sizes, std::initializer_list<int> split_kinds) {
  using Split = bool (*)(int, int);
  const Split splits[] = {[](int, int) { return false; }, [](int i, int j) { return (i + j) % 2 == 1; },
                          [](int i, int) { return i % 2 == 0; }};
  for (int m : sizes)
    for (int k : split_kinds) {
      SCOPED_TRACE(::testing::Message() << "m " << m << ", split " << k);
      const GridBox g = k < 0 ? grid_box(m) : grid_box_split(m, splits[k]);
      const RegionCdt r = cdt::tetrahedralize(g.points, g.triangles, std::nullopt);
      const CdtStuck* stuck = std::get_if<CdtStuck>(&r.outcome);
      ASSERT_EQ(stuck, nullptr) << "stuck at " << stuck->at[0] << " " << stuck->at[1] << " " << stuck->at[2];
      EXPECT_EQ(tiling_fault(g.points, g.triangles, filled(r)), "");
    }
}

TEST(Cdt, GridFacedBoxes) { expect_grid_boxes_fill({2, 3, 4, 5, 6, 7, 8}, {-1}); }

TEST(Cdt, GridFacedBoxesWithFixedDiagonals) { expect_grid_boxes_fill({2, 3, 4, 5}, {0, 1, 2}); }

// Six cells a side: the front folds to thin wedges beside faces whose only apex is the
// corner across an edge, far from the face's centre.
TEST(Cdt, FinerGridFacedBoxesWithFixedDiagonals) { expect_grid_boxes_fill({6}, {0, 1, 2}); }

// Seven and eight cells a side: new points in front of faces pile up towards one spot
// until the cap of new points, and the pocket they leave is filled again from one point.
TEST(Cdt, FinestGridFacedBoxesWithFixedDiagonals) {
  expect_grid_boxes_fill({7}, {0, 1, 2});
  expect_grid_boxes_fill({8}, {1, 2});
}

// Eight cells a side and one diagonal throughout: a valid box (gmsh's HXT fills it without
// a new point, its Delaunay mesher with 20) on which the front folds into pockets it
// cannot close; the box is convex, so it is filled from its centroid.
TEST(Cdt, EightCellGridFacedBoxWithOneDiagonal) {
  expect_grid_boxes_fill({8}, {0});
  const GridBox g = grid_box_split(8, [](int, int) { return false; });
  const RegionCdt fill = cdt::tetrahedralize(g.points, g.triangles, std::nullopt);
  const CdtTets& r = filled(fill);
  ASSERT_EQ(r.new_points.size(), 1u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.new_points[0][k], 0.5, 1e-12);
}

// The centroid serves only when it sees every boundary triangle strictly.
TEST(Cdt, StarCentreOnlyWhereTheCentroidSeesEveryTriangle) {
  // A cube far from the origin: its centre.
  std::vector<Vec3> far = cube_points(2);
  for (Vec3& p : far) p = vec3::add(p, Vec3{1e6, -3e5, 7});
  const std::optional<Vec3> c = cdt::star_centre(far, cube_triangles());
  ASSERT_TRUE(c.has_value());
  EXPECT_NEAR((*c)[0], 1e6 + 1, 1e-6);
  EXPECT_NEAR((*c)[1], -3e5 + 1, 1e-6);
  EXPECT_NEAR((*c)[2], 8, 1e-9);
  // Two cubes apart: the centroid between them sees their inner faces from behind.
  std::vector<Vec3> two = cube_points();
  for (const Vec3& p : cube_points()) two.push_back(vec3::add(p, Vec3{3, 0, 0}));
  std::vector<Triple> pair = cube_triangles(), second = cube_triangles(8);
  pair.insert(pair.end(), second.begin(), second.end());
  EXPECT_FALSE(cdt::star_centre(two, pair).has_value());
  // Turned inside out, two-sided (each triangle in both orientations), empty.
  std::vector<Triple> inward = cube_triangles(), both = cube_triangles();
  for (Triple& t : inward) std::swap(t[1], t[2]);
  both.insert(both.end(), inward.begin(), inward.end());
  EXPECT_FALSE(cdt::star_centre(far, inward).has_value());
  EXPECT_FALSE(cdt::star_centre(far, both).has_value());
  EXPECT_FALSE(cdt::star_centre(far, {}).has_value());
}
