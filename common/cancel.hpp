#pragma once
// A request to stop the native work of the running call, made when the user interrupts
// it (the Python binding's watcher makes it on Ctrl-C) and read by long loops at their
// steps: objects, faces, pieces, regions, inserted points, passes. The request is one
// process-wide atomic flag read without ordering: a loop sees it within a step, and the
// unwinding of its Cancelled exception frees what the work held. Loops on the shared
// pool throw it from their tasks; the pool cancels the other tasks of the loop and
// rethrows it to the loop's caller.
#include <atomic>
#include <functional>

namespace quellon::cancel {

// The exception of a stopped call. Not a std::exception: handlers that turn any failure
// of a stage into an error text let it pass.
struct Cancelled {};

namespace detail {
extern std::atomic<bool> requested;
[[noreturn]] void throw_cancelled();
}  // namespace detail

// Whether a stop is requested.
inline bool requested() { return detail::requested.load(std::memory_order_relaxed); }

// Throws Cancelled when a stop is requested.
inline void check() {
  if (requested()) [[unlikely]]
    detail::throw_cancelled();
}

// After a parallel loop: a loop nested in a task whose group is being cancelled (a
// sibling task threw, Cancelled or any other exception) returns early with items
// left undone; this throws Cancelled then (as on a stop request), so that nothing
// reads the loop's partial results. The group's first exception is the one its
// caller sees.
void check_loop();

// Requests a stop of the running work, or withdraws the request (before new work).
void request();
void clear();

// Long work that its caller may watch for an interrupt meanwhile: `work` runs through
// the runner the embedding installed (the Python binding watches for Ctrl-C while it
// runs), else directly. A run that the watcher stopped ends with Cancelled, thrown here
// once the work has ended.
void run_long(const std::function<void()>& work);

// Installs the runner of run_long (null: run directly).
using LongRunner = void (*)(const std::function<void()>& work);
void set_long_runner(LongRunner runner);

}  // namespace quellon::cancel
