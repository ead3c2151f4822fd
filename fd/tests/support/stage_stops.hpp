#pragma once
// A set-up of stages told block by block, stopped part-way through each: the check
// shared by the sweep's and the eigenmode analysis's set-up.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "fd/simulation.hpp"
#include "fd/tests/support/meshes.hpp"
#include "fd/tests/support/problem.hpp"

namespace quellon::fd::test_problems {

// A jittered cube of er 2 and 0.5 S/m in every tetrahedron, at order 2 and 5 GHz:
// enough blocks in every stage of a set-up, a conducting part among them.
inline BuiltProblem conducting_cube_problem(ProblemSettings settings) {
  TetMesh mesh = test_meshes::kuhn_cube(8, 0.2, 5, 0.02);
  std::vector<Index> all(mesh.tets.size());
  for (std::size_t t = 0; t < all.size(); ++t) all[t] = t;
  mesh.volume_tags[1] = all;
  Model model;
  MaterialSpec lossy{};
  lossy.volume_tag = 1;
  lossy.er = 2.0;
  lossy.ur = 1.0;
  lossy.conductivity = 0.5;
  model.materials.push_back(lossy);
  return build_problem(std::move(mesh), std::move(model), std::move(settings));
}

// `run(stop, progress)` (a Result) answers a stop requested part-way through each of
// its kStages stages, from the stage's progress after its k-th block: no block starts
// after it, so only those under way on the other threads finish (none on one thread),
// no later stage starts, and it fails with `stopped`. A stage that ignored the stop
// would run its blocks to the end.
template <std::size_t kStages, typename Stage, typename Run>
void expect_stop_in_each_stage(const Run& run, const std::string& stopped) {
  const auto index = [](Stage s) { return static_cast<std::size_t>(s); };
  std::array<std::uint64_t, kStages> total{};
  testing::internal::CaptureStderr();
  auto whole = run(std::stop_token{}, [&](Stage s, std::uint64_t) { ++total[index(s)]; });
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(whole.ok());
  for (const std::uint64_t n : total) ASSERT_GE(n, 8u);

  for (const std::uint64_t threads : {1u, 2u})
    for (std::size_t stage = 0; stage < kStages; ++stage)
      for (const std::uint64_t k : {std::uint64_t{1}, total[stage] - threads}) {
        SCOPED_TRACE(fmt::format("{} threads, stop after block {} of {} in stage {}", threads, k, total[stage], stage));
        std::stop_source stop;
        std::array<std::atomic<std::uint64_t>, kStages> seen{};
        std::optional<decltype(whole)> cut;
        testing::internal::CaptureStderr();
        tbb::task_arena(static_cast<int>(threads)).execute([&] {
          cut.emplace(run(stop.get_token(), [&](Stage s, std::uint64_t done) {
            seen[index(s)].fetch_add(1);
            if (index(s) == stage && done == k) stop.request_stop();
          }));
        });
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(cut->ok());
        EXPECT_EQ(cut->error().message, stopped);
        EXPECT_LE(seen[stage].load(), k + threads - 1);
        for (std::size_t later = stage + 1; later < kStages; ++later) EXPECT_EQ(seen[later].load(), 0u) << later;
      }
}

}  // namespace quellon::fd::test_problems
