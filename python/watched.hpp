#pragma once
// Long native calls made interruptible. The work runs on a helper thread (with the
// stack of the pool's workers) while the calling thread, which keeps the interpreter
// lock, runs the pending signal handlers every 50 ms. An exception a handler raises
// (KeyboardInterrupt on Ctrl-C) requests a stop, which the work sees within a step;
// once the work has ended, the exception is returned and whatever the work made is
// dropped. A helper thread that cannot start (under an address-space limit) leaves the
// work to the calling thread, unwatched. The work must touch no Python object.
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "python/py_error.hpp"

namespace quellon::py {

// Runs `work` as above, the stop being the process's request (cancel::request) that
// the geometry's loops read; the exception of an interrupt, or nothing. An exception of
// the work is rethrown here.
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

// Watched work with a stop request of its own, handed to it as a token, that may hand
// calls back to the calling thread (a sweep's progress callback, which runs there with
// the lock held while the work waits for it).
class Watch {
 public:
  struct Shared;

  // Runs `work` on a helper thread. The calling thread waits, without the interpreter
  // lock when `release_lock`, and every 50 ms and after each call it runs for the work
  // runs the pending signal handlers (lock held): the first exception one raises is
  // kept and `stop` requested. Returns that exception, or nothing; an exception of the
  // work is rethrown here. Without a helper thread the work runs on the calling thread
  // (without the lock when `release_lock`), watched only through its calls.
  std::optional<PyError> run(const std::function<void()>& work, std::stop_source& stop, bool release_lock);

  // From the work: runs `call` on the calling thread with the lock held and waits for
  // it; an exception of `call` is rethrown to the work.
  void on_caller(const std::function<void()>& call);

  // Whether a helper thread runs the work, the calling thread watching it.
  bool watching() const { return shared_ != nullptr; }

 private:
  Shared* shared_ = nullptr;  // while a helper thread runs the work
  std::mutex one_call_;       // calls of several threads of the work, one at a time
};

}  // namespace quellon::py
