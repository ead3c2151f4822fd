/*
 * Tests the angle, circumcentre and radius-edge measures on single triangles and tetrahedra, then
 * the report that gathers such measures over a whole mesh. The report tests fill a VolumeMesh by
 * hand, and its lists must fit together: one region number for each tetrahedron and corner indices
 * within the points. Flat or broken shapes are expected to give an angle of 0 or an empty
 * optional, while an inconsistent mesh must throw. Random inputs use fixed seeds, and the last
 * test compares reports made with one and eight threads bit by bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/tet/mesh_quality.hpp"
#include "geometry-kernel/tet/quality.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"

using namespace tessark;
using quality::Point3;

namespace {

// Alternate corners of a cube of side 2, so each edge is sqrt(8), the circumradius is sqrt(3) and
// the volume is 8/3. Later expectations follow from these numbers.
const Point3 R0{1, 1, 1}, R1{1, -1, -1}, R2{-1, 1, -1}, R3{-1, -1, 1};  // regular tetrahedron
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double BIG = std::numeric_limits<double>::max();

double dist(const Point3& a, const Point3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace

TEST(QualityMeasures, RegularTetrahedron) {
  // The angle is arccos(1/3) and the ratio sqrt(3/8). The comparison is exact, so even a
  // reordering of the arithmetic that changes the last bit fails here.
  EXPECT_EQ(quality::tet_min_dihedral_deg(R0, R1, R2, R3), 70.52877936550931);
  EXPECT_EQ(quality::radius_edge_ratio(R0, R1, R2, R3), std::optional<double>(0.6123724356957945));
  // Exchanging two vertices leaves the angle unchanged.
  EXPECT_EQ(quality::tet_min_dihedral_deg(R0, R2, R1, R3), 70.52877936550931);
}

TEST(QualityMeasures, TriangleAngles) {
  EXPECT_NEAR(quality::triangle_min_angle_deg({0, 0, 0}, {1, 0, 0}, {0.5, std::sqrt(3.0) / 2, 0}), 60.0, 1e-12);
  EXPECT_NEAR(quality::triangle_min_angle_deg({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), 45.0, 1e-12);
  // A repeated corner and a NaN coordinate must both give 0, so that bad triangles rank as the
  // worst and no NaN reaches the caller.
  EXPECT_EQ(quality::triangle_min_angle_deg({0, 0, 0}, {0, 0, 0}, {0, 1, 0}), 0.0);
  EXPECT_EQ(quality::triangle_min_angle_deg({NaN, 0, 0}, {1, 0, 0}, {0, 1, 0}), 0.0);
}

TEST(QualityMeasures, DegenerateTetrahedra) {
  struct Case {
    const char* name;
    Point3 p[4];
  };
  const Case cases[] = {
      {"repeated point", {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 1}}},
      {"coplanar", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}},
      {"not a number", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, NaN}}},
  };
  // The three measures must agree on what is degenerate: angle 0, no centre and no ratio.
  for (const Case& c : cases) {
    EXPECT_EQ(quality::tet_min_dihedral_deg(c.p[0], c.p[1], c.p[2], c.p[3]), 0.0) << c.name;
    EXPECT_FALSE(quality::tet_circumcenter(c.p[0], c.p[1], c.p[2], c.p[3])) << c.name;
    EXPECT_FALSE(quality::radius_edge_ratio(c.p[0], c.p[1], c.p[2], c.p[3])) << c.name;
  }
  // Nearly flat but not exactly: a small positive angle and a finite centre.
  const Point3 q[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, 0.3, 1e-4}};
  const double angle = quality::tet_min_dihedral_deg(q[0], q[1], q[2], q[3]);
  EXPECT_GT(angle, 0.0);
  // The fourth point is 1e-4 above the base and about 0.3 from its edges, so the smallest angle is
  // near 0.02 degrees.
  EXPECT_LT(angle, 0.1);
  EXPECT_TRUE(quality::tet_circumcenter(q[0], q[1], q[2], q[3]));
}

// Four points on one tilted plane up to rounding: each face's own rounded side test
// disagrees with the others on many of them, which read as fair tetrahedra (a flat
// tetrahedron of a mesh once reported 16 degrees). Whatever the exact orientation, the
// angle is near 0.
TEST(QualityMeasures, RoundedFlatTetrahedraAreFlat) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int k = 0; k < 2000; ++k) {
    Point3 p[4];
    for (int i = 0; i < 3; ++i) p[i] = {u(rng), u(rng), u(rng)};
    // The weights are 0.11, 0.37 and 0.52, all positive with sum 1, so the point falls inside the
    // triangle of the other three, off their plane only by rounding.
    for (int a = 0; a < 3; ++a) p[3][a] = p[0][a] + 0.37 * (p[1][a] - p[0][a]) + 0.52 * (p[2][a] - p[0][a]);
    EXPECT_LT(quality::tet_min_dihedral_deg(p[0], p[1], p[2], p[3]), 1e-3) << k;
    // Swapping two corners reverses the orientation, which must not bring back a large angle.
    EXPECT_LT(quality::tet_min_dihedral_deg(p[1], p[0], p[2], p[3]), 1e-3) << k;
  }
}

TEST(QualityMeasures, CircumcentreIsEquidistant) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int k = 0; k < 20; ++k) {
    Point3 p[4];
    for (auto& x : p) x = {u(rng), u(rng), u(rng)};
    const auto c = quality::tet_circumcenter(p[0], p[1], p[2], p[3]);
    ASSERT_TRUE(c);
    const double r = dist(*c, p[0]);
    // The tolerance grows with the radius, because a nearly flat random tetrahedron can have a
    // very large sphere.
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(dist(*c, p[i]), r, 1e-9 * (1 + r));
  }
}

TEST(QualityReport, EmptyMesh) {
  const MeshQuality q = quality::report(VolumeMesh{});
  EXPECT_EQ(q.tets, 0u);
  // With no tetrahedra the minimum keeps its largest possible value, whereas the mean is 0 instead
  // of 0/0.
  EXPECT_EQ(q.min_dihedral_deg, BIG);
  EXPECT_EQ(q.mean_min_dihedral_deg, 0.0);
  EXPECT_EQ(q.histogram, (std::array<std::uint64_t, 18>{}));
  EXPECT_TRUE(q.slivers.empty());
  EXPECT_EQ(q.max_radius_edge, 0.0);
  EXPECT_EQ(q.longest_edge, 0.0);
  // All bits set stands for no tetrahedron, since 0 is a valid index.
  EXPECT_EQ(q.worst_tet, ~std::uint64_t{0});
  EXPECT_EQ(q.worst_location, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(q.worst_region, 0u);
  EXPECT_TRUE(q.regions.empty());
}

TEST(QualityReport, RegularAndDegenerateTetrahedra) {
  VolumeMesh m;
  m.points = {R0, R1, R2, R3, {0, 0, 0}, {4, 0, 0}, {0, 0, 4}};
  // A regular tetrahedron in region 0 and a flat one in region 4000000000: the
  // region table follows the distinct numbers, not the largest one.
  m.tets = {{0, 1, 2, 3}, {4, 5, 6, 4}};
  m.tet_regions = {0, 4000000000u};
  const MeshQuality q = quality::report(m);
  EXPECT_EQ(q.tets, 2u);
  EXPECT_EQ(q.min_dihedral_deg, 0.0);
  EXPECT_EQ(q.worst_tet, 1u);
  EXPECT_EQ(q.worst_region, 4000000000u);
  // The mean of the four corners, with the repeated point counted twice: (0 + 4 + 0 + 0) / 4 = 1
  // in x, and likewise in z.
  EXPECT_EQ(q.worst_location, (std::array<double, 3>{1.0, 0.0, 1.0}));
  EXPECT_EQ(q.mean_min_dihedral_deg, 70.52877936550931 / 2);
  EXPECT_EQ(q.histogram[0], 1u);
  // The 18 bins are 10 degrees wide, so 70.5 falls in bin 7 and the flat one in bin 0.
  EXPECT_EQ(q.histogram[7], 1u);
  EXPECT_EQ(q.slivers, (std::vector<std::uint64_t>{1}));
  // The flat tetrahedron has no ratio and leaves this maximum alone, yet its edge from (4, 0, 0)
  // to (0, 0, 4) still sets the longest edge below.
  EXPECT_EQ(q.max_radius_edge, 0.6123724356957945);
  EXPECT_EQ(q.longest_edge, std::sqrt(32.0));
  ASSERT_EQ(q.regions.size(), 2u);
  EXPECT_EQ(q.regions[0].region, 0u);
  EXPECT_EQ(q.regions[0].min_dihedral_deg, 70.52877936550931);
  EXPECT_NEAR(q.regions[0].volume, 8.0 / 3.0, 1e-15);
  EXPECT_EQ(q.regions[1].region, 4000000000u);
  EXPECT_EQ(q.regions[1].tets, 1u);
  EXPECT_EQ(q.regions[1].volume, 0.0);
}

TEST(QualityReport, BrokenMeshStops) {
  VolumeMesh m;
  m.points = {R0, R1, R2, R3};
  m.tets = {{0, 1, 2, 3}};
  EXPECT_THROW(quality::report(m), quellon::InternalError);  // no region list
  // The region list now fits, so only corner index 4, one past the last of four points, can cause
  // the second throw.
  m.tet_regions = {1};
  m.tets = {{0, 1, 2, 4}};
  EXPECT_THROW(quality::report(m), quellon::InternalError);
}

TEST(QualityReport, SameForAnyThreadCount) {
  // 16385 tetrahedra: two chunks, the second with one tetrahedron.
  const std::size_t n = quality::REPORT_CHUNK + 1;
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(0, 1);
  VolumeMesh m;
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t b = m.points.size();
    // Each tetrahedron owns its four points, so overwriting the corners of two of them below
    // leaves the others unchanged.
    for (int k = 0; k < 4; ++k) m.points.push_back({u(rng), u(rng), u(rng)});
    m.tets.push_back({b, b + 1, b + 2, b + 3});
    m.tet_regions.push_back(static_cast<std::uint32_t>(rng() % 5) * 1000u);
  }
  // The same worst tetrahedron at 3 and at 16384: the lower index holds the minimum.
  const std::array<Point3, 4> flat{Point3{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.2, 0.2, 1e-12}};
  // The two copies fall in different chunks, so the tie is settled when chunk results are merged,
  // and index 3 must win there.
  for (std::uint64_t t : {std::uint64_t{3}, std::uint64_t{n - 1}})
    for (int k = 0; k < 4; ++k) m.points[m.tets[t][k]] = flat[k];

  MeshQuality one, eight;
  quellon::pool::run_with_threads(1, [&] { one = quality::report(m); });
  quellon::pool::run_with_threads(8, [&] { eight = quality::report(m); });
  EXPECT_EQ(one.worst_tet, 3u);
  // Compares representations, since == would let 0.0 pass for -0.0. The mean and the volumes are
  // the sensitive fields: floating-point sums depend on the order of addition, which must not vary
  // with the threads.
  auto bits = [](double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
  };
  EXPECT_EQ(bits(one.min_dihedral_deg), bits(eight.min_dihedral_deg));
  EXPECT_EQ(bits(one.mean_min_dihedral_deg), bits(eight.mean_min_dihedral_deg));
  EXPECT_EQ(bits(one.max_radius_edge), bits(eight.max_radius_edge));
  EXPECT_EQ(bits(one.longest_edge), bits(eight.longest_edge));
  EXPECT_EQ(one.worst_tet, eight.worst_tet);
  EXPECT_EQ(one.worst_location, eight.worst_location);
  EXPECT_EQ(one.histogram, eight.histogram);
  EXPECT_EQ(one.slivers, eight.slivers);
  EXPECT_TRUE(std::is_sorted(one.slivers.begin(), one.slivers.end()));
  ASSERT_EQ(one.regions.size(), 5u);
  ASSERT_EQ(eight.regions.size(), 5u);
  std::uint64_t counted = 0;
  for (std::size_t r = 0; r < 5; ++r) {
    // The regions drawn above are 0, 1000, up to 4000, and the table must list them in ascending
    // order.
    EXPECT_EQ(one.regions[r].region, r * 1000);
    EXPECT_EQ(one.regions[r].tets, eight.regions[r].tets);
    EXPECT_EQ(bits(one.regions[r].volume), bits(eight.regions[r].volume));
    EXPECT_EQ(bits(one.regions[r].min_dihedral_deg), bits(eight.regions[r].min_dihedral_deg));
    counted += one.regions[r].tets;
  }
  EXPECT_EQ(counted, n);
  // The histogram and the slivers agree with a direct count.
  std::uint64_t hist_total = 0, below10 = 0;
  for (auto c : one.histogram) hist_total += c;
  for (std::size_t t = 0; t < n; ++t) {
    const auto& q = m.tets[t];
    // The limit is strict: an angle of exactly 10 degrees is not a sliver.
    if (quality::tet_min_dihedral_deg(m.points[q[0]], m.points[q[1]], m.points[q[2]], m.points[q[3]]) < 10.0) ++below10;
  }
  EXPECT_EQ(hist_total, n);
  EXPECT_EQ(one.slivers.size(), below10);
}
