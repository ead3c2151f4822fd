/*
 * Keeps the stop flag and the installed runner as process-wide atomics; loops poll the flag and
 * leave by exception, while long work goes through the runner if one is set.
 */
#include "common/cancel.hpp"

#include <tbb/task_group.h>

namespace quellon::cancel {

namespace detail {
std::atomic<bool> requested{false};
void throw_cancelled() { throw Cancelled{}; }
}  // namespace detail

namespace {
std::atomic<LongRunner> g_runner{nullptr};
}  // namespace

void check_loop() {
  // The second test catches a sibling's exception, when the flag may be unset.
  if (requested() || tbb::is_current_task_group_canceling()) detail::throw_cancelled();
}

void request() { detail::requested.store(true, std::memory_order_relaxed); }
void clear() { detail::requested.store(false, std::memory_order_relaxed); }

void run_long(const std::function<void()>& work) {
  if (const LongRunner runner = g_runner.load()) {
    runner(work);
    return;
  }
  work();
}

void set_long_runner(LongRunner runner) { g_runner.store(runner); }

}  // namespace quellon::cancel
