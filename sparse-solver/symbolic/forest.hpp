#pragma once
// Parallel bottom-up walk of the supernode forest: a supernode's task runs once all
// its children's tasks have finished; sibling subtrees run concurrently.
#include <atomic>
#include <cstdint>
#include <span>

#include <tbb/task_group.h>

#include "sparse-solver/symbolic/schedule.hpp"

namespace kestrix::forest {

// The work done at one supernode. Returning false stops the walk on this path: the
// supernode's ancestors never run.
class NodeTask {
 public:
  virtual ~NodeTask() = default;
  virtual bool run(std::uint64_t node) = 0;
};

// Shared by every task of one walk. pending[s] starts at the number of children of s.
struct ReleaseState {
  std::span<const std::uint64_t> parent;  // NONE for a root
  std::span<std::atomic<std::uint64_t>> pending;
  std::atomic<std::uint64_t> roots_finished{0};
};

// Runs the task on `node`; when it continues and node was its parent's last child to
// finish, spawns the parent into `scope`.
void release_parent(tbb::task_group& scope, std::uint64_t node, NodeTask& task,
                    ReleaseState& state);

// How far a walk got. A walk is complete only when every root's task finished: an
// incomplete walk means some supernode was never processed.
struct [[nodiscard]] WalkOutcome {
  std::uint64_t roots = 0;
  std::uint64_t roots_finished = 0;

  bool complete() const { return roots_finished == roots; }
};

// Sets up the counters, starts one task per leaf on the current arena and waits.
WalkOutcome run_bottom_up(const LeftLookingSchedule& schedule, NodeTask& task);

}  // namespace kestrix::forest
