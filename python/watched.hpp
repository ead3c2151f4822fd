#pragma once
// Long native calls made interruptible. The work runs on a helper thread (with the
// stack of the pool's workers) while the calling thread, which keeps the interpreter
// lock, runs the pending signal handlers every 50 ms, as a sweep does between its
// frequencies. An exception a handler raises (KeyboardInterrupt on Ctrl-C) requests a
// stop (cancel::request), which the work's loops see within a step; once the work has
// ended, the exception is returned and whatever the work made is dropped. A helper
// thread that cannot start (under an address-space limit) leaves the work to the
// calling thread, unwatched. The work must touch no Python object.
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/py_error.hpp"

namespace quellon::py {

// Runs `work` as above; the exception of an interrupt, or nothing. An exception of the
// work is rethrown here.
std::optional<PyError> run_watched(const std::function<void()>& work);

// The runner of cancel::run_long that the module installs: on a thread that runs an
// entry frame (the interpreter lock held), the work is watched as above, and a stopped
// run keeps its exception for the frame (take_interrupt) and throws Cancelled; anywhere
// else the work runs directly.
void watch_long_work(const std::function<void()>& work);

// The exception of the last stopped run_long on this thread, taken once; the entry
// frame raises it in place of the Cancelled that reached it.
std::optional<PyError> take_interrupt();

// The same for work with a result: the result, or the interrupt's exception.
template <class F>
auto watched(F&& work) -> PyResult<std::invoke_result_t<F&>> {
  std::optional<std::invoke_result_t<F&>> out;
  if (auto interrupt = run_watched([&] { out.emplace(work()); })) return fail(std::move(*interrupt));
  return std::move(*out);
}

}  // namespace quellon::py
