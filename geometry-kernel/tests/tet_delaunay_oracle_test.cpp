// CGAL's Delaunay_triangulation_3 (exact predicates) as independent truth for the
// incremental Delaunay tetrahedralisation: on random points, general position, the
// Delaunay tetrahedralisation is unique, so every tetrahedron must match CGAL's on the
// same points, the four enclosing vertices included. On cube corners and the integer
// points of a sphere (ties everywhere) the tetrahedra must tile CGAL's convex hull.
#include <gtest/gtest.h>

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>
#include <CGAL/convex_hull_3.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "geometry-kernel/tests/tet_delaunay_check.hpp"
#include "geometry-kernel/tet/volume/delaunay.hpp"

// A namespace of its own: CI compiles the CGAL oracle files as one translation unit.
namespace tet_delaunay_oracle_test {

using namespace tessark;
using tessark::testing::expect_consistent;
using tessark::testing::random_points;
using tessark::testing::SortedTet;
using tessark::testing::sorted_tet;

namespace {

using Epick = CGAL::Exact_predicates_inexact_constructions_kernel;
using Epeck = CGAL::Exact_predicates_exact_constructions_kernel;
using Vb = CGAL::Triangulation_vertex_base_with_info_3<std::uint32_t, Epick>;
using Tds = CGAL::Triangulation_data_structure_3<Vb>;
using Dt = CGAL::Delaunay_triangulation_3<Epick, Tds>;

// CGAL's finite cells over the points whose ids are listed, by sorted vertex ids.
std::set<SortedTet> cgal_tets(const std::vector<Vec3>& points, const std::vector<std::uint32_t>& ids) {
  std::vector<std::pair<Epick::Point_3, std::uint32_t>> in;
  for (std::uint32_t v : ids) in.push_back({{points[v][0], points[v][1], points[v][2]}, v});
  const Dt dt(in.begin(), in.end());
  EXPECT_TRUE(dt.is_valid());
  std::set<SortedTet> out;
  for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c)
    out.insert(sorted_tet({c->vertex(0)->info(), c->vertex(1)->info(), c->vertex(2)->info(), c->vertex(3)->info()}));
  return out;
}

std::vector<std::uint32_t> all_ids(const RegionTets& rt) {
  std::vector<std::uint32_t> ids(rt.points.size());
  std::iota(ids.begin(), ids.end(), 0u);
  return ids;
}

Epeck::FT hull_volume(const std::vector<Vec3>& pts) {
  std::vector<Epeck::Point_3> p;
  for (const Vec3& x : pts) p.push_back({x[0], x[1], x[2]});
  CGAL::Surface_mesh<Epeck::Point_3> hull;
  CGAL::convex_hull_3(p.begin(), p.end(), hull);
  return CGAL::Polygon_mesh_processing::volume(hull);
}

Epeck::FT exported_volume(const RegionTets& rt, const std::vector<Vec3>& pts) {
  Epeck::FT total = 0;
  for (const TetCorners& c : rt.live_tets()) {
    const Vec3 &a = pts[c[0]], &b = pts[c[1]], &cc = pts[c[2]], &d = pts[c[3]];
    // CGAL's volume is positive for the mirrored orientation.
    total += -CGAL::volume(Epeck::Point_3(a[0], a[1], a[2]), Epeck::Point_3(b[0], b[1], b[2]),
                           Epeck::Point_3(cc[0], cc[1], cc[2]), Epeck::Point_3(d[0], d[1], d[2]));
  }
  return total;
}

// The exported tetrahedra as sorted lists of corner points.
std::set<std::array<Vec3, 4>> by_points(const RegionTets& rt, const std::vector<Vec3>& pts) {
  std::set<std::array<Vec3, 4>> out;
  for (const TetCorners& c : rt.live_tets()) {
    std::array<Vec3, 4> t{pts[c[0]], pts[c[1]], pts[c[2]], pts[c[3]]};
    std::sort(t.begin(), t.end());
    out.insert(t);
  }
  return out;
}

}  // namespace

TEST(DelaunayOracle, RandomPointsMatchCgal) {
  const std::vector<Vec3> pts = random_points(2000, 31);
  const RegionTets rt = RegionTets::build(pts);
  expect_consistent(rt);
  EXPECT_EQ(tessark::testing::all_live(rt), cgal_tets(rt.points, all_ids(rt)));
}

TEST(DelaunayOracle, BatchesMatchCgal) {
  const std::vector<Vec3> pts = random_points(1000, 32);
  RegionTets rt = RegionTets::build(pts);
  rt.insert_points(random_points(500, 33));
  // Partly outside the stored box: clamped keys.
  rt.insert_points(random_points(500, 34, -1.6, 1.6));
  ASSERT_EQ(rt.points.size(), 2004u);
  expect_consistent(rt);
  EXPECT_EQ(tessark::testing::all_live(rt), cgal_tets(rt.points, all_ids(rt)));
}

TEST(DelaunayOracle, RemovalsMatchCgal) {
  RegionTets rt = RegionTets::build(random_points(2000, 35));
  std::vector<std::uint32_t> ids = all_ids(rt);
  std::mt19937_64 rng(36);
  std::shuffle(ids.begin() + 4, ids.end(), rng);
  const std::vector<std::uint32_t> gone(ids.begin() + 4, ids.begin() + 204);
  for (std::uint32_t v : gone) ASSERT_TRUE(rt.remove_vertex(v)) << v;
  expect_consistent(rt);
  std::vector<std::uint32_t> kept(ids.begin(), ids.begin() + 4);
  kept.insert(kept.end(), ids.begin() + 204, ids.end());
  EXPECT_EQ(tessark::testing::all_live(rt), cgal_tets(rt.points, kept));
}

TEST(DelaunayOracle, CosphericalPointsTileTheirHull) {
  std::vector<Vec3> cube;
  for (int i = 0; i < 8; ++i) cube.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
  std::vector<Vec3> sphere;
  for (int x = -3; x <= 3; ++x)
    for (int y = -3; y <= 3; ++y)
      for (int z = -3; z <= 3; ++z)
        if (x * x + y * y + z * z == 9) sphere.push_back({double(x), double(y), double(z)});
  ASSERT_EQ(sphere.size(), 30u);
  std::mt19937_64 rng(37);
  for (const std::vector<Vec3>* set : {&cube, &sphere}) {
    const std::vector<Vec3>& pts = *set;
    const RegionTets rt = RegionTets::build(pts);
    expect_consistent(rt, true);
    EXPECT_EQ(exported_volume(rt, pts), hull_volume(pts)) << pts.size() << " points";
    // Shuffled input: the same tetrahedra (the tie-break is a fixed perturbation).
    const auto want = by_points(rt, pts);
    for (int round = 0; round < 3; ++round) {
      std::vector<Vec3> shuffled = pts;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      EXPECT_EQ(by_points(RegionTets::build(shuffled), shuffled), want) << pts.size() << " points";
    }
  }
}

}  // namespace tet_delaunay_oracle_test
