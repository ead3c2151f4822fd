#pragma once
// Plain record fields as Python properties and constructor arguments: the conversion of
// a field's value both ways, the argument read as a field (noted with its name), and
// the getter and setter pair of one data member. Used by the classes of "quellon.rfic".
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "python/args.hpp"
#include "python/native_object.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"

namespace quellon::py::fields {

inline PyRef none() { return PyRef::borrow(Py_None); }

inline PyRef field_to_py(const std::string& v) { return pyconv::to_py(v); }
inline PyRef field_to_py(double v) { return pyconv::to_py(v); }
inline PyRef field_to_py(std::int32_t v) { return pyconv::to_py(v); }
template <class T>
PyRef field_to_py(const std::optional<T>& v) {
  return v ? field_to_py(*v) : none();
}

// A field's value from Python: a str, a float (anything float() takes), a signed
// 32-bit int (OverflowError beyond), or None or one of those.
template <class T>
struct FieldFrom;
template <>
struct FieldFrom<std::string> {
  static PyResult<std::string> convert(PyObject* v) { return pyargs::to_string(v); }
};
template <>
struct FieldFrom<double> {
  static PyResult<double> convert(PyObject* v) { return pyargs::to_f64(v); }
};
template <>
struct FieldFrom<std::int32_t> {
  static PyResult<std::int32_t> convert(PyObject* v) { return pyargs::to_int<std::int32_t>(v); }
};
template <class T>
struct FieldFrom<std::optional<T>> {
  static PyResult<std::optional<T>> convert(PyObject* v) {
    if (v == Py_None) return std::optional<T>{};
    QUELLON_TRY(x, FieldFrom<T>::convert(v));
    return std::optional<T>{std::move(x)};
  }
};

template <class T>
PyResult<T> field_from_py(PyObject* v) {
  return FieldFrom<T>::convert(v);
}

// An argument converted as its field, noted with its name; `fallback` when absent.
template <class T>
PyResult<T> arg(PyObject* v, const char* name, T fallback = T{}) {
  if (!v) return fallback;
  return noted(field_from_py<T>(v), name);
}

template <class T>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// The getter and setter of one field; the property's name, its closure, names the
// value in a conversion error. The setter converts before it borrows, so a failed
// conversion leaves the record as it was.
template <auto Field>
ObjectResult get_field(PyObject* self) {
  using P = typename MemberOf<decltype(Field)>::Class;
  QUELLON_TRY(me, borrow_shared<P>(self));
  return field_to_py(me.payload.*Field);
}

template <auto Field>
int set_field(PyObject* self, PyObject* value, void* closure) noexcept {
  using P = typename MemberOf<decltype(Field)>::Class;
  using T = typename MemberOf<decltype(Field)>::Type;
  return detail::run_status_frame([&]() -> PyResult<void> {
    if (!value) return fail(PyError::attribute_error("property has no deleter"));
    QUELLON_TRY(v, noted(field_from_py<T>(value), static_cast<const char*>(closure)));
    QUELLON_TRY(me, borrow_exclusive<P>(self));
    me.payload.*Field = std::move(v);
    return {};
  });
}

template <auto Field>
PyGetSetDef field(const char* name, const char* doc = nullptr) {
  return {name, &getter_entry<get_field<Field>>, &set_field<Field>, doc,
          const_cast<char*>(name)};
}

}  // namespace quellon::py::fields
