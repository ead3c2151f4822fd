#include "python/watched.hpp"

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
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// One watched call at a time: its stop request is the process's one flag. The calling
// thread keeps the interpreter lock while it watches, so no other Python thread can
// start a second one; a nested call (none is made) would run unwatched.
std::atomic<bool> g_watching{false};

struct Helper {
  const std::function<void()>* work = nullptr;
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

void* helper_main(void* arg) {
  auto* h = static_cast<Helper*>(arg);
  try {
    (*h->work)();
  } catch (...) {
    h->failure = std::current_exception();
  }
  {
    std::lock_guard lock(h->mutex);
    h->done = true;
  }
  h->ended.notify_one();
  return nullptr;
}

// Starts the helper thread; false when it cannot start.
bool start(Helper& h, pthread_t& thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, pool::worker_stack_bytes()) == 0;
  const bool started = sized && pthread_create(&thread, &attr, &helper_main, &h) == 0;
  pthread_attr_destroy(&attr);
  return started;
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

  Helper h;
  h.work = &work;
  pthread_t thread;
  if (!start(h, thread)) {
    work();
    return std::nullopt;
  }
  std::optional<PyError> interrupt;
  for (;;) {
    {
      std::unique_lock lock(h.mutex);
      if (h.ended.wait_for(lock, kPollInterval, [&] { return h.done; })) break;
    }
    if (!interrupt && detail::lock_depth > 0 && PyErr_CheckSignals() != 0) {
      interrupt = PyError::fetch();
      cancel::request();
    }
  }
  // A signal that comes after the last look is left to the interpreter, which runs its
  // handler as soon as the call has returned.
  pthread_join(thread, nullptr);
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

}  // namespace quellon::py
