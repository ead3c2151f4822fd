#pragma once
// Inside the Geometry bindings: the method tables of the binding files, which the
// class spec joins into one, and the small helpers those files share.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "python/frame.hpp"
#include "python/py_error.hpp"
#include "python/pyconv.hpp"

namespace quellon::py::geometry_methods {

// The modelling methods: primitives, profiles, copies and transforms, booleans,
// voids, edge cuts and imports.
std::span<const PyMethodDef> modelling();
// Names and sizes on keys, and the keys without physics.
std::span<const PyMethodDef> keys();

// Bound arguments of one call: one slot per parameter, null when not given.
template <std::size_t N>
using Bound = PyObject* [N];

inline PyRef none() { return PyRef::borrow(Py_None); }
inline PyRef opt_f64(const std::optional<double>& x) { return x ? pyconv::to_py(*x) : none(); }

// A tuple taking over the given references.
PyRef tuple_of(std::initializer_list<PyRef*> items);

// A failed result of the geometry model as its Python exception, its message after
// `prefix` ("extrude: ").
template <class T>
PyResult<T> prefixed(Result<T> r, std::string_view prefix) {
  if (!r) return fail(PyError::from(std::move(r).error().with_context(prefix)));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace quellon::py::geometry_methods
