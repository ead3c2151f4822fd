/*
 * Walks the forest from leaves to roots with one atomic counter per supernode. run_bottom_up
 * counts the children before any task starts, then spawns the leaves; release_parent runs a node,
 * lowers its parent's counter and spawns the parent at zero.
 */
#include "sparse-solver/symbolic/forest.hpp"

#include <vector>

#include "common/internal_error.hpp"

namespace kestrix::forest {

void release_parent(tbb::task_group& scope, std::uint64_t node, NodeTask& task,
                    ReleaseState& state) {
  QUELLON_ASSERT(node < state.parent.size(), "forest release: node index out of range");
  if (!task.run(node)) return;
  const std::uint64_t q = state.parent[node];
  if (q == NONE) {
    state.roots_finished.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  QUELLON_ASSERT(q < state.pending.size(), "forest release: parent beyond the counters");
  // With two children the calls return 2, then 1, so exactly one of them spawns the parent;
  // acquire-release ordering lets it see what the siblings wrote.
  if (state.pending[q].fetch_sub(1, std::memory_order_acq_rel) == 1)
    scope.run([&scope, q, &task, &state] { release_parent(scope, q, task, state); });
}

WalkOutcome run_bottom_up(const LeftLookingSchedule& schedule, NodeTask& task) {
  const std::uint64_t ns = schedule.parent.size();
  std::vector<std::atomic<std::uint64_t>> pending(ns);
  WalkOutcome outcome;
  for (std::uint64_t s = 0; s < ns; ++s) {
    const std::uint64_t p = schedule.parent[s];
    if (p == NONE) {
      ++outcome.roots;
    } else {
      QUELLON_ASSERT(p < ns, "forest walk: parent index out of range");
      pending[p].fetch_add(1, std::memory_order_relaxed);
    }
  }
  ReleaseState state{schedule.parent, pending};
  tbb::task_group scope;
  for (const std::uint64_t leaf : schedule.leaves)
    scope.run([&scope, leaf, &task, &state] { release_parent(scope, leaf, task, state); });
  // Tasks hold references to state, pending and scope, so they must all end before this frame
  // does.
  scope.wait();
  outcome.roots_finished = state.roots_finished.load(std::memory_order_acquire);
  return outcome;
}

}  // namespace kestrix::forest
