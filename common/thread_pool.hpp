#pragma once
// The process-wide work-stealing pool: TBB's default arena. Its size comes from
// QUELLON_NUM_THREADS when set to a positive integer, else from the CPU count. It is
// configured lazily, at the first parallel loop, never at import.
#include <cstddef>
#include <functional>

namespace quellon::pool {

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
