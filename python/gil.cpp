#include "python/gil.hpp"

#include <atomic>
#include <mutex>
#include <vector>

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
