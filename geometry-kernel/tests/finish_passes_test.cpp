// The repair passes: batch size adaptation, queue order, when a call stops, the
// postponement of plans an earlier application of their batch made stale, and whole
// runs on jittered lattices checked against exact volumes and thread counts.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>

#include <tbb/task_arena.h>

#include "common/thread_pool.hpp"
#include "geometry-kernel/tests/finish_property_check.hpp"
#include "geometry-kernel/tests/finish_support.hpp"
#include "geometry-kernel/tet/finish/passes.hpp"

namespace tessark {
namespace {

using finish_test::check_tet_index;
using finish_test::make_mesh;

// The collision rate is postponed over planned, and the result is held between 32 and 1024.
TEST(FinishPasses, BatchSizeFollowsTheCollisionRate) {
  struct Case {
    std::uint64_t size, planned, postponed, expected;
  };
  // With 30 of 100 postponed, 4 * 30 exceeds 100 and 256 halves to 128; 10 of 100 leaves it alone
  // and 6 of 100 doubles it. Exactly a quarter does not halve, so 4 planned and 1 postponed keeps
  // 40, while 3 and 1 halves 40 to 20, which is raised to 32. Doubling 600 gives 1200, cut to
  // 1024. With nothing planned there is no rate and the size stays.
  for (const Case& c : {Case{256, 100, 30, 128}, Case{256, 100, 6, 512}, Case{256, 100, 10, 256},
                        Case{256, 100, 0, 512}, Case{256, 0, 0, 256}, Case{32, 100, 90, 32},
                        Case{1024, 100, 0, 1024}, Case{600, 100, 0, 1024}, Case{40, 4, 1, 40}, Case{40, 3, 1, 32}})
    EXPECT_EQ(improve::adapt_batch_size(c.size, c.planned, c.postponed), c.expected)
        << c.size << " " << c.planned << " " << c.postponed;
}

// A plain less-than would leave -0.0 and 0.0 tied and have no place for NaN. The expected list
// puts slot 3 (-0.0) before slot 1 (0.0), the two 10.0 slots as 0 then 4, and the NaN of slot 2
// last.
TEST(FinishPasses, WorstFirstInTotalOrderTiesBySlot) {
  auto lattice = finish_test::jittered_lattice(2, 0.0, 1);
  FinishState state = finish::index_mesh(lattice->mesh, nullptr, {});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  state.tet_quality = {10.0, 0.0, nan, -0.0, 10.0, 3.0};
  std::vector<std::uint32_t> slots{0, 1, 2, 3, 4, 5};
  improve::sort_worst_first(state, slots);
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{3, 1, 5, 0, 4, 2}));
  ImprovePlan::Move move;
  // A move without tetrahedra has no worst quality, and infinity lies above every finite one.
  EXPECT_EQ(improve::move_key(move), std::numeric_limits<double>::infinity());
  move.tets = {{0, 12.0}, {1, 7.5}, {2, 30.0}};
  EXPECT_EQ(improve::move_key(move), 7.5);
}

// Equal qualities keep the places they came in, also in long lists sorted in parallel:
// the order of a stable sort, on any thread count.
TEST(FinishPasses, WorstFirstKeepsTheGivenOrderOfEqualQualities) {
  auto lattice = finish_test::jittered_lattice(2, 0.0, 1);
  FinishState state = finish::index_mesh(lattice->mesh, nullptr, {});
  std::mt19937 rng(5);
  const std::size_t n = 20000;
  // The list outgrows the mesh, so from here on the state is fit for sorting only.
  state.tet_quality.resize(n);
  for (double& q : state.tet_quality) q = std::vector<double>{0.0, -0.0, 1.5, 7.25, 20.0}[rng() % 5];
  std::vector<std::uint32_t> given(n);
  for (std::uint32_t i = 0; i < n; ++i) given[i] = i;
  // After the shuffle a slot's place no longer follows its number, so breaking ties by slot number
  // would fail here. In the ascending list of the test above both rules give the same answer.
  std::shuffle(given.begin(), given.end(), rng);
  std::vector<std::uint32_t> want = given;
  std::stable_sort(want.begin(), want.end(), [&](std::uint32_t a, std::uint32_t b) {
    const double x = state.tet_quality[a], y = state.tet_quality[b];
    return x < y || (x == y && std::signbit(x) && !std::signbit(y));
  });
  for (const std::size_t threads : {1u, 4u}) {
    std::vector<std::uint32_t> slots = given;
    quellon::pool::run_with_threads(threads, [&] { improve::sort_worst_first(state, slots); });
    EXPECT_EQ(slots, want) << threads << " threads";
  }
}

TEST(FinishPasses, CallsThatFindNothingToDo) {
  // The Kuhn cube's tetrahedra (45 degrees) are all good.
  auto lattice = finish_test::jittered_lattice(3, 0.0, 1);
  FinishState state = finish::index_mesh(lattice->mesh, &lattice->snap, {});
  state.dirty = {1, 2, 3};
  // A call that finds no bad tetrahedron still counts as a pass and empties the dirty list, but
  // starts no batch.
  improve::run_passes(state, true);
  EXPECT_EQ(state.pass_number, 1u);
  EXPECT_EQ(state.batch_number, 0u);
  EXPECT_TRUE(state.dirty.empty());
  improve::run_passes(state, false);
  EXPECT_EQ(state.pass_number, 2u);
  EXPECT_EQ(state.batch_number, 0u);
  // Exactly 25 degrees is not bad; 0 is.
  state.tet_quality[4] = 25.0;
  improve::run_passes(state, true);
  EXPECT_EQ(state.batch_number, 0u);
  // Only the stored quality changes, not the points, and that is enough to start a batch.
  // batch_number runs on across calls, so the first batch of the whole test makes it 1.
  state.tet_quality[4] = 0.0;
  improve::run_passes(state, true);
  EXPECT_EQ(state.batch_number, 1u);
}

TEST(FinishPasses, APassWithoutChangesEndsTheCall) {
  // A pinned sliver: no flip, no cap, no move.
  BlockMesh mesh = make_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.01}}, {{0, 1, 2, 3}});
  for (PointClass& c : mesh.point_classes) c = {0, 0};
  FinishState state = finish::index_mesh(mesh, nullptr, {});
  // Starting from 5 shows that the call counts on from the number it finds and makes a single
  // pass.
  state.pass_number = 5;
  improve::run_passes(state, true);
  EXPECT_EQ(state.pass_number, 6u);
  EXPECT_EQ(state.batch_number, 1u);
  EXPECT_NE(state.failure_stamp[0], 0u);
  improve::run_passes(state, false);
  EXPECT_EQ(state.pass_number, 7u);
}

TEST(FinishPasses, AStalePlanIsPostponedAndPlannedAgain) {
  // Two flat double pyramids (two-to-three flips) sharing point 0.
  BlockMesh mesh = make_mesh({{2, 0, 0}, {-1, 2, 0}, {-1, -2, 0}, {0, 0, 0.4}, {0, 0, -0.4}, {5, 2, 0},
                              {5, -2, 0}, {4, 0, 0.4}, {4, 0, -0.4}},
                             {{0, 1, 2, 3}, {0, 2, 1, 4}, {0, 5, 6, 7}, {0, 6, 5, 8}});
  FinishState state = finish::index_mesh(mesh, nullptr, {});
  // All four have to be bad, or they would not share the first batch and collide at point 0.
  for (double q : state.tet_quality) ASSERT_LT(q, BAD_TET_DEG);
  improve::run_passes(state, true);
  EXPECT_EQ(state.flip_counts[0], 2u);
  // Batch 1 flips one pyramid and postpones the other three slots (4 < 4 * 3: halved);
  // batch 2 flips the other (2 < 4 * 1: halved); batch 3 finds its slot good.
  EXPECT_EQ(state.batch_number, 3u);
  // Two halvings bring 256 to 128 and then 64; batch 3 plans nothing, and without a plan the size
  // stays.
  EXPECT_EQ(state.batch_size, 64u);
  check_tet_index(state);
  for (std::uint32_t s = 0; s < mesh.tets.size(); ++s)
    if (state.tet_alive[s]) {
      EXPECT_GE(state.tet_quality[s], BAD_TET_DEG);
    }
}

struct RunResult {
  std::vector<Vec3> points;
  std::vector<TetCorners> tets;
  std::vector<std::uint8_t> alive;
  FinishStats counts;
};

// Repairs one jittered lattice inside an arena of the given size and checks it against the mesh as
// it was before; the caller compares the returned copies between thread counts.
RunResult repair_lattice(int threads, std::uint32_t seed) {
  tbb::task_arena arena(threads);
  auto lattice = finish_test::jittered_lattice(6, 0.45, seed);
  BlockMesh& mesh = lattice->mesh;
  RunResult result;
  arena.execute([&] {
    FinishState state = finish::index_mesh(mesh, &lattice->snap, {});
    std::vector<TetCorners> start = mesh.tets;
    // Rational arithmetic adds without rounding, so the later comparison can ask for equality; a
    // tetrahedron lost or counted twice would shift the sum.
    const auto exact_total = [&] {
      mpq_class v = 0;
      for (std::uint32_t s = 0; s < mesh.tets.size(); ++s)
        if (state.tet_alive[s]) v += finish_test::exact_volume6(mesh, mesh.tets[s]);
      return v;
    };
    const auto bad = [&] {
      std::size_t n = 0;
      for (std::uint32_t s = 0; s < mesh.tets.size(); ++s) n += state.tet_alive[s] && state.tet_quality[s] < BAD_TET_DEG;
      return n;
    };
    const mpq_class volume = exact_total();
    const std::size_t bad_before = bad();
    // outer_faces gets corner indices and no coordinates: a surface point may slide within its
    // face, but a removed cap would replace two faces and show up in the comparison.
    const auto surface = finish_test::outer_faces(start);
    improve::run_passes(state, true);
    check_tet_index(state);
    EXPECT_EQ(exact_total(), volume);
    std::vector<TetCorners> alive;
    for (std::uint32_t s = 0; s < mesh.tets.size(); ++s)
      if (state.tet_alive[s]) alive.push_back(mesh.tets[s]);
    EXPECT_EQ(finish_test::outer_faces(alive), surface);
    for (std::uint32_t v = 0; v < mesh.points.size(); ++v) EXPECT_LE(finish_test::off_entity(state, v), 1e-12);
    // Guards the next check, since from 0 bad tetrahedra no drop is possible.
    EXPECT_GT(bad_before, 0u);
    EXPECT_LT(bad(), bad_before);
    EXPECT_LE(state.pass_number, improve::MAX_PASSES);
    EXPECT_GE(state.batch_size, improve::MIN_BATCH);
    EXPECT_LE(state.batch_size, improve::MAX_BATCH);
    // The state ends with this lambda, so its results are copied out here; the mesh belongs to the
    // lattice and can be read afterwards.
    result.counts.flips = state.flip_counts;
    result.counts.moves = state.move_count;
    result.alive = state.tet_alive;
  });
  result.points = mesh.points;
  result.tets = mesh.tets;
  return result;
}

TEST(FinishPasses, RepairsAJitteredLatticeTheSameOnAnyThreadCount) {
  for (std::uint32_t seed : {3u, 11u}) {
    SCOPED_TRACE(seed);
    const RunResult one = repair_lattice(1, seed);
    const RunResult eight = repair_lattice(8, seed);
    // At least one flip or move must have happened, or the equalities below would compare two
    // untouched lattices.
    EXPECT_GT(one.counts.flips[0] + one.counts.flips[1] + one.counts.flips[2] + one.counts.moves, 0u);
    EXPECT_EQ(one.points, eight.points);
    // Compared slot by slot, dead slots included: the order in which slots are freed and reused
    // must not depend on the threads either.
    EXPECT_EQ(one.tets, eight.tets);
    EXPECT_EQ(one.alive, eight.alive);
    EXPECT_EQ(one.counts.flips, eight.counts.flips);
    EXPECT_EQ(one.counts.moves, eight.counts.moves);
  }
}

}  // namespace
}  // namespace tessark
