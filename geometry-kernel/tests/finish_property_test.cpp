// Properties of flips and moves on jittered lattices with planted flat tetrahedra: each
// accepted flip keeps the volume exactly (GMP rationals) and the outer faces of what it
// replaces, creates only positive tetrahedra and raises the worst quality; the flip
// found is the first acceptable one in search order (found again by scanning all
// tetrahedra); moves keep boundary triangles unfolded and points on their entity;
// plans do not depend on the thread count.
#include <gtest/gtest.h>

#include <gmpxx.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "common/thread_pool.hpp"
#include "geometry-kernel/tests/finish_support.hpp"
#include "geometry-kernel/tests/finish_property_check.hpp"

namespace tessark {
namespace {

using namespace finish_test;

// Flattens `count` tetrahedra: a corner that may move freely is pulled to 5 % of its
// height over the opposite face, when its tetrahedra stay positive.
void plant_flat_tets(BlockMesh& mesh, std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<std::uint32_t>> around(mesh.points.size());
  for (std::uint32_t t = 0; t < mesh.tets.size(); ++t)
    for (std::uint32_t c : mesh.tets[t]) around[c].push_back(t);
  std::vector<bool> on_boundary(mesh.points.size(), false);
  for (const BoundaryTriangle& b : mesh.boundary_triangles)
    for (std::uint32_t p : b.corners) on_boundary[p] = true;
  std::size_t planted = 0;
  for (int attempt = 0; attempt < 1000 && planted < count; ++attempt) {
    const std::uint32_t t = rng() % mesh.tets.size();
    const unsigned k = rng() % 4;
    const std::uint32_t v = mesh.tets[t][k];
    if (mesh.point_classes[v].kind != 3 || on_boundary[v]) continue;
    const auto f = tets::face_corners(mesh.tets[t], k);
    const Vec3 &a = mesh.points[f[0]], &b = mesh.points[f[1]], &c = mesh.points[f[2]];
    const Vec3 n = vec3::unit_or_same(vec3::cross(vec3::sub(b, a), vec3::sub(c, a)));
    const Vec3 home = mesh.points[v];
    const double height = vec3::dot(vec3::sub(home, a), n);
    mesh.points[v] = vec3::sub(home, vec3::scale(n, 0.95 * height));
    if (std::all_of(around[v].begin(), around[v].end(), [&](std::uint32_t s) { return positive(mesh, mesh.tets[s]); }))
      ++planted;
    else
      mesh.points[v] = home;
  }
}

struct LatticeCase {
  std::uint32_t n;
  double jitter;
  std::size_t flat;
  std::uint32_t seed;
};

class FinishLatticeProperty : public ::testing::TestWithParam<LatticeCase> {};

TEST_P(FinishLatticeProperty, FlipsAndMoves) {
  const LatticeCase c = GetParam();
  auto lattice = jittered_lattice(c.n, c.jitter, c.seed);
  plant_flat_tets(lattice->mesh, c.flat, c.seed + 1);
  FinishState state = finish::index_mesh(lattice->mesh, &lattice->snap, {});
  const CheckCounts counts = check_plans(state);
  EXPECT_GT(counts.bad, 0u);
  EXPECT_GT(counts.flips, 0u);
  EXPECT_GT(counts.moves, 0u);
  check_greedy_rounds(state, 3);
}

INSTANTIATE_TEST_SUITE_P(Lattices, FinishLatticeProperty,
                         ::testing::Values(LatticeCase{5, 0.3, 20, 1}, LatticeCase{6, 0.4, 40, 2},
                                           LatticeCase{6, 0.2, 60, 3}));

TEST(FinishProperty, PlansEqualOnOneAndEightThreads) {
  auto lattice = jittered_lattice(8, 0.4, 7);
  plant_flat_tets(lattice->mesh, 80, 8);
  const FinishState state = finish::index_mesh(lattice->mesh, &lattice->snap, {});
  const auto plan_all = [&](std::size_t threads) {
    std::vector<std::string> plans(state.mesh->tets.size() + state.mesh->points.size());
    quellon::pool::run_with_threads(threads, [&] {
      tbb::parallel_for(std::size_t{0}, plans.size(), [&](std::size_t i) {
        const std::size_t slots = state.mesh->tets.size();
        plans[i] = i < slots ? describe(improve::plan_flip(state, std::uint32_t(i)))
                             : describe(improve::plan_move(state, std::uint32_t(i - slots)));
        if (i >= slots)
          if (const auto y = improve::plan_smooth(state, std::uint32_t(i - slots), BAD_TET_DEG))
            plans[i] += describe_point(*y);
      });
    });
    return plans;
  };
  const auto one = plan_all(1);
  EXPECT_EQ(one, plan_all(8));
  EXPECT_GT(std::count_if(one.begin(), one.end(), [](const std::string& s) { return s != "none"; }), 0);
}

}  // namespace
}  // namespace tessark
