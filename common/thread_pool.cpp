#include "common/thread_pool.hpp"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/host.hpp"
#include "common/utf8.hpp"

namespace quellon::pool {
namespace {

std::once_flag g_once;
std::unique_ptr<tbb::global_control> g_control;
std::size_t g_threads = 1;

// Set at load time, before any worker can exist; never released (the setting must
// outlive every pool, including those torn down during exit). Kept in a variable the
// compiler may not drop, so the leak checker sees it reachable.
[[gnu::used]] const tbb::global_control* const g_stack_control =
    new tbb::global_control(tbb::global_control::thread_stack_size, kWorkerStackBytes);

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

std::size_t ensure_started() {
  std::call_once(g_once, [] {
    const ThreadCount count = thread_count(std::getenv("QUELLON_NUM_THREADS"), host::cpu_count());
    if (!count.message.empty()) fmt::print(stderr, "{}\n", count.message);
    g_threads = count.threads;
    g_control = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, g_threads);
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
