#pragma once
// PyError: a Python exception on its way out of a native body, and the mapping of
// the system's own errors onto built-in exception types. The exception object is
// made only when the error is raised or inspected.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "python/py_ref.hpp"

namespace quellon::py {

class PyError {
 public:
  PyError() = default;
  // An exception of `type` (a built-in or the panic exception) with one text argument.
  PyError(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}

  static PyError type_error(std::string m) { return {PyExc_TypeError, std::move(m)}; }
  static PyError value_error(std::string m) { return {PyExc_ValueError, std::move(m)}; }
  static PyError runtime_error(std::string m) { return {PyExc_RuntimeError, std::move(m)}; }
  static PyError overflow_error(std::string m) { return {PyExc_OverflowError, std::move(m)}; }
  static PyError attribute_error(std::string m) { return {PyExc_AttributeError, std::move(m)}; }
  // "'{}' object is not an instance of '{}'" (for None: "'None' is not an instance of '{}'").
  static PyError not_an_instance(PyObject* obj, std::string_view expected);
  // Maps an error of the native side onto its built-in exception type.
  static PyError from(const Error& e);
  // The failure of a solver run: MemoryError for a refusal for want of memory, else
  // RuntimeError with the message.
  static PyError run_failure(const Error& e);
  // Takes the interpreter's pending exception (SystemError when none is pending).
  // A pending panic exception resumes the panic it carries.
  static PyError fetch();

  // Raises the error into the interpreter (makes it the current exception).
  void restore() &&;
  // Whether the exception is of class `type` or one derived from it.
  bool matches(PyObject* type) const { return PyErr_GivenExceptionMatches(type_, type) != 0; }
  // Attaches a note through the exception's add_note; a failure to attach is ignored.
  void add_note(const std::string& note);
  // The exception object, created on first use.
  PyObject* value();

 private:
  PyObject* type_ = nullptr;  // borrowed: built-in types and the panic type live forever
  std::string message_;
  PyRef value_;
};

template <class T>
using PyResult = Result<T, PyError>;

// A native result with its error mapped onto its built-in exception type.
template <class T>
PyResult<T> from_result(Result<T> r) {
  if (!r) return fail(PyError::from(r.error()));
  return std::move(r).value();
}
inline PyResult<void> from_result(const Status& r) {
  if (!r) return fail(PyError::from(r.error()));
  return {};
}

// The class of broken internal invariants, derived from BaseException: the
// PanicException of the package's module quellon._runtime (so that it pickles), taken
// on first use and kept for the process; made here when that module cannot be
// imported.
PyObject* panic_exception_type();

// Keeps a once-per-process object made on first use. Making it can run Python code
// (a collection) that lets another thread in to make its own: the first one stored
// is the one every caller gets, a later one is dropped.
template <class T>
T* keep_first(T*& cell, T* made) {
  if (cell) {
    Py_DECREF(reinterpret_cast<PyObject*>(made));
    return cell;
  }
  return cell = made;
}

// The `__name__` of an object's type, for messages.
std::string type_name(PyObject* obj);

// The text of str(obj) as UTF-8, or `fallback` when str() or the encoding fails (the
// failure is cleared).
std::string str_of(PyObject* obj, std::string_view fallback);

// Result of an interpreter call that must yield an object: a null pointer reports
// the pending error through the unraisable hook and is an internal error.
PyRef expect_object(PyObject* o);

// A str from UTF-8 text (invalid bytes replaced).
PyRef make_str(std::string_view text);

// Reports the current exception through the interpreter's unraisable hook.
void report_unraisable(PyObject* context);

}  // namespace quellon::py
