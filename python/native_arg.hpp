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
// TypeError "failed to extract field {choice}::{alternative}.{field}" caused by `inner`.
py::PyError field_error(const char* choice, const char* alternative, std::size_t field,
                        py::PyError inner);
// TypeError "failed to extract enum ..." listing each alternative's failure.
py::PyError choice_error(const char* choice, const std::vector<const char*>& names,
                         std::vector<py::PyError>& errors);
}  // namespace detail

template <class V>
struct Alternative {
  const char* name;
  PyResult<V> (*convert)(PyObject*);
  // An alternative of one field reports its failure as that field's ("...{name}.0");
  // one of several fields reports its own (which field failed, or a wrong length).
  bool single_field = true;
};

// Tries the alternatives in order on the same value; the first that converts wins.
template <class V>
PyResult<V> extract_choice(PyObject* v, const char* choice,
                           std::initializer_list<Alternative<V>> alternatives) {
  std::vector<const char*> names;
  std::vector<py::PyError> errors;
  for (const Alternative<V>& alt : alternatives) {
    PyResult<V> r = alt.convert(v);
    if (r) return r;
    names.push_back(alt.name);
    errors.push_back(alt.single_field ? detail::field_error(choice, alt.name, 0, std::move(r).error())
                                      : std::move(r).error());
  }
  return fail(detail::choice_error(choice, names, errors));
}

}  // namespace quellon::pyargs
