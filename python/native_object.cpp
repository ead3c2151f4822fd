/*
 * Implements the guards around a native payload and the making of its type object. A method body
 * first has the owner thread checked, if its class is thread-bound, then takes a shared or
 * exclusive borrow on one atomic counter, where a conflict is a Python error and not a wait.
 * `make_type` turns a `ClassSpec` into a heap type, and `free_object` ends an instance by freeing
 * its memory and then its reference to that type.
 */
#include "python/native_object.hpp"

#include <fmt/format.h>

#include <vector>

namespace quellon::py {

std::uint64_t current_thread_id() {
  static std::atomic<std::uint64_t> next{1};
  // A thread draws its number once, on its first call, counting from 1. Relaxed order is enough
  // because only uniqueness matters.
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

PyResult<SharedBorrow> SharedBorrow::take(BorrowFlag& flag) {
  std::intptr_t v = flag.load(std::memory_order_relaxed);
  while (v != -1) {
    // A failed exchange reloads `v`, so the loop goes on from the current count and stops if an
    // exclusive borrow got in first. With two readers, 2 becomes 3.
    if (flag.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return SharedBorrow(&flag);
  }
  return fail(PyError::runtime_error("Already mutably borrowed"));
}

PyResult<ExclusiveBorrow> ExclusiveBorrow::take(BorrowFlag& flag) {
  std::intptr_t expected = 0;
  // The strong form, because there is a single attempt: a spurious failure would be reported as a
  // borrow that does not exist.
  if (flag.compare_exchange_strong(expected, -1, std::memory_order_acq_rel,
                                   std::memory_order_relaxed))
    return ExclusiveBorrow(&flag);
  return fail(PyError::runtime_error("Already borrowed"));
}

namespace detail {

PyResult<void> check_owner_thread(std::uint64_t owner, const char* type_path) {
  std::uint64_t current = current_thread_id();
  if (owner != current)
    return fail(PyError::runtime_error(
        fmt::format("{} is unsendable, but sent to another thread (made on thread {}, called on thread {})", type_path,
                    owner, current)));
  return {};
}

void report_foreign_release(PyObject* type, const char* type_path) {
  PyRef text = make_str(fmt::format("{} is unsendable, but is being dropped on another thread",
                                    type_path));
  PyErr_SetObject(PyExc_RuntimeError, text.get());
  PyErr_WriteUnraisable(type);
}

void free_object(PyObject* self) {
  // Read before the memory is freed, since `self` cannot be read afterwards.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_free));
  if (!free_fn) internal_error("PyBaseObject_Type should have tp_free");
  free_fn(self);
  Py_DECREF(type);  // instances of heap types hold their type
}

}  // namespace detail

PyTypeObject* make_type(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.release)});
  if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.call) slots.push_back({Py_tp_call, reinterpret_cast<void*>(spec.call)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.properties) slots.push_back({Py_tp_getset, spec.properties});
  slots.push_back({0, nullptr});

  // No class accepts subclasses (the base-type flag is never set), and none takes new
  // or changed attributes after it is made.
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  // Without this flag the type would inherit the constructor of `object`, and Python could make
  // instances whose payload was never constructed.
  if (!spec.constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{spec.name, spec.basicsize, 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type) {
    report_unraisable(nullptr);
    internal_error(fmt::format("failed to create type object for `{}`", spec.name));
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace quellon::py
