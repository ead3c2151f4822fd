#pragma once
// The process-wide work-stealing pool: TBB's default arena. Its size comes from
// QUELLON_NUM_THREADS when that is a positive integer (capped at 4 times the usable
// CPUs), else from the usable CPUs (host::cpu_count). It is configured lazily, at the
// first parallel loop, never at import; a value it ignores or caps is reported then,
// in one line on standard error. Under an address-space limit the pool is cut to what
// the limit leaves room for and every worker starts at once: a worker that could not
// start later, with the room taken, would end the process.
#include <cstddef>
#include <functional>
#include <string>

namespace quellon::pool {

// The stack of every worker thread of the process, fixed when the library loads: TBB
// sizes a worker's stack only when it creates the thread, so a larger request made
// later (the sparse solver asks for up to this much) would not reach workers that an
// earlier loop started. Untouched stack pages cost address space only, so the stacks
// are large unless an address-space limit (ulimit -v) is set when the library loads or
// the pool starts; then they are small (no code recurses deeply: walks keep explicit
// stacks, and TBB stops stealing on a half-used stack).
inline constexpr std::size_t kLargeWorkerStackBytes = std::size_t{256} << 20;
inline constexpr std::size_t kLimitedWorkerStackBytes = std::size_t{16} << 20;

// The stack size of the pool's workers now (the large or the limited one): for a thread
// of our own that runs work the pool's workers could run.
std::size_t worker_stack_bytes();

// Configures the shared pool once (idempotent, thread-safe) and returns its size.
std::size_t ensure_started();

// Number of threads of the shared pool (starts it if needed).
std::size_t num_threads();

// The pool size for a QUELLON_NUM_THREADS value (null when unset) on `cpus` usable
// CPUs, and the line to report about the value (empty when there is nothing to say).
struct ThreadCount {
  std::size_t threads = 1;
  std::string message;
};
ThreadCount thread_count(const char* value, std::size_t cpus);

// Under an address-space limit: the thread count whose worker stacks (the limited size)
// take at most a quarter of the `room` the limit leaves (at least 1), and the line
// reporting a cut.
ThreadCount threads_within_address_limit(std::size_t threads, std::uint64_t room);

// Threads that parallel loops started on this thread can use: the enclosing arena's
// size (run_with_threads) capped by the pool's (QUELLON_NUM_THREADS). TBB's arena alone
// reports the CPUs, whatever the pool was limited to.
std::size_t current_threads();

// Runs `fn` inside an arena of exactly `threads` threads; parallel loops started by
// `fn` use that arena. Used where a result must not depend on the thread count.
void run_with_threads(std::size_t threads, const std::function<void()>& fn);

}  // namespace quellon::pool
