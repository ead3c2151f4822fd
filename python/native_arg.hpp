#pragma once
// Arguments that are objects of the module's own classes, and arguments that may
// be one of several alternatives (the choice rule).
#include <initializer_list>
#include <string>
#include <vector>

#include "python/native_object.hpp"

namespace quellon::pyargs {

using py::PyResult;

// An instance of the class of payload P (or a subclass): its thread is checked for a
// thread-bound class, then a shared borrow is held for as long as the result lives.
template <class P>
PyResult<py::Shared<P>> extract_native(PyObject* v) {
  PyTypeObject* type = py::type_object<P>();
  if (!PyObject_TypeCheck(v, type)) {
    py::PyRef name = py::expect_object(PyType_GetName(type));
    return fail(py::PyError::not_an_instance(v, py::str_of(name.get(), "?")));
  }
  return py::borrow_shared<P>(v);
}

namespace detail {
// TypeError "item {field}" caused by `inner`: the failing item of a tuple alternative.
py::PyError field_error(std::size_t field, py::PyError inner);
// TypeError "expected {a}, {b} or {c}, got {type}" with one line per alternative:
// "- as {what}: {its error}".
py::PyError choice_error(PyObject* v, const std::vector<const char*>& whats, std::vector<py::PyError>& errors);
}  // namespace detail

template <class V>
struct Alternative {
  const char* what;  // the form in the user's words: "an int (1 or 2)", "a group name (str)"
  PyResult<V> (*convert)(PyObject*);
};

// Tries the alternatives in order on the same value; the first that converts wins.
template <class V>
PyResult<V> extract_choice(PyObject* v, std::initializer_list<Alternative<V>> alternatives) {
  std::vector<const char*> whats;
  std::vector<py::PyError> errors;
  for (const Alternative<V>& alt : alternatives) {
    PyResult<V> r = alt.convert(v);
    if (r) return r;
    whats.push_back(alt.what);
    errors.push_back(std::move(r).error());
  }
  return fail(detail::choice_error(v, whats, errors));
}

}  // namespace quellon::pyargs
