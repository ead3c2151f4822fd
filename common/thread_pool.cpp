#include "common/thread_pool.hpp"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "common/host.hpp"

namespace quellon::pool {
namespace {

std::once_flag g_once;
std::unique_ptr<tbb::global_control> g_control;
std::size_t g_threads = 1;

// Set at load time, before any worker can exist; never released (the setting must
// outlive every pool, including those torn down during exit).
[[maybe_unused]] const tbb::global_control* const g_stack_control =
    new tbb::global_control(tbb::global_control::thread_stack_size, kWorkerStackBytes);

}  // namespace

std::size_t requested_threads_from_env() {
  const char* v = std::getenv("QUELLON_NUM_THREADS");
  if (!v || !*v) return 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n <= 0) return 0;
  return static_cast<std::size_t>(std::min<long long>(n, 4096));
}

std::size_t ensure_started() {
  std::call_once(g_once, [] {
    std::size_t n = requested_threads_from_env();
    if (n == 0) n = host::cpu_count();
    g_threads = n;
    g_control = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, n);
  });
  return g_threads;
}

std::size_t num_threads() { return ensure_started(); }

void run_with_threads(std::size_t threads, const std::function<void()>& fn) {
  ensure_started();
  tbb::task_arena arena(static_cast<int>(threads < 1 ? 1 : threads));
  arena.execute(fn);
}

}  // namespace quellon::pool
