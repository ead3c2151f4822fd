#pragma once
// The entry frames: every Python-visible callable of the module is a small entry
// function made from one of these templates around its body. The frame runs the
// body and maps its outcome: an object is returned, a PyError is raised, and an
// escaping native exception (a broken invariant) becomes the panic exception.
#include <exception>

#include "python/gil.hpp"
#include "python/py_error.hpp"

namespace quellon::py {

// The positional values and keyword names of a vector call.
struct FastArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;  // tuple of str, or null
};

using ObjectResult = PyResult<PyRef>;

namespace detail {
// Raises the panic exception for the exception in flight; ends the process when
// that itself fails.
void raise_panic(std::exception_ptr e) noexcept;

template <class F>
PyObject* run_object_frame(F&& body) noexcept {
  FrameLock frame;
  try {
    ObjectResult r = body();
    if (r.ok()) {
      PyObject* out = std::move(r).value().release();
      if (!out) internal_error("PyObject pointer is null");
      return out;
    }
    std::move(r).error().restore();
  } catch (...) {
    raise_panic(std::current_exception());
  }
  return nullptr;
}

template <class F>
int run_status_frame(F&& body) noexcept {
  FrameLock frame;
  try {
    PyStatus r = body();
    if (r.ok()) return 0;
    std::move(r).error().restore();
  } catch (...) {
    raise_panic(std::current_exception());
  }
  return -1;
}
}  // namespace detail

// Call with arguments (METH_FASTCALL | METH_KEYWORDS); `self` is the object or the module.
template <ObjectResult (*Body)(PyObject*, FastArgs)>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return detail::run_object_frame([&] { return Body(self, FastArgs{args, nargs, kwnames}); });
}

// Call without arguments (METH_NOARGS).
template <ObjectResult (*Body)(PyObject*)>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return detail::run_object_frame([&] { return Body(self); });
}

// The __repr__ slot.
template <ObjectResult (*Body)(PyObject*)>
PyObject* repr_entry(PyObject* self) noexcept {
  return detail::run_object_frame([&] { return Body(self); });
}

// Constructor (__new__): the subtype being created, the positional tuple, the keyword dict.
template <ObjectResult (*Body)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* constructor_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept {
  return detail::run_object_frame([&] { return Body(subtype, args, kwargs); });
}

// The __call__ slot.
template <ObjectResult (*Body)(PyObject*, PyObject*, PyObject*)>
PyObject* call_slot_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return detail::run_object_frame([&] { return Body(self, args, kwargs); });
}

// Property getter.
template <ObjectResult (*Body)(PyObject*)>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return detail::run_object_frame([&] { return Body(self); });
}

// Property setter; deleting the property is refused.
template <PyStatus (*Body)(PyObject*, PyObject*)>
int setter_entry(PyObject* self, PyObject* value, void*) noexcept {
  return detail::run_status_frame([&]() -> PyStatus {
    if (!value) return fail(PyError::attribute_error("property has no deleter"));
    return Body(self, value);
  });
}

// Entry of a slot that returns a status (the module's execution slot).
template <PyStatus (*Body)(PyObject*)>
int status_entry(PyObject* self) noexcept {
  return detail::run_status_frame([&] { return Body(self); });
}

// Release (tp_dealloc): nothing can be raised here, so errors and panics go to
// the unraisable hook. A release can run while an exception is on its way out (a
// container dropped on an error path); that exception is kept aside meanwhile.
template <void (*Body)(PyObject*)>
void release_entry(PyObject* self) noexcept {
  FrameLock frame;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    Body(self);
  } catch (...) {
    detail::raise_panic(std::current_exception());
    report_unraisable(nullptr);
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace quellon::py
