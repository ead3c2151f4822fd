/*
 * Passes jobs to one thread with a chosen stack size, and tests whether a caller's own stack is
 * big enough to steal work. run publishes a pointer to the job and sleeps until loop reports it
 * done; both wait on one condition variable, with mutex_ guarding the shared fields.
 */
#include "sparse-solver/numeric/pool_driver.hpp"

#include <tbb/global_control.h>
#include <unistd.h>

#include <utility>

namespace kestrix {

PoolDriver::PoolDriver(std::size_t stack_bytes) : owner_(getpid()) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, stack_bytes) == 0)
    started_ = pthread_create(&thread_, &attr, &PoolDriver::thread_main, this) == 0;
  pthread_attr_destroy(&attr);
}

PoolDriver::~PoolDriver() {
  // After a fork the child has no such thread, so joining it there is skipped.
  if (!ok()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  pthread_join(thread_, nullptr);
}

void* PoolDriver::thread_main(void* self) {
  static_cast<PoolDriver*>(self)->loop();
  return nullptr;
}

void PoolDriver::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Testing done_ keeps the loop from running the same job again before run has cleared job_.
    wake_.wait(lock, [&] { return stop_ || (job_ && !done_); });
    if (stop_) return;
    const std::function<void()>* job = job_;
    lock.unlock();
    std::exception_ptr error;
    try {
      (*job)();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    error_ = error;
    done_ = true;
    wake_.notify_all();
  }
}

// Call only while ok() holds: without the thread nothing would set done_. The job is not copied,
// which works because this call outlasts it.
void PoolDriver::run(const std::function<void()>& job) {
  std::lock_guard one(submit_);
  std::unique_lock lock(mutex_);
  job_ = &job;
  done_ = false;
  wake_.notify_all();
  wake_.wait(lock, [&] { return done_; });
  job_ = nullptr;
  std::exception_ptr error = std::exchange(error_, nullptr);
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

namespace settings {

bool caller_can_steal() {
  // A thread's stack does not change; reading it may parse /proc/self/maps.
  thread_local const bool can = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* low = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    return known && size >= tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  }();
  return can;
}

}  // namespace settings
}  // namespace kestrix
