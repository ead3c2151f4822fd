#pragma once
// The entry frames: every Python-visible callable of the module is a small entry
// function made from one of these templates around its body. The frame runs the
// body and maps its outcome: an object is returned, a PyError is raised, an
// exhausted allocation becomes MemoryError, and any other escaping native exception
// (a broken invariant) becomes the panic exception.
//
// The method-table helpers at the end make the table entries of a class or module
// from its bodies, so that a class is its bodies plus its tables:
//   PyMethodDef methods[] = {method<add_box>("add_box", doc), method<bbox>("bbox"), kEndMethods};
//   PyGetSetDef properties[] = {property<get_maxh, set_maxh>("mesh_maxh"), kEndProperties};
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
// Raises the Python exception for the native exception in flight: MemoryError for an
// exhausted allocation, else the panic exception (with its report on standard error).
// Ends the process when that itself fails.
void raise_native_exception(std::exception_ptr e) noexcept;

template <class F>
PyObject* run_object_frame(F&& body) noexcept {
  EntryScope entry;
  try {
    ObjectResult r = body();
    if (r.ok()) {
      PyObject* out = std::move(r).value().release();
      if (!out) internal_error("PyObject pointer is null");
      return out;
    }
    std::move(r).error().restore();
  } catch (...) {
    raise_native_exception(std::current_exception());
  }
  return nullptr;
}

template <class F>
int run_status_frame(F&& body) noexcept {
  EntryScope entry;
  try {
    PyResult<void> r = body();
    if (r.ok()) return 0;
    std::move(r).error().restore();
  } catch (...) {
    raise_native_exception(std::current_exception());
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
template <PyResult<void> (*Body)(PyObject*, PyObject*)>
int setter_entry(PyObject* self, PyObject* value, void*) noexcept {
  return detail::run_status_frame([&]() -> PyResult<void> {
    if (!value) return fail(PyError::attribute_error("property has no deleter"));
    return Body(self, value);
  });
}

// Entry of a slot that returns a status (the module's execution slot).
template <PyResult<void> (*Body)(PyObject*)>
int status_entry(PyObject* self) noexcept {
  return detail::run_status_frame([&] { return Body(self); });
}

// Release (tp_dealloc): nothing can be raised here, so errors and panics go to
// the unraisable hook. A release can run while an exception is on its way out (a
// container dropped on an error path); that exception is kept aside meanwhile.
template <void (*Body)(PyObject*)>
void release_entry(PyObject* self) noexcept {
  EntryScope entry;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    Body(self);
  } catch (...) {
    detail::raise_native_exception(std::current_exception());
    report_unraisable(nullptr);
  }
  PyErr_Restore(type, value, traceback);
}

// --- method and property tables ----------------------------------------------

// A method with arguments (also a module function: `self` is then the module).
template <ObjectResult (*Body)(PyObject*, FastArgs)>
PyMethodDef method(const char* name, const char* doc = nullptr) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Body>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
// A method without arguments.
template <ObjectResult (*Body)(PyObject*)>
PyMethodDef method(const char* name, const char* doc = nullptr) {
  return {name, reinterpret_cast<PyCFunction>(&noargs_entry<Body>), METH_NOARGS, doc};
}
// The same method without an object (a static method of its class).
inline PyMethodDef static_method(PyMethodDef def) {
  def.ml_flags |= METH_STATIC;
  return def;
}
inline constexpr PyMethodDef kEndMethods{nullptr, nullptr, 0, nullptr};

// A read-only property, and one with a setter.
template <ObjectResult (*Get)(PyObject*)>
PyGetSetDef property(const char* name, const char* doc = nullptr) {
  return {name, &getter_entry<Get>, nullptr, doc, nullptr};
}
template <ObjectResult (*Get)(PyObject*), PyResult<void> (*Set)(PyObject*, PyObject*)>
PyGetSetDef property(const char* name, const char* doc = nullptr) {
  return {name, &getter_entry<Get>, &setter_entry<Set>, doc, nullptr};
}
inline constexpr PyGetSetDef kEndProperties{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace quellon::py
