/*
 * Runs the node tasks over the supernode forest, finalises panels once nobody reads them any more,
 * and lends row maps to the running thread. node_counters gives the initial reader counts, which
 * traverse uses up. With one thread the supernodes run in index order; otherwise the leaves start
 * as jobs and the pending child counts go along to order the parents. Both ways share one Visit,
 * which holds the stop flag and the first error.
 */
#include "sparse-solver/numeric/ldlt/traversal.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <mutex>
#include <optional>

#include "common/internal_error.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/symbolic/forest.hpp"

namespace kestrix {

namespace schedule {

// If supernode 2 has sources 0 and 1, and supernode 3 has source 1, the readers become 1, 2, 0, 0.
// Widths 3, 0, 2 give first columns 0, 3, 3: an empty supernode shares its start with the next.
NodeCounters node_counters(const FactorStructure& st) {
  const Index ns = st.supernode_count();
  NodeCounters c;
  c.readers.assign(ns, 0);
  c.col_start.assign(ns, 0);
  for (Index s = 0; s < ns; ++s)
    for (const std::uint32_t d : st.sources(s)) {
      QUELLON_ASSERT(d < ns, "node counters: source outside the supernode list");
      ++c.readers[d];
    }
  for (Index s = 1; s < ns; ++s) c.col_start[s] = c.col_start[s - 1] + st.supernodes[s - 1].ncols;
  return c;
}

}  // namespace schedule

namespace forest {
namespace {

// A release can run a whole finalisation, so source lists of this length or more are released in
// parallel.
constexpr std::size_t kParallelReaderList = 64;

// Keeps references to the callbacks and counters, not copies, so it must not outlive the traverse
// call that made it.
class Visit final : public NodeTask {
 public:
  Visit(const FactorStructure& st, std::span<std::atomic<std::uint64_t>> readers, const NodeTaskFn& task,
        const FinaliseFn& finalise, const ChildDoneFn& child_done)
      : st_(st), readers_(readers), task_(task), finalise_(finalise), child_done_(child_done) {}

  // The pool orders a parent's job after its children's; these acquire loads make the
  // same order visible to race checkers that do not see into the pool.
  void watch(std::span<std::atomic<std::uint64_t>> pending) {
    // Has to be set before the first job starts, as run reads the span without a lock. The
    // one-thread path never calls this, and the empty span makes run skip the loads.
    pending_ = pending;
    armed_.store(true, std::memory_order_release);
  }

  bool run(std::uint64_t s) override {
    if (!pending_.empty()) {
      (void)armed_.load(std::memory_order_acquire);
      (void)pending_[s].load(std::memory_order_acquire);
    }
    // Tasks already running are not interrupted; this only keeps new ones from starting.
    if (stop_.load(std::memory_order_acquire)) return false;
    auto r = task_(s);
    if (!r.ok()) {
      // The flag goes up before the lock is taken, so other threads see it without waiting. If
      // several tasks fail, the first to get the lock has its error kept.
      stop_.store(true, std::memory_order_release);
      std::lock_guard lock(mutex_);
      if (!first_error_) first_error_ = std::move(r).error();
      return false;
    }
    const std::span<const std::uint32_t> src = st_.sources(s);
    const auto release = [&](std::uint32_t d) {
      QUELLON_ASSERT(d < readers_.size(), "traversal: source outside the reader counters");
      // fetch_sub returns the old count, so of two readers one sees 2 and the other 1, and only
      // the latter finalises d. The acquire-release order lets it see the work of the earlier
      // readers.
      if (readers_[d].fetch_sub(1, std::memory_order_acq_rel) == 1) finalise_(d);
    };
    if (src.size() >= kParallelReaderList) tbb::parallel_for(std::size_t{0}, src.size(), [&](std::size_t i) { release(src[i]); });
    else for (const std::uint32_t d : src) release(d);
    // A supernode that no source list names is never counted down, so its own task finalises it.
    // This relies on readers running after s: a count that had already fallen to zero would
    // finalise s twice.
    if (readers_[s].load(std::memory_order_acquire) == 0) finalise_(s);
    if (child_done_ && !stop_.load(std::memory_order_acquire)) child_done_(s);
    return true;
  }

  quellon::Result<void, SolverError> outcome() {
    std::lock_guard lock(mutex_);
    if (first_error_) return quellon::fail(*first_error_);
    return {};
  }

 private:
  const FactorStructure& st_;
  std::span<std::atomic<std::uint64_t>> readers_;
  const NodeTaskFn& task_;
  const FinaliseFn& finalise_;
  const ChildDoneFn& child_done_;
  std::span<std::atomic<std::uint64_t>> pending_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<SolverError> first_error_;
};

}  // namespace

quellon::Result<void, SolverError> traverse(const FactorStructure& st, std::span<std::atomic<std::uint64_t>> readers,
                                            const NodeTaskFn& task, const FinaliseFn& finalise,
                                            const ChildDoneFn& child_done) {
  const Index ns = st.supernode_count();
  QUELLON_ASSERT(readers.size() == ns, "traversal: one reader counter per supernode");
  Visit visit(st, readers, task, finalise, child_done);
  if (ns == 0) return {};
  if (settings::hardware_threads(ThreadCount::current()) == 1) {
    // Index order puts children first only if every child has a lower index than its parent.
    for (Index s = 0; s < ns; ++s)
      if (!visit.run(s)) break;
    return visit.outcome();
  }
  const LeftLookingSchedule& sched = *st.schedule;
  std::vector<std::atomic<std::uint64_t>> pending(ns);
  for (Index s = 0; s < ns; ++s) pending[s].store(st.supernodes[s].children.size(), std::memory_order_relaxed);
  visit.watch(pending);
  ReleaseState state{sched.parent, pending};
  tbb::task_group scope;
  for (const std::uint64_t leaf : sched.leaves)
    scope.run([&scope, leaf, &visit, &state] { release_parent(scope, leaf, visit, state); });
  // The jobs refer to visit, state and pending on this stack frame, so it may not be left before
  // they have all ended.
  scope.wait();
  return visit.outcome();
}

}  // namespace forest

namespace node {
namespace {

// Maps of the calling thread; a slot is taken while a node task holds it.
struct MapSlots {
  std::vector<std::vector<std::int32_t>> maps;
  std::vector<bool> taken;
};

MapSlots& slots() {
  thread_local MapSlots s;
  return s;
}

}  // namespace

// Takes the first free slot of this thread or adds one, then writes the positions: rows 4 and 7
// give map[4] = 0 and map[7] = 1. The caller's rows must outlive the guard, because the destructor
// reads them again.
PositionMap::PositionMap(Index n, std::span<const std::uint32_t> rows) : rows_(rows) {
  MapSlots& s = slots();
  slot_ = 0;
  while (slot_ < s.taken.size() && s.taken[slot_]) ++slot_;
  if (slot_ == s.taken.size()) {
    // This may relocate the outer vector while an outer guard holds a map; moving the inner
    // vectors keeps their buffers, so that guard's span stays valid.
    s.maps.emplace_back();
    s.taken.push_back(false);
  }
  s.taken[slot_] = true;
  std::vector<std::int32_t>& vec = s.maps[slot_];
  // Only a free slot is resized, so no live span is cut off.
  if (vec.size() < n) vec.resize(n, -1);
  map_ = vec;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QUELLON_ASSERT(rows[i] < n && map_[rows[i]] == -1, "position map: row outside the matrix or repeated");
    map_[rows[i]] = static_cast<std::int32_t>(i);
  }
}

// Resets just the entries that were set, which costs the number of rows instead of n. It must run
// on the constructing thread, since the slots are thread-local.
PositionMap::~PositionMap() {
  for (const std::uint32_t r : rows_) map_[r] = -1;
  slots().taken[slot_] = false;
}

}  // namespace node
}  // namespace kestrix
