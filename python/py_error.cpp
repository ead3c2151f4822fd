/*
 * Carries errors across the language boundary in both directions. A native Error becomes a PyError
 * with an exception class and a text, while fetch() takes the interpreter's pending exception into
 * a PyError that already holds its object. value() builds a missing object on first demand, and
 * add_note() and restore() both go through it, so a note lands on the very object that is raised.
 * A pending panic exception is not returned as an error: fetch() prints it and resumes the panic.
 * The interpreter calls made here need the GIL held.
 */
#include "python/py_error.hpp"

#include "common/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quellon::py {
namespace {

// The OSError subclass that names a system error number.
PyObject* os_error_type(int err) {
  switch (err) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM: return PyExc_PermissionError;
    case EEXIST: return PyExc_FileExistsError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EINTR: return PyExc_InterruptedError;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both numbers are equal, a second label would be a duplicate case and not compile.
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case EALREADY: return PyExc_BlockingIOError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EPIPE:
    case ESHUTDOWN: return PyExc_BrokenPipeError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    // MemoryError does not derive from OSError, so a handler for OSError does not catch this one.
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

}  // namespace

PyError PyError::not_an_instance(PyObject* obj, std::string_view expected) {
  if (obj == Py_None) return type_error(fmt::format("'None' is not an instance of '{}'", expected));
  return type_error(fmt::format("'{}' object is not an instance of '{}'", type_name(obj), expected));
}

PyError PyError::from(const Error& e) {
  switch (e.kind) {
    case ErrorKind::Value: return {PyExc_ValueError, e.message};
    case ErrorKind::Runtime: return {PyExc_RuntimeError, e.message};
    case ErrorKind::Key: return {PyExc_KeyError, e.message};
    case ErrorKind::Index: return {PyExc_IndexError, e.message};
    case ErrorKind::Type: return {PyExc_TypeError, e.message};
    case ErrorKind::NotImplemented: return {PyExc_NotImplementedError, e.message};
    case ErrorKind::Memory: return {PyExc_MemoryError, e.message};
    case ErrorKind::Os: {
      // An error the system reported carries no text of its own: it reads as the
      // system's description with its number.
      std::string text = e.message;
      if (text.empty())
        text = os_error_text(e.os_errno);
      // With a single text argument the exception's errno attribute stays None; only the class and
      // the text tell what happened.
      return {os_error_type(e.os_errno), std::move(text)};
    }
  }
  internal_error("unknown error kind");
}

PyError PyError::run_failure(const Error& e) {
  if (e.kind == ErrorKind::Memory) return from(e);
  return runtime_error(e.message);
}

PyError PyError::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return {PyExc_SystemError, "attempted to fetch exception but none was set"};
  // The pending value may still be null or a bare argument; normalizing makes it an instance, and
  // a failure to do so replaces the pending exception with the new one.
  PyErr_NormalizeException(&type, &value, &tb);
  // The traceback comes separately from the value; storing it there lets restore() read it back
  // later.
  if (tb && value) PyException_SetTraceback(value, tb);
  if (PyErr_GivenExceptionMatches(type, panic_exception_type())) {
    // A Python callback let a native panic through: show where it went and keep
    // unwinding it towards the outermost entry frame.
    std::string message = "native code panicked";
    if (value) {
      // The first argument is a borrowed item of the tuple, so args must stay alive until str_of
      // has copied the text. For args ("a", "b") the message is "a".
      PyRef args = PyRef::steal(PyObject_GetAttrString(value, "args"));
      PyObject* first = args && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) > 0
                            ? PyTuple_GetItem(args.get(), 0)
                            : nullptr;
      if (!args) PyErr_Clear();
      message = str_of(first ? first : value, message);
    }
    std::fputs("--- PanicException from Python code, resuming the native panic ---\n", stderr);
    // PyErr_Restore takes over all three references and PyErr_PrintEx clears the exception again,
    // so the message had to be copied before.
    PyErr_Restore(type, value, tb);
    PyErr_PrintEx(0);
    internal_error(message);
  }
  Py_XDECREF(tb);
  PyError e;
  e.type_ = type;
  e.value_ = PyRef::steal(value);
  Py_DECREF(type);  // exception classes outlive the error (held by value_ as well)
  return e;
}

PyObject* PyError::value() {
  if (!value_) {
    PyRef msg = make_str(message_);
    value_ = PyRef::steal(PyObject_CallFunctionObjArgs(type_, msg.get(), nullptr));
    if (!value_) {
      // Creating the exception itself failed: that failure is the error now.
      PyError inner = fetch();
      // Both fields move together because matches() tests type_ while restore() raises value_.
      type_ = inner.type_;
      value_ = std::move(inner.value_);
    }
  }
  return value_.get();
}

void PyError::add_note(const std::string& note) {
  PyObject* v = value();
  PyRef r = PyRef::steal(PyObject_CallMethod(v, "add_note", "s#", note.data(),
                                             static_cast<Py_ssize_t>(note.size())));
  if (!r) PyErr_Clear();
}

void PyError::restore() && {
  PyObject* v = value();
  // PyErr_Restore steals three references: type gets its own here, value_ gives its up, and
  // PyException_GetTraceback returns a new one or null.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v));
  Py_INCREF(type);
  PyErr_Restore(type, value_.release(), PyException_GetTraceback(v));
}

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (!type) {
    PyObject* made = nullptr;
    // The class lives in a module that exists, so that pickle finds it by name.
    PyRef runtime = PyRef::steal(PyImport_ImportModule("quellon._runtime"));
    if (runtime) made = PyObject_GetAttrString(runtime.get(), "PanicException");
    if (!made || !PyExceptionClass_Check(made)) {
      Py_XDECREF(made);
      PyErr_Clear();
      made = PyErr_NewExceptionWithDoc(
          "quellon._runtime.PanicException",
          "The exception raised when native code called from Python panics.\n\n"
          "Like SystemExit, it derives from BaseException, so that it normally\n"
          "propagates all the way up the stack and ends the interpreter.",
          PyExc_BaseException, nullptr);
    }
    if (!made) {
      PyErr_Print();
      std::fputs("uncaught panic at ffi boundary\n", stderr);
      std::abort();
    }
    // The stored reference is never given back, which is what lets a PyError keep this type
    // borrowed.
    keep_first(type, made);
  }
  return type;
}

std::string str_of(PyObject* obj, std::string_view fallback) {
  // A str is read as it is: str() first runs the pending signal handlers.
  PyRef s = PyUnicode_Check(obj) ? PyRef::borrow(obj) : PyRef::steal(PyObject_Str(obj));
  Py_ssize_t n = 0;
  // The UTF-8 buffer belongs to the str, so s has to outlive the copy at the end; a lone surrogate
  // has no UTF-8 form and yields the fallback.
  const char* p = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
  if (!p) {
    // A Ctrl-C met on the way is handed back to the interpreter, not lost here.
    const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
    PyErr_Clear();
    if (interrupted) PyErr_SetInterrupt();
    return std::string(fallback);
  }
  return std::string(p, static_cast<std::size_t>(n));
}

std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  return name ? str_of(name.get(), "?") : (PyErr_Clear(), std::string("?"));
}

PyRef expect_object(PyObject* o) {
  if (!o) {
    report_unraisable(nullptr);
    internal_error("PyObject pointer is null");
  }
  return PyRef::steal(o);
}

PyRef make_str(std::string_view text) {
  return expect_object(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

void report_unraisable(PyObject* context) {
  // The hook needs an exception to report, so a SystemError stands in when none is pending.
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  PyErr_WriteUnraisable(context);
}

}  // namespace quellon::py
