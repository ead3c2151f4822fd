#pragma once
// The process-wide work-stealing pool: TBB's default arena. Its size comes from
// QUELLON_NUM_THREADS when set to a positive integer, else from the CPU count. It is
// configured lazily, at the first parallel loop, never at import.
#include <cstddef>
#include <functional>

namespace quellon::pool {

// The stack of every worker thread of the process, fixed when the library loads: TBB
// sizes a worker's stack only when it creates the thread, so a larger request made
// later (the sparse solver asks for up to this much) would not reach workers that an
// earlier loop started. Untouched stack pages cost address space only.
inline constexpr std::size_t kWorkerStackBytes = std::size_t{256} << 20;

// Configures the shared pool once (idempotent, thread-safe) and returns its size.
std::size_t ensure_started();

// Number of threads of the shared pool (starts it if needed).
std::size_t num_threads();

// Threads requested by QUELLON_NUM_THREADS: 0 when unset or not a positive integer.
std::size_t requested_threads_from_env();

// Runs `fn` inside an arena of exactly `threads` threads; parallel loops started by
// `fn` use that arena. Used where a result must not depend on the thread count.
void run_with_threads(std::size_t threads, const std::function<void()>& fn);

}  // namespace quellon::pool
