#pragma once
// The solver's own pools. Every analysis and factorisation runs inside a TBB arena of
// its own, chosen by thread count and worker stack size. Starting a pool is costly,
// so each calling thread keeps its last four pools (least recently used evicted).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <tbb/task_arena.h>

#include "sparse-solver/numeric/pool_driver.hpp"
#include "sparse-solver/numeric/settings.hpp"

namespace kestrix {

// One solver pool: an arena of `threads` threads (at most the shared pool's limit)
// whose workers were asked for `stack_bytes` of stack. Released with its last handle.
class SolverPool {
 public:
  SolverPool(std::size_t threads, std::size_t stack_bytes);
  std::size_t threads() const { return threads_; }
  std::size_t stack_bytes() const { return stack_bytes_; }
  tbb::task_arena& arena() { return arena_; }
  // The pool's driver thread, started at the first call; null when it cannot start.
  PoolDriver* driver();

 private:
  std::size_t threads_;
  std::size_t stack_bytes_;
  tbb::task_arena arena_;
  std::once_flag driver_once_;
  std::unique_ptr<PoolDriver> driver_;
};

using PoolHandle = std::shared_ptr<SolverPool>;

namespace settings {

// Threads that a setting asks for, at least 1: Fixed/Auto k (online CPUs for 0),
// Current the size of the caller's pool (the shared pool outside any).
std::size_t hardware_threads(const ThreadCount& threads);

// A pool of `threads` threads with stacks of at least `min_stack_bytes` (rounded up to
// a power of two) from the calling thread's cache; none when no pool can be started.
PoolHandle thread_pool_for(std::size_t threads, std::size_t min_stack_bytes);

// Runs `fn` inside `pool` and waits; without a pool, on the calling thread. A caller that
// TBB would not let steal there hands `fn` to the pool's driver thread.
void run_in_pool(const PoolHandle& pool, const std::function<void()>& fn);

// Worker stack for `units` (matrix rows or tree levels): 32 KiB each, clamped to
// 16 MiB .. 8 GiB.
std::size_t worker_stack_bytes(std::uint64_t units);

// Height of the forest given by per-node children lists (a leaf counts 1; 0 for no
// nodes), walked with an explicit stack. A child index out of range is an internal error.
std::uint64_t forest_height(std::size_t node_count,
                            const std::function<std::span<const std::uint64_t>(std::size_t)>& children_of);

// The same for records with a `children` list (supernodes).
template <class Node>
std::uint64_t forest_height(std::span<const Node> nodes) {
  return forest_height(nodes.size(),
                       [&](std::size_t i) { return std::span<const std::uint64_t>(nodes[i].children); });
}

// The calling thread's cache, least recently used first: (threads, stack bytes).
struct CachedPool {
  std::size_t threads;
  std::size_t stack_bytes;
};
std::vector<CachedPool> cached_pools();

}  // namespace settings
}  // namespace kestrix
