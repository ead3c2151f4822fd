// The incremental Delaunay tetrahedralisation on small and degenerate inputs: its
// exports, duplicates, points on faces and edges, a tiny cloud far off the origin,
// vertex removal and batches. CGAL's Delaunay_triangulation_3 checks random input in
// tet_delaunay_oracle_test.cpp.
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/tests/tet_delaunay_check.hpp"
#include "geometry-kernel/tet/volume/delaunay.hpp"

using namespace tessark;
using tessark::testing::expect_consistent;
using tessark::testing::random_points;

namespace {

// Builds small RegionTets stores from fixed or seeded points, in several tests changes them with
// insert_points or remove_vertex, and checks the result. Structural checks go through
// expect_consistent, which looks at the store itself, while the export tests look at what a caller
// receives. Two numberings meet here: the store keeps the four enclosing vertices at 0 to 3, so
// input point i is vertex i + 4, whereas exported corners use the input's own indices. Points
// inserted by a later batch continue the same count.
constexpr double BIG = std::numeric_limits<double>::max();

// Whether some live tetrahedron has v as a corner.
bool is_vertex(const RegionTets& rt, std::uint32_t v) {
  // Takes a store index, so callers add 4 to an input index. The live flag has to be tested first,
  // because the slot range also covers free slots.
  for (std::uint32_t s = 0; s < rt.tets.slot_count(); ++s)
    if (rt.tets.live[s] && std::count(rt.tets.corners[s].begin(), rt.tets.corners[s].end(), v)) return true;
  return false;
}

}  // namespace

TEST(RegionTets, BuildOfNoPoints) {
  const RegionTets rt = RegionTets::build({});
  // With no points the box stays inverted, minimum above maximum, so the first finite coordinate
  // folded in would replace both ends.
  EXPECT_EQ(rt.box_min, (Vec3{BIG, BIG, BIG}));
  EXPECT_EQ(rt.box_max, (Vec3{-BIG, -BIG, -BIG}));
  // The extent is floored at 1e-300, giving r = 5e-299. The first tetrahedron's sixfold volume is
  // 64 r^3, far below the range of double, so expect_consistent can only compare it because it
  // sums in exact rationals.
  const double r = 50 * 1e-300;
  ASSERT_EQ(rt.points.size(), 4u);
  EXPECT_EQ(rt.points[0], (Vec3{-r, -r, -r}));
  EXPECT_EQ(rt.points[1], (Vec3{3 * r, -r, -r}));
  EXPECT_EQ(rt.points[2], (Vec3{-r, 3 * r, -r}));
  EXPECT_EQ(rt.points[3], (Vec3{-r, -r, 3 * r}));
  ASSERT_EQ(rt.tets.slot_count(), 1u);
  EXPECT_EQ(rt.tets.corners[0], (TetCorners{0, 1, 3, 2})) << "the first tetrahedron, positive";
  EXPECT_EQ(rt.epoch, 0u);
  EXPECT_EQ(rt.last, 0u);
  // The one live tetrahedron has enclosing vertices as corners, and the exports leave such
  // tetrahedra out.
  EXPECT_TRUE(rt.live_tets().empty());
  const ExportedTets ex = rt.export_tets();
  EXPECT_TRUE(ex.corners.empty());
  EXPECT_TRUE(ex.neighbours.empty());
  EXPECT_TRUE(rt.face_apexes().empty());
  expect_consistent(rt);
}

TEST(RegionTets, RegularTetrahedronExportsItself) {
  const std::vector<Vec3> pts{{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
  const RegionTets rt = RegionTets::build(pts);
  expect_consistent(rt, true);
  const ExportedTets ex = rt.export_tets();
  ASSERT_EQ(ex.corners.size(), 1u);
  const TetCorners& c = ex.corners[0];
  EXPECT_EQ(tessark::testing::sorted_tet(c), (TetCorners{0, 1, 2, 3}));
  EXPECT_GT(predicates::orient3d_sign(pts[c[0]], pts[c[1]], pts[c[2]], pts[c[3]]), 0);
  // The store does link tetrahedra across these four faces, but they all reach an enclosing
  // vertex, so the export turns the links into NONE.
  EXPECT_EQ(ex.neighbours[0], (std::array<std::uint32_t, 4>{NONE, NONE, NONE, NONE}));
  EXPECT_EQ(rt.live_tets(), ex.corners);

  const FaceApexMap apexes = rt.face_apexes();
  ASSERT_EQ(apexes.size(), 4u);
  for (unsigned f = 0; f < 4; ++f) {
    // The key is rotated, not sorted: the smallest corner comes first and the cyclic order stays,
    // so the winding survives. Face (5, 2, 9) becomes (2, 9, 5), its reverse (5, 9, 2) becomes (2,
    // 5, 9).
    const auto key = tets::rotated_key(tets::face_corners(c, f));
    EXPECT_LT(key[0], key[1]);
    EXPECT_LT(key[0], key[2]);
    ASSERT_TRUE(apexes.contains(key));
    // Face f lies opposite corner f, so that corner is the apex.
    EXPECT_EQ(apexes.at(key), c[f]);
  }
}

TEST(RegionTets, ExportsNumberNeighboursAndSeeBothSidesOfEveryFace) {
  const std::vector<Vec3> pts = random_points(60, 11);
  const RegionTets rt = RegionTets::build(pts);
  expect_consistent(rt, true);
  const ExportedTets ex = rt.export_tets();
  ASSERT_EQ(ex.corners, rt.live_tets());
  std::size_t interior = 0;
  for (std::size_t t = 0; t < ex.corners.size(); ++t)
    for (unsigned f = 0; f < 4; ++f) {
      // Exported neighbours are plain tetrahedron indices, unlike the store's handles, which pack
      // slot * 4 + face.
      const std::uint32_t n = ex.neighbours[t][f];
      if (n == NONE) continue;
      ++interior;
      ASSERT_LT(n, ex.corners.size());
      // The neighbour shares the face and lists t back.
      const auto face = tets::face_corners(ex.corners[t], f);
      const auto& other = ex.corners[n];
      for (std::uint32_t v : face) EXPECT_EQ(std::count(other.begin(), other.end(), v), 1);
      EXPECT_EQ(std::count(ex.neighbours[n].begin(), ex.neighbours[n].end(), std::uint32_t(t)), 1);
    }
  const FaceApexMap apexes = rt.face_apexes();
  // Four entries per tetrahedron means no two faces collided: the two sides of an interior face
  // have opposite windings and therefore different keys.
  EXPECT_EQ(apexes.size(), 4 * ex.corners.size());
  // An interior face appears with both orientations, apexes on either side.
  for (std::size_t t = 0; t < ex.corners.size(); ++t)
    for (unsigned f = 0; f < 4; ++f) {
      auto face = tets::face_corners(ex.corners[t], f);
      // Swapping two corners reverses the winding, which gives the key the neighbour would have
      // entered for the same face.
      std::swap(face[1], face[2]);
      const bool other_side = apexes.contains(tets::rotated_key(face));
      EXPECT_EQ(other_side, ex.neighbours[t][f] != NONE);
    }
  // Without an interior face the neighbour checks above would pass without testing anything.
  EXPECT_GT(interior, 0u);
}

TEST(RegionTets, DuplicatePointReplacesItsVertex) {
  std::vector<Vec3> pts = random_points(30, 2);
  pts.push_back(pts[7]);  // index 30, inserted after 7 (same key, higher index)
  RegionTets rt = RegionTets::build(pts);
  expect_consistent(rt, true);
  // expect_consistent only looks at vertices that live tetrahedra use, so it cannot tell which of
  // two equal points was kept.
  EXPECT_FALSE(is_vertex(rt, 7 + 4));
  EXPECT_TRUE(is_vertex(rt, 30 + 4));
  // The same through a batch: the newest copy takes over.
  rt.insert_points(std::vector<Vec3>{pts[3]});
  expect_consistent(rt, true);
  EXPECT_FALSE(is_vertex(rt, 3 + 4));
  EXPECT_TRUE(is_vertex(rt, 31 + 4));
  // The replaced vertex is not there to remove.
  EXPECT_FALSE(rt.remove_vertex(3 + 4));
}

TEST(RegionTets, PointsOnFacesAndEdgesKeepTetrahedraPositive) {
  // A 3 x 3 x 3 lattice, then its face centres and edge midpoints (on faces and edges of
  // the lattice's tetrahedra), then points on the lattice's cell diagonals.
  std::vector<Vec3> lattice;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) lattice.push_back({double(i), double(j), double(k)});
  RegionTets rt = RegionTets::build(lattice);
  expect_consistent(rt, true);
  std::vector<Vec3> halves;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 5; ++k)
        if ((i % 2) + (j % 2) + (k % 2) == 1 || (i % 2) + (j % 2) + (k % 2) == 2) halves.push_back({i * 0.5, j * 0.5, k * 0.5});
  rt.insert_points(halves);
  expect_consistent(rt, true);
  std::vector<Vec3> thirds;
  // Gives (1/3, 1/3, 1/3) and (4/3, 4/3, 4/3). The three coordinates are the same double, so the
  // points lie exactly on the line x = y = z.
  for (int i = 0; i < 2; ++i) thirds.push_back({i + 1.0 / 3, i + 1.0 / 3, i + 1.0 / 3});
  rt.insert_points(thirds);
  expect_consistent(rt, true);
  EXPECT_EQ(rt.live_tets().size() > 0, true);
}

TEST(RegionTets, TinyCloudFarFromTheOriginStaysPositive) {
  // Extents of 1e-12 around 1e6: 50 times the extent is below the spacing of doubles
  // there, so the enclosing vertices need the floor on R.
  struct Case {
    Vec3 centre;
    double extent;
    std::size_t n;
  };
  // Rounding makes these inputs degenerate. Near 1e6 doubles are about 1.2e-10 apart, so offsets
  // of 1e-12 vanish and all 40 points coincide. In the second case only y keeps its offsets, which
  // leaves collinear points. The third is six equal points.
  const Case cases[] = {{{1e6, 1e6, 1e6}, 1e-12, 40}, {{-3e9, 2.0, 7e8}, 1e-9, 40}, {{5e5, 5e5, 5e5}, 0, 6}};
  for (const Case& c : cases) {
    std::vector<Vec3> pts = random_points(c.n, 17, -1, 1);
    for (Vec3& p : pts)
      for (int k = 0; k < 3; ++k) p[k] = c.centre[k] + p[k] * c.extent;
    const RegionTets rt = RegionTets::build(pts);
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) EXPECT_NE(rt.points[i], rt.points[j]);
    expect_consistent(rt, true);
  }
}

TEST(RegionTets, SameInputSameTetrahedra) {
  // Cube corners with their centre: cospherical ties throughout.
  std::vector<Vec3> pts;
  for (int i = 0; i < 8; ++i) pts.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
  pts.push_back({0.5, 0.5, 0.5});
  const RegionTets a = RegionTets::build(pts), b = RegionTets::build(pts);
  expect_consistent(a, true);
  // Compares the raw slot arrays, so slot assignment and corner order must repeat too, not just
  // the set of tetrahedra.
  EXPECT_EQ(a.tets.corners, b.tets.corners);
  EXPECT_EQ(a.tets.neighbours, b.tets.neighbours);
  EXPECT_EQ(a.live_tets().size(), 12u) << "two tetrahedra per cube face, to the centre";
}

TEST(RegionTets, LocateFindsAContainingTetrahedron) {
  const std::vector<Vec3> pts = random_points(200, 4);
  RegionTets rt = RegionTets::build(pts);
  const std::vector<Vec3> queries = random_points(100, 5, -1.2, 1.2);
  const std::size_t base = rt.points.size();
  // locate takes a vertex index, so the queries are appended to the point array without being
  // inserted. The tetrahedra stay as built from the first 200 points.
  rt.points.insert(rt.points.end(), queries.begin(), queries.end());
  for (std::uint32_t v = base; v < rt.points.size(); ++v) {
    const std::uint32_t t = rt.locate(v);
    ASSERT_TRUE(rt.tets.live[t]);
    for (unsigned f = 0; f < 4; ++f) {
      const auto fc = tets::face_corners(rt.tets.corners[t], f);
      // Zero is accepted because a query may lie on a face. A negative sign would put it beyond
      // that face, outside the tetrahedron.
      EXPECT_GE(predicates::orient3d_sign(rt.points[fc[0]], rt.points[fc[1]], rt.points[fc[2]], rt.points[v]), 0);
    }
  }
  // The first index past the end is an error.
  EXPECT_THROW(rt.locate(std::uint32_t(rt.points.size())), quellon::InternalError);
}

TEST(RegionTets, RemovingAVertexGivesTheTetrahedralisationWithoutIt) {
  std::vector<Vec3> pts = random_points(80, 8);
  RegionTets rt = RegionTets::build(pts);
  for (std::uint32_t k : {5u, 17u, 40u, 79u}) {
    ASSERT_TRUE(rt.remove_vertex(k + 4)) << k;
    expect_consistent(rt, true);
    // Needed besides expect_consistent, which would also accept a tetrahedralisation that still
    // had the vertex.
    EXPECT_FALSE(is_vertex(rt, k + 4));
  }
  // Unchanged by a failed removal: the vertex is gone already, or is no vertex at all.
  const auto corners = rt.tets.corners;
  const auto neighbours = rt.tets.neighbours;
  EXPECT_FALSE(rt.remove_vertex(17 + 4));
  EXPECT_EQ(rt.tets.corners, corners);
  EXPECT_EQ(rt.tets.neighbours, neighbours);

  // An index outside the point array throws, while a valid index that is no longer a vertex
  // returns false.
  EXPECT_THROW(rt.remove_vertex(std::uint32_t(rt.points.size())), quellon::InternalError);
}

TEST(RegionTets, BadPointsStopTheInsertionAndLeaveTheStore) {
  RegionTets rt = RegionTets::build(random_points(20, 9));
  const auto corners = rt.tets.corners;
  const auto live = rt.tets.live;
  const double inf = std::numeric_limits<double>::infinity();
  // The points span at most 2 per axis, so the enclosing tetrahedron reaches only about 50 * 2 =
  // 100 below them. That puts -1e3 outside it, as well as 1e9.
  const Vec3 bad[] = {{std::nan(""), 0, 0}, {0, inf, 0}, {1e9, 1e9, 1e9}, {-1e3, 0, 0}};
  for (const Vec3& p : bad) {
    // The same store takes all four bad points in turn, so the later rounds and the final good
    // insertion also show that it still works after a failure.
    EXPECT_THROW(rt.insert_points(std::vector<Vec3>{p}), quellon::InternalError);
    EXPECT_EQ(rt.tets.corners, corners);
    EXPECT_EQ(rt.tets.live, live);
  }
  // A point outside the box but inside the enclosing tetrahedron is fine.
  rt.insert_points(std::vector<Vec3>{{3, -2, 4}});
  expect_consistent(rt, true);
}

TEST(RegionTets, RegionsOnThePoolDoNotDependOnTheThreadCount) {
  auto run = [](std::size_t threads) {
    std::vector<ExportedTets> out(8);
    quellon::pool::run_with_threads(threads, [&] {
      tbb::parallel_for(std::size_t{0}, out.size(), [&](std::size_t r) {
        // Each task seeds its own generator from r, owns its RegionTets and writes only out[r],
        // which was sized beforehand. Scheduling therefore cannot change the input, and no lock is
        // needed.
        RegionTets rt = RegionTets::build(random_points(3000, 100 + r));
        rt.insert_points(random_points(300, 200 + r));
        out[r] = rt.export_tets();
      });
    });
    return out;
  };
  const auto one = run(1), four = run(4);
  for (std::size_t r = 0; r < one.size(); ++r) {
    // The vectors are compared in order, so the numbering of the exported tetrahedra must agree as
    // well.
    EXPECT_EQ(one[r].corners, four[r].corners) << r;
    EXPECT_EQ(one[r].neighbours, four[r].neighbours) << r;
  }
}
