/*
 * Picks thread counts and stack sizes for the solver, hands out arenas from a small per-thread
 * cache, and runs callables inside them. A tree height or row count becomes a stack size, which
 * together with a thread count selects a cached pool or starts a new one; the resulting handle
 * then goes to the run function. The cache is thread-local, so it needs no lock, while a pool's
 * driver thread starts lazily, under a once flag.
 */
#include "sparse-solver/numeric/thread_pools.hpp"

#include <tbb/global_control.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "common/host.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"

namespace kestrix {
namespace {

constexpr std::size_t kCacheSize = 4;
constexpr std::size_t kMinStack = std::size_t{16} << 20;
constexpr std::size_t kMaxStack = std::size_t{8} << 30;

struct CacheEntry {
  std::size_t threads;
  std::size_t stack_bytes;
  PoolHandle pool;
};

thread_local std::vector<CacheEntry> t_cache;

std::size_t round_up_pow2(std::size_t s) {
  // Largest power of two the type holds; std::bit_ceil is undefined when its result does not fit,
  // so larger requests stop here. Zero becomes 1, and 5 becomes 8.
  constexpr std::size_t top = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 1);
  return s > top ? top : std::bit_ceil(std::max<std::size_t>(s, 1));
}

}  // namespace

// More threads than the shared pool's limit would never run (and TBB warns about it).
SolverPool::SolverPool(std::size_t threads, std::size_t stack_bytes)
    : threads_(threads),
      stack_bytes_(stack_bytes),
      arena_(static_cast<int>(std::min<std::size_t>(
          threads, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)))) {}

PoolDriver* SolverPool::driver() {
  std::call_once(driver_once_, [&] {
    auto d = std::make_unique<PoolDriver>(tbb::global_control::active_value(tbb::global_control::thread_stack_size));
    // A driver that is not ok is dropped, yet the once flag is still set: later calls return null
    // without another attempt.
    if (d->ok()) driver_ = std::move(d);
  });
  return driver_.get();
}

namespace settings {

std::size_t hardware_threads(const ThreadCount& threads) {
  if (threads.mode == ThreadCount::Mode::Current) {
    quellon::pool::ensure_started();
    // Inside an arena (one of ours or the shared one) take its size; the shared
    // pool's limit caps every arena, and the implicit arena does not report it.
    if (tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized) {
      std::size_t arena = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
      std::size_t limit = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
      return std::max<std::size_t>(1, std::min(arena, limit));
    }
    return std::max<std::size_t>(1, quellon::pool::num_threads());
  }
  return threads.count != 0 ? threads.count : quellon::host::cpu_count();
}

PoolHandle thread_pool_for(std::size_t threads, std::size_t min_stack_bytes) {
  // The shared pool's thread limit applies to every arena: fix it before ours start.
  quellon::pool::ensure_started();
  threads = std::clamp<std::size_t>(threads, 1, std::numeric_limits<int>::max());
  const std::size_t stack = round_up_pow2(min_stack_bytes);
  for (auto it = t_cache.begin(); it != t_cache.end(); ++it) {
    // The thread count must match exactly, but a larger stack will do: after a 20 MiB request
    // stored as 32 MiB, a 16 MiB request with the same count hits that entry.
    if (it->threads == threads && it->stack_bytes >= stack) {
      // Moved out before the erase shifts the later entries; re-adding it at the back keeps the
      // least recently used entry in front.
      CacheEntry hit = std::move(*it);
      t_cache.erase(it);
      t_cache.push_back(std::move(hit));
      return t_cache.back().pool;
    }
  }
  PoolHandle pool;
  // Every worker runs on the process-wide stack (quellon::pool), which covers any request
  // up to its size; larger ones are served with it as well.
  try {
    pool = std::make_shared<SolverPool>(threads, stack);
    pool->arena().initialize();
  } catch (const std::exception&) {
    // Nothing was cached, so the next request tries again; run_in_pool accepts the null handle.
    return nullptr;
  }
  // Eviction drops only the cache's handle; a pool still held elsewhere lives on.
  if (t_cache.size() >= kCacheSize) t_cache.erase(t_cache.begin());
  t_cache.push_back({threads, stack, pool});
  return pool;
}

void run_in_pool(const PoolHandle& pool, const std::function<void()>& fn) {
  if (!pool) {
    fn();
    return;
  }
  PoolDriver* driver = caller_can_steal() ? nullptr : pool->driver();
  if (driver && driver->ok()) driver->run([&] { pool->arena().execute(fn); });
  else pool->arena().execute(fn);
}

std::size_t worker_stack_bytes(std::uint64_t units) {
  constexpr std::uint64_t per_unit = 32768;
  // Saturates instead of wrapping, so a huge count ends at the upper clamp. 100 units give
  // 3,276,800 bytes, raised to 16 MiB; 1000 give 32,768,000, kept as is.
  std::uint64_t bytes = units > std::numeric_limits<std::uint64_t>::max() / per_unit
                            ? std::numeric_limits<std::uint64_t>::max()
                            : units * per_unit;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(bytes, kMinStack, kMaxStack));
}

std::uint64_t forest_height(std::size_t node_count,
                            const std::function<std::span<const std::uint64_t>(std::size_t)>& children_of) {
  // Nodes that are nobody's child are the roots where the walks below start.
  std::vector<char> is_child(node_count, 0);
  for (std::size_t s = 0; s < node_count; ++s)
    for (std::uint64_t c : children_of(s)) {
      QUELLON_ASSERT(c < node_count, "forest_height: child index out of range");
      is_child[c] = 1;
    }
  std::vector<std::uint64_t> height(node_count, 0);
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // (node, next child to visit)
  std::uint64_t best = 0;
  for (std::size_t root = 0; root < node_count; ++root) {
    if (is_child[root]) continue;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      auto kids = children_of(node);
      if (next < kids.size()) {
        // Advance next before the push: push_back may reallocate and leave node and next dangling,
        // hence also the continue.
        std::size_t child = kids[next++];
        stack.push_back({child, 0});
        continue;
      }
      // Reached once all children are finished, so their heights are final; a chain of three nodes
      // yields 1, 2, 3 from the leaf up. This relies on the lists having no cycle.
      std::uint64_t h = 1;
      for (std::uint64_t c : kids) h = std::max(h, height[c] + 1);
      height[node] = h;
      best = std::max(best, h);
      stack.pop_back();
    }
  }
  return best;
}

std::vector<CachedPool> cached_pools() {
  std::vector<CachedPool> out;
  // Copies sizes only, so a snapshot neither keeps a pool alive nor changes the eviction order.
  for (const auto& e : t_cache) out.push_back({e.threads, e.stack_bytes});
  return out;
}

}  // namespace settings
}  // namespace kestrix
