#include "python/gil.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace quellon::py {

bool interpreter_finalizing() {
  // Public from 3.13, private before; neither is part of the stable ABI.
  using Query = int (*)();
  static const Query query = [] {
    void* f = dlsym(RTLD_DEFAULT, "Py_IsFinalizing");
    if (!f) f = dlsym(RTLD_DEFAULT, "_Py_IsFinalizing");
    return reinterpret_cast<Query>(f);
  }();
  return query && query() != 0;
}

void park_for_exit() {
  for (;;) pause();
}

void restore_thread(PyThreadState* state) noexcept {
  // The check leaves a window (the shutdown may begin while this thread waits for the
  // lock): the interpreter's forced unwind is caught as well.
  if (interpreter_finalizing()) park_for_exit();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_for_exit();
  }
}

}  // namespace quellon::py

namespace quellon::py::detail {
namespace {
std::mutex pending_mutex;
std::vector<PyObject*> pending;
std::atomic<bool> has_pending{false};
}  // namespace

thread_local int lock_depth = 0;

void defer_release(PyObject* o) {
  std::lock_guard lock(pending_mutex);
  pending.push_back(o);
  has_pending.store(true, std::memory_order_release);
}

void release_deferred() {
  if (!has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pending_mutex);
    batch.swap(pending);
    has_pending.store(false, std::memory_order_relaxed);
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

}  // namespace quellon::py::detail
