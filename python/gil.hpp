#pragma once
// Who holds the interpreter lock. Entry frames run with it; a body may release it
// around a long computation (AllowThreads). A Python reference let go of where the
// lock is not held (a released section, a worker thread of the shared pool) is not
// released there but kept until the next entry into the module.
#include "python/python.hpp"

namespace quellon::py {

namespace detail {
// Entry frames on this thread that currently hold the lock (0 on foreign threads).
extern thread_local int lock_depth;
void defer_release(PyObject* o);
void release_deferred();
}  // namespace detail

// Whether the interpreter shuts down. It then ends any other thread that asks for the
// lock back (pthread_exit): that forced unwind cannot pass the noexcept frames and the
// waits of the module, and would free what a helper thread still uses.
bool interpreter_finalizing();

// Never returns: the thread sleeps until the process, which is exiting, ends it (as
// the interpreter itself does with such threads from 3.14). Called in place of taking
// the lock back while the interpreter shuts down, and where its forced unwind is caught
// (abi::__forced_unwind).
[[noreturn]] void park_for_exit();

// Takes the lock back, or parks this thread for good when the interpreter shuts down.
void restore_thread(PyThreadState* state) noexcept;

// Marks the extent of an entry frame, which runs with the lock held (it takes no lock
// itself); the outermost one releases deferred references.
class EntryScope {
 public:
  EntryScope() {
    if (detail::lock_depth++ == 0) detail::release_deferred();
  }
  ~EntryScope() { --detail::lock_depth; }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Releases the interpreter lock for its scope; no Python object may be touched inside.
class AllowThreads {
 public:
  AllowThreads() : saved_depth_(detail::lock_depth), state_(PyEval_SaveThread()) {
    detail::lock_depth = 0;
  }
  ~AllowThreads() {
    restore_thread(state_);
    detail::lock_depth = saved_depth_;
  }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  int saved_depth_;
  PyThreadState* state_;
};

// Drops one reference now when the lock is held here, else at the next entry.
inline void release_reference(PyObject* o) {
  if (!o) return;
  if (detail::lock_depth > 0)
    Py_DECREF(o);
  else
    detail::defer_release(o);
}

}  // namespace quellon::py
