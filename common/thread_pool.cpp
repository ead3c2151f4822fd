#include "common/thread_pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/diagnostics.hpp"
#include "common/host.hpp"
#include "common/memory_budget.hpp"
#include "common/utf8.hpp"

namespace quellon::pool {
namespace {

std::once_flag g_once;
std::size_t g_threads = 1;
// The pool's size, set once and never released: were it torn down at exit, TBB would
// go back to a worker per CPU while objects are still freed, and under an address-space
// limit a worker that could not start then would end the process.
[[gnu::used]] tbb::global_control* g_control = nullptr;

// Set at load time, before any worker can exist; never released (the setting must
// outlive every pool, including those torn down during exit). Kept in a variable the
// compiler may not drop, so the leak checker sees it reachable. Replaced once when the
// pool starts under an address-space limit set after the library loaded.
std::size_t g_stack_bytes = host::address_space_limit() != 0 ? kLimitedWorkerStackBytes : kLargeWorkerStackBytes;
[[gnu::used]] tbb::global_control* g_stack_control =
    new tbb::global_control(tbb::global_control::thread_stack_size, g_stack_bytes);

// Lowers the workers' stacks to the limited size (TBB keeps the largest of its stack
// settings, so the large one goes).
void use_limited_stacks() {
  if (g_stack_bytes == kLimitedWorkerStackBytes) return;
  auto* limited = new tbb::global_control(tbb::global_control::thread_stack_size, kLimitedWorkerStackBytes);
  delete g_stack_control;
  g_stack_control = limited;
  g_stack_bytes = kLimitedWorkerStackBytes;
}

// Brings every worker of the pool up now: tasks that wait for each other until all
// have arrived (or a second has passed, should TBB hold some back).
void start_workers(std::size_t threads) {
  if (threads < 2) return;
  std::atomic<std::size_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Isolated: a first call from inside a task must not take an outer task that waits on
  // the pool's start, which runs in a call_once this thread holds.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, threads, 1),
        [&](const tbb::blocked_range<std::size_t>&) {
          arrived.fetch_add(1);
          while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        },
        tbb::simple_partitioner());
  });
}

}  // namespace

ThreadCount thread_count(const char* value, std::size_t cpus) {
  cpus = std::max<std::size_t>(cpus, 1);
  if (!value) return {cpus, {}};
  const std::string_view raw(value);
  const std::string_view text = utf8::valid(raw) ? utf8::trim_whitespace(raw) : raw;
  if (text.empty()) return {cpus, {}};  // set but empty reads as unset
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::invalid_argument || end != text.data() + text.size() ||
      (ec == std::errc() && n == 0))
    return {cpus, fmt::format("QUELLON_NUM_THREADS=\"{}\" is not a positive integer: ignored, "
                              "using the {} usable CPUs",
                              raw, cpus)};
  const std::size_t cap = 4 * cpus;
  if (ec == std::errc::result_out_of_range || n > cap)
    return {cap, fmt::format("QUELLON_NUM_THREADS={} is more than 4 times the {} usable CPUs: "
                             "using {} threads",
                             text, cpus, cap)};
  return {static_cast<std::size_t>(n), {}};
}

ThreadCount threads_within_address_limit(std::size_t threads, std::uint64_t room) {
  const std::uint64_t fit = std::max<std::uint64_t>(1, room / 4 / kLimitedWorkerStackBytes);
  if (threads <= fit) return {threads, {}};
  return {static_cast<std::size_t>(fit),
          fmt::format("the address-space limit (ulimit -v) leaves {:.0f} MB: using {} thread{} instead of {}",
                      static_cast<double>(room) / 1e6, fit, fit == 1 ? "" : "s", threads)};
}

std::size_t ensure_started() {
  std::call_once(g_once, [] {
    const ThreadCount count = thread_count(std::getenv("QUELLON_NUM_THREADS"), host::cpu_count());
    if (!count.message.empty()) diagnostics::write(count.message + "\n");
    g_threads = count.threads;
    const std::uint64_t limit = host::address_space_limit();
    if (limit != 0) {
      use_limited_stacks();
      memory::fit_allocator_to_address_limit();
      const std::uint64_t used = host::process_memory().address_space;
      const ThreadCount fit = threads_within_address_limit(g_threads, used < limit ? limit - used : 0);
      if (!fit.message.empty()) diagnostics::write(fit.message + "\n");
      g_threads = fit.threads;
    }
    g_control = new tbb::global_control(tbb::global_control::max_allowed_parallelism, g_threads);
    if (limit != 0) start_workers(g_threads);
  });
  return g_threads;
}

std::size_t num_threads() { return ensure_started(); }

std::size_t worker_stack_bytes() {
  ensure_started();
  return g_stack_bytes;
}

std::size_t current_threads() {
  ensure_started();
  const auto arena = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const auto allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<std::size_t>(1, std::min(arena, allowed));
}

void run_with_threads(std::size_t threads, const std::function<void()>& fn) {
  ensure_started();
  tbb::task_arena arena(static_cast<int>(threads < 1 ? 1 : threads));
  arena.execute(fn);
}

}  // namespace quellon::pool
