#pragma once
// A thread of a solver pool's own that enters the pool's arena for callers whose stack
// is too small for TBB to let them steal work there. TBB places an outside thread's
// stealing limit half a worker stack above the bottom of the thread's stack; with the
// process's large worker stacks, a caller on an ordinary stack (a main or Python thread)
// would then run only the jobs it spawned itself, and sit idle whenever those run out
// while the pool's workers still have work to share.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

namespace kestrix {

class PoolDriver {
 public:
  // Starts the thread with a stack of `stack_bytes`; `ok()` is false when it could not start.
  explicit PoolDriver(std::size_t stack_bytes);
  ~PoolDriver();
  PoolDriver(const PoolDriver&) = delete;
  PoolDriver& operator=(const PoolDriver&) = delete;

  // Whether the thread runs (in this process: a forked child has no copy of it).
  bool ok() const { return started_ && getpid() == owner_; }

  // Runs `job` on the driver thread and waits for it; an exception of the job is
  // rethrown here. Jobs of several callers run one after another.
  void run(const std::function<void()>& job);

 private:
  static void* thread_main(void* self);
  void loop();

  std::mutex submit_;  // one job at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  bool stop_ = false;
  std::exception_ptr error_;
  pthread_t thread_{};
  bool started_ = false;
  pid_t owner_;
};

namespace settings {

// Whether TBB lets the calling thread steal inside an arena: its stack holds a whole
// worker stack (TBB's own workers do).
bool caller_can_steal();

}  // namespace settings
}  // namespace kestrix
