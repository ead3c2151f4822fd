#include "python/watched.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "python/gil.hpp"

namespace quellon::py {

// The helper thread's work and what it hands to the calling thread.
struct Watch::Shared {
  const std::function<void()>* work = nullptr;
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable changed;   // the work ended or handed a call over
  std::condition_variable answered;  // the call handed over has run
  bool done = false;
  const std::function<void()>* call = nullptr;  // handed over, not yet run
  std::exception_ptr call_failure;
};

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// One watched geometry call at a time: its stop request is the process's one flag. The
// calling thread keeps the interpreter lock while it watches, so no other Python thread
// can start a second one; a nested call (none is made) would run unwatched.
std::atomic<bool> g_watching{false};

void* helper_main(void* arg) {
  auto* h = static_cast<Watch::Shared*>(arg);
  try {
    (*h->work)();
  } catch (...) {
    h->failure = std::current_exception();
  }
  {
    std::lock_guard lock(h->mutex);
    h->done = true;
  }
  h->changed.notify_all();
  return nullptr;
}

// Starts the helper thread; false when it cannot start.
bool start(Watch::Shared& h, pthread_t& thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, pool::worker_stack_bytes()) == 0;
  const bool started = sized && pthread_create(&thread, &attr, &helper_main, &h) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

// Runs the call a thread of the work handed over, and answers it.
void answer(Watch::Shared& h, const std::function<void()>& call) {
  std::exception_ptr failure;
  try {
    call();
  } catch (abi::__forced_unwind&) {
    // The interpreter ends this thread while it shuts down; the work still waits here.
    park_for_exit();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(h.mutex);
    h.call = nullptr;
    h.call_failure = failure;
  }
  h.answered.notify_all();
}

// The calling thread's side of a started helper, until the work has ended: it waits
// (without the lock when `release_lock`), runs the calls handed over and the pending
// signal handlers. The first exception of a handler is kept and `interrupted` called.
template <class OnInterrupt>
std::optional<PyError> watch_helper(Watch::Shared& h, pthread_t thread, bool release_lock, OnInterrupt&& interrupted) {
  std::optional<PyError> interrupt;
  std::exception_ptr own_failure;  // of the watching itself; the work is stopped first
  for (;;) {
    const std::function<void()>* call = nullptr;
    bool done = false;
    {
      std::optional<AllowThreads> unlocked;
      if (release_lock) unlocked.emplace();
      std::unique_lock lock(h.mutex);
      h.changed.wait_for(lock, kPollInterval, [&] { return h.done || h.call != nullptr; });
      done = h.done;
      call = h.call;
      if (unlocked && interpreter_finalizing()) {
        // Nothing may return into Python now: the work is stopped and this thread parks.
        lock.unlock();
        interrupted();
        park_for_exit();
      }
    }
    if (call) answer(h, *call);
    if (done) break;
    if (interrupt || own_failure || detail::lock_depth == 0) continue;
    try {
      if (PyErr_CheckSignals() != 0) {
        interrupt = PyError::fetch();
        interrupted();
      }
    } catch (abi::__forced_unwind&) {
      interrupted();
      park_for_exit();
    } catch (...) {
      own_failure = std::current_exception();
      interrupted();
    }
  }
  // A signal that comes after the last look is left to the interpreter, which runs its
  // handler as soon as the call has returned.
  pthread_join(thread, nullptr);
  if (own_failure) std::rethrow_exception(own_failure);
  return interrupt;
}

}  // namespace

std::optional<PyError> run_watched(const std::function<void()>& work) {
  bool expected = false;
  if (!g_watching.compare_exchange_strong(expected, true)) {
    work();
    return std::nullopt;
  }
  struct Release {
    ~Release() {
      cancel::clear();
      g_watching.store(false);
    }
  } release;
  cancel::clear();

  Watch::Shared h;
  h.work = &work;
  pthread_t thread;
  if (!start(h, thread)) {
    work();
    return std::nullopt;
  }
  std::optional<PyError> interrupt = watch_helper(h, thread, false, [] { cancel::request(); });
  if (interrupt) return interrupt;
  if (h.failure) {
    try {
      std::rethrow_exception(h.failure);
    } catch (const cancel::Cancelled&) {
      internal_error("native work stopped without a stop request");
    }
  }
  return std::nullopt;
}

namespace {
thread_local std::optional<PyError> t_interrupt;
}  // namespace

void watch_long_work(const std::function<void()>& work) {
  if (detail::lock_depth == 0) {
    work();
    return;
  }
  if (auto interrupt = run_watched(work)) {
    t_interrupt = std::move(interrupt);
    throw cancel::Cancelled{};
  }
}

std::optional<PyError> take_interrupt() { return std::exchange(t_interrupt, std::nullopt); }

std::optional<PyError> Watch::run(const std::function<void()>& work, std::stop_source& stop, bool release_lock) {
  Shared h;
  h.work = &work;
  // Set before the helper starts: its first call may come at once.
  shared_ = &h;
  struct Detach {
    Watch& w;
    ~Detach() { w.shared_ = nullptr; }
  } detach{*this};
  pthread_t thread;
  if (!start(h, thread)) {
    shared_ = nullptr;
    std::optional<AllowThreads> unlocked;
    if (release_lock) unlocked.emplace();
    work();
    return std::nullopt;
  }
  std::optional<PyError> interrupt = watch_helper(h, thread, release_lock, [&] { stop.request_stop(); });
  if (h.failure) std::rethrow_exception(h.failure);
  return interrupt;
}

void Watch::on_caller(const std::function<void()>& call) {
  if (!shared_) {
    // The work runs on the calling thread, which may have let the lock go.
    if (detail::lock_depth > 0) return call();
    if (interpreter_finalizing()) park_for_exit();
    struct Held {
      PyGILState_STATE state = [] {
        try {
          return PyGILState_Ensure();
        } catch (abi::__forced_unwind&) {
          park_for_exit();
        }
      }();
      ~Held() { PyGILState_Release(state); }
    } held;
    EntryScope entry;
    return call();
  }
  std::lock_guard one(one_call_);
  Shared& h = *shared_;
  std::unique_lock lock(h.mutex);
  h.call = &call;
  h.changed.notify_all();
  h.answered.wait(lock, [&] { return h.call == nullptr; });
  if (std::exception_ptr failure = std::exchange(h.call_failure, nullptr)) {
    lock.unlock();
    std::rethrow_exception(failure);
  }
}

}  // namespace quellon::py
