// The finish stage driver: the snap's tries and its 10-degree bound, the order of its
// sweeps, compaction, and whole runs on Kuhn-cube and jittered lattices whose boundary
// points start off their planes and lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>

#include <tbb/task_arena.h>

#include "geometry-kernel/exact/log.hpp"
#include "geometry-kernel/tests/finish_property_check.hpp"
#include "geometry-kernel/tests/finish_support.hpp"
#include "geometry-kernel/tet/finish/finish.hpp"
#include "geometry-kernel/tet/finish/snap.hpp"
#include "geometry-kernel/tet/quality.hpp"

namespace tessark {
namespace {

using finish_test::FakeSnap;
using finish_test::make_mesh;

// The corner tetrahedron (origin, unit points on the axes) with its apex 3 at height
// `apex` on face 9, the plane z = `target`.
struct Corner {
  BlockMesh mesh;
  FakeSnap snap;
};

std::unique_ptr<Corner> corner(double apex, double target) {
  auto c = std::make_unique<Corner>();
  c->mesh = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, apex}}, {{0, 1, 2, 3}});
  c->mesh.point_classes[3] = {2, 9};
  c->snap.planes[9] = {{0, 0, target}, {0, 0, 1}};
  return c;
}

// The apex height at which the corner tetrahedron's worst dihedral (at edge 1-2) is `deg`.
double apex_for(double deg) { return std::sqrt(0.5) * std::tan(deg * M_PI / 180.0); }

TEST(FinishRun, SnapTriesAndTheirBound) {
  struct Case {
    const char* name;
    double apex, target;
    double expected_z;
    bool left;
  };
  const Case cases[] = {
      {"target equals the position", 1.0, 1.0, 1.0, false},
      {"whole step", 1.0, 0.8, 0.8, false},
      {"only half a step", 1.0, -0.5, 0.25, true},
      {"every try inverts", 0.01, -1.0, 0.01, true},
      // Start at 54.7 degrees: the bound is capped at 10, so 12 is accepted.
      {"bound capped at 10 degrees", 1.0, apex_for(12), apex_for(12), false},
      {"9 degrees at the target, 38 halfway", 1.0, apex_for(9), 1.0 + 0.5 * (apex_for(9) - 1.0), true},
      // Start at 5 degrees: only tries keeping 5 are accepted.
      {"worse than a 5 degree start", apex_for(5), apex_for(4.5), apex_for(5), true},
      {"better than a 5 degree start", apex_for(5), 0.3, 0.3, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = corner(k.apex, k.target);
    FinishState state = finish::index_mesh(c->mesh, &c->snap, {});
    const std::vector<std::uint32_t> all{0, 1, 2, 3};
    const auto left = finish::snap_points(state, all);
    EXPECT_EQ(left, k.left ? std::vector<std::uint32_t>{3} : std::vector<std::uint32_t>{});
    EXPECT_DOUBLE_EQ(c->mesh.points[3][2], k.expected_z);
    EXPECT_EQ(state.tet_quality[0], finish::tet_quality(c->mesh.points, c->mesh.tets[0]));
  }
}

TEST(FinishRun, SnapOrderAndWhatItIgnores) {
  // Two corner tetrahedra apart whose apexes cannot reach their targets: 3 on face 9,
  // 7 on line 4; point 8 belongs to no tetrahedron; point 0 lies on the fixed face 9.
  BlockMesh mesh = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0.01}, {5, 0, 0}, {6, 0, 0}, {5, 1, 0},
                              {5, 0, 0.01}, {3, 3, 3}},
                             {{0, 1, 2, 3}, {4, 5, 6, 7}});
  mesh.point_classes[3] = {2, 9};
  mesh.point_classes[7] = {1, 4};
  mesh.point_classes[8] = {2, 9};
  mesh.boundary_triangles = {{0, 1, {0, 1, 2}, 9}};
  FakeSnap snap;
  snap.planes[9] = {{0, 0, -1}, {0, 0, 1}};
  snap.lines[4] = {{0, 0, -1}, {1, 0, 0}};
  FinishState state = finish::index_mesh(mesh, &snap, {9});
  ASSERT_EQ(state.mobility[0], MOBILITY_FIXED);
  const std::vector<std::uint32_t> list{8, 0, 3, 7};
  EXPECT_EQ(finish::snap_points(state, list), (std::vector<std::uint32_t>{7, 3}));
  EXPECT_EQ(mesh.points[8], (Vec3{3, 3, -1}));
  EXPECT_EQ(mesh.points[0], (Vec3{0, 0, -1}));  // on the fixed face, snapped all the same
}

TEST(FinishRun, CompactionKeepsOrderAndTags) {
  BlockMesh mesh;
  mesh.tets = {{0, 1, 2, 3}, {1, 2, 3, 4}, {2, 3, 4, 5}, {3, 4, 5, 6}};
  mesh.tet_tags = {10, 11, 12, 13};
  mesh.boundary_triangles = {{0, 1, {0, 1, 2}, 0}, {0, 1, {1, 2, 3}, 1}, {0, 1, {2, 3, 4}, 2}};
  const std::vector<std::uint8_t> tets{1, 0, 1, 1}, triangles{0, 1, 1};
  finish::compact(mesh, tets, triangles);
  EXPECT_EQ(mesh.tets, (std::vector<TetCorners>{{0, 1, 2, 3}, {2, 3, 4, 5}, {3, 4, 5, 6}}));
  EXPECT_EQ(mesh.tet_tags, (std::vector<std::uint32_t>{10, 12, 13}));
  ASSERT_EQ(mesh.boundary_triangles.size(), 2u);
  EXPECT_EQ(mesh.boundary_triangles[0].face, 1u);
  EXPECT_EQ(mesh.boundary_triangles[1].face, 2u);
}

double metric(const log::Session& session, std::string_view name) {
  for (const log::Metric& m : session.metrics)
    if (m.name == name) return m.value;
  return -1;
}

TEST(FinishRun, WithoutBoundaryTrianglesNothingIsRelaxed) {
  auto lattice = finish_test::jittered_lattice(4, 0.3, 5);
  lattice->mesh.boundary_triangles.clear();
  log::begin();
  const auto start = log::Clock::now();
  finish::run(lattice->mesh, &lattice->snap, {});
  const log::Session session = log::end(start);
  EXPECT_EQ(metric(session, "finish.relaxed"), 0.0);
  std::vector<std::string> names;
  for (const log::Timing& t : session.timings) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"finish.index", "finish.snap", "finish.repair", "finish.resnap",
                                             "finish.relax", "finish.compact"}));
}

// A lattice whose face points sit `push` outside their planes and whose curve points sit
// `push` off their lines, finished on `threads` threads.
struct Finished {
  BlockMesh mesh;
  FinishStats stats;
  double start_worst = 0.0, relaxed = 0.0;
};

std::unique_ptr<finish_test::Lattice> pushed_lattice(std::uint32_t n, double jitter, double push) {
  auto lattice = finish_test::jittered_lattice(n, jitter, 17);
  BlockMesh& mesh = lattice->mesh;
  const double top = n - 1.0;
  for (std::uint32_t p = 0; p < mesh.points.size(); ++p) {
    const PointClass cls = mesh.point_classes[p];
    if (cls.kind == 0) continue;
    Vec3& x = mesh.points[p];
    for (int a = 0; a < 3; ++a) {
      if (x[a] == 0) x[a] = -push;
      else if (x[a] == top) x[a] = top + push;
    }
  }
  return lattice;
}

Finished finish_lattice(std::uint32_t n, double jitter, double push, int threads) {
  auto lattice = pushed_lattice(n, jitter, push);
  BlockMesh& mesh = lattice->mesh;
  const double top = n - 1.0;
  Finished out;
  out.start_worst = INFINITY;
  for (const TetCorners& t : mesh.tets) out.start_worst = std::fmin(out.start_worst, finish::tet_quality(mesh.points, t));
  tbb::task_arena arena(threads);
  arena.execute([&] {
    log::begin();
    const auto start = log::Clock::now();
    out.stats = finish::run(mesh, &lattice->snap, {});
    out.relaxed = metric(log::end(start), "finish.relaxed");
  });
  // Every boundary point not left short is back on its plane or line.
  std::uint64_t off = 0;
  for (std::uint32_t p = 0; p < mesh.points.size(); ++p)
    off += std::any_of(mesh.points[p].begin(), mesh.points[p].end(), [&](double x) { return x < 0 || x > top; });
  EXPECT_LE(off, out.stats.snap_left);
  out.mesh = mesh;
  return out;
}

void expect_sound(const Finished& f, std::uint32_t n) {
  const BlockMesh& mesh = f.mesh;
  double worst = INFINITY;
  for (const TetCorners& t : mesh.tets) {
    EXPECT_TRUE(finish_test::positive(mesh, t));
    worst = std::fmin(worst, finish::tet_quality(mesh.points, t));
  }
  EXPECT_GE(worst, std::min(10.0, f.start_worst) - 1e-9);
  // The boundary triangles are exactly the outer faces of the remaining tetrahedra.
  std::set<SortedTriple> surface;
  for (const BoundaryTriangle& t : mesh.boundary_triangles) {
    SortedTriple k = t.corners;
    std::sort(k.begin(), k.end());
    surface.insert(k);
  }
  EXPECT_EQ(surface, finish_test::outer_faces(mesh.tets));
  // The exact volume of the cube, once every point is back on it.
  if (f.stats.snap_left != 0) return;
  mpq_class volume = 0;
  for (const TetCorners& t : mesh.tets) volume += finish_test::exact_volume6(mesh, t);
  EXPECT_EQ(abs(volume), mpq_class(6.0 * std::pow(n - 1.0, 3)));
}

TEST(FinishRun, KuhnCubeWithBoundaryPointsPushedOff) {
  const Finished f = finish_lattice(5, 0.0, 1e-3, 2);
  EXPECT_EQ(f.stats.snap_left, 0u);
  EXPECT_EQ(f.stats.bad_before, 0u);
  EXPECT_EQ(f.stats.bad_after, 0u);
  expect_sound(f, 5);
}

TEST(FinishRun, JitteredLatticeTheSameOnOneAndEightThreads) {
  const Finished one = finish_lattice(6, 0.45, 0.05, 1);
  const Finished eight = finish_lattice(6, 0.45, 0.05, 8);
  expect_sound(one, 6);
  EXPECT_LE(one.stats.snap_left, 3u);
  EXPECT_GT(one.stats.bad_before, 0u);
  EXPECT_LT(one.stats.bad_after, one.stats.bad_before);
  EXPECT_GT(one.relaxed, 0.0);
  EXPECT_EQ(one.mesh.points, eight.mesh.points);
  EXPECT_EQ(one.mesh.tets, eight.mesh.tets);
  EXPECT_EQ(one.stats.flips, eight.stats.flips);
  EXPECT_EQ(one.stats.moves, eight.stats.moves);
  EXPECT_EQ(one.stats.snap_left, eight.stats.snap_left);
}

// Snapping all points at once moves them as snapping them one at a time, curve points
// first, on any thread count: neighbouring points share tetrahedra, so a step tried
// before a neighbour moved must be tried again.
TEST(FinishRun, SnapOfAllPointsIsSnapOfEachInTurn) {
  auto reference = pushed_lattice(6, 0.45, 0.3);
  FinishState one_by_one = finish::index_mesh(reference->mesh, &reference->snap, {});
  std::vector<std::uint32_t> want_left;
  for (const bool curves : {true, false})
    for (std::uint32_t p = 0; p < reference->mesh.points.size(); ++p) {
      if ((reference->mesh.point_classes[p].kind == 1) != curves) continue;
      const std::uint32_t single[1] = {p};
      for (std::uint32_t q : finish::snap_points(one_by_one, single)) want_left.push_back(q);
    }
  for (const int threads : {1, 4}) {
    auto lattice = pushed_lattice(6, 0.45, 0.3);
    FinishState state = finish::index_mesh(lattice->mesh, &lattice->snap, {});
    std::vector<std::uint32_t> all(lattice->mesh.points.size());
    for (std::uint32_t p = 0; p < all.size(); ++p) all[p] = p;
    std::vector<std::uint32_t> left;
    tbb::task_arena arena(threads);
    arena.execute([&] { left = finish::snap_points(state, all); });
    EXPECT_EQ(lattice->mesh.points, reference->mesh.points) << threads << " threads";
    EXPECT_EQ(left, want_left) << threads << " threads";
    EXPECT_EQ(state.tet_quality, one_by_one.tet_quality);
  }
  EXPECT_FALSE(want_left.empty());
}

}  // namespace
}  // namespace tessark
