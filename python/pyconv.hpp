#pragma once
// The result converters shared by the bindings: native values into Python lists,
// dictionary entries, calls into Python callables, attribute and item access.
// Failures of the interpreter to create an object are the panic "PyObject pointer
// is null"; failures of Python code come back as the PyError it raised.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/py_error.hpp"

namespace quellon::pyconv {

using py::PyRef;
using py::PyResult;

// One Python value from one native value.
PyRef to_py(double x);
PyRef to_py(std::uint64_t x);
PyRef to_py(std::int64_t x);
PyRef to_py(bool x);
PyRef to_py(std::string_view text);
inline PyRef to_py(std::int32_t x) { return to_py(static_cast<std::int64_t>(x)); }
inline PyRef to_py(std::int16_t x) { return to_py(static_cast<std::int64_t>(x)); }
inline PyRef to_py(const std::string& text) { return to_py(std::string_view(text)); }

// A list of the values, in order.
template <class T>
PyRef list_of(std::span<const T> values) {
  PyRef list = py::expect_object(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py(values[i]).release());
  return list;
}

inline PyRef usize_slice_into_list(std::span<const std::uint64_t> v) { return list_of(v); }
inline PyRef usize_vec_into_list(std::vector<std::uint64_t> v) { return list_of<std::uint64_t>(v); }
inline PyRef i32_vec_into_list(std::vector<std::int32_t> v) { return list_of<std::int32_t>(v); }
inline PyRef i16_vec_into_list(std::vector<std::int16_t> v) { return list_of<std::int16_t>(v); }
inline PyRef f64_vec_into_list(std::vector<double> v) { return list_of<double>(v); }
inline PyRef vec3_into_list(const std::array<double, 3>& v) { return list_of<double>(v); }
// (xmin, ymin, zmin, xmax, ymax, zmax)
inline PyRef bbox_into_list(const std::array<double, 6>& v) { return list_of<double>(v); }

// A list of records, each converted by `convert` (record -> PyResult<PyRef>); the
// first failing record ends the conversion with its error.
template <class R, class F>
PyResult<PyRef> records_into_list(std::vector<R> records, F convert) {
  PyRef list = py::expect_object(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyResult<PyRef> item = convert(std::move(records[i]));
    if (!item) return fail(std::move(item).error());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), std::move(item).value().release());
  }
  return list;
}

// Calls into Python; an exception raised by the callable comes back unchanged.
PyResult<PyRef> call_f64_kwargs(PyObject* callable, double x, PyObject* kwargs);
PyResult<PyRef> call_f64(PyObject* callable, double x);
PyResult<PyRef> call_kwargs(PyObject* callable, PyObject* kwargs);
PyResult<PyRef> getattr(PyObject* obj, const char* name);
PyResult<PyRef> get_item_index(PyObject* obj, std::uint64_t index);

// Dictionary setters: one entry under a str key.
PyResult<void> dict_set_object(PyObject* dict, std::string_view key, PyRef value);
inline PyResult<void> dict_set_f64(PyObject* d, std::string_view key, double x) {
  return dict_set_object(d, key, to_py(x));
}
PyResult<void> dict_set_opt_f64(PyObject* d, std::string_view key, std::optional<double> x);
inline PyResult<void> dict_set_bool(PyObject* d, std::string_view key, bool x) {
  return dict_set_object(d, key, to_py(x));
}
inline PyResult<void> dict_set_u64(PyObject* d, std::string_view key, std::uint64_t x) {
  return dict_set_object(d, key, to_py(x));
}
inline PyResult<void> dict_set_usize(PyObject* d, std::string_view key, std::uint64_t x) {
  return dict_set_object(d, key, to_py(x));
}
inline PyResult<void> dict_set_vec3(PyObject* d, std::string_view key, const std::array<double, 3>& v) {
  return dict_set_object(d, key, vec3_into_list(v));
}
inline PyResult<void> dict_set_usize_list(PyObject* d, std::string_view key,
                                    std::span<const std::uint64_t> v) {
  return dict_set_object(d, key, list_of(v));
}
inline PyResult<void> dict_set_usize_list_b(PyObject* d, std::string_view key,
                                      std::span<const std::uint64_t> v) {
  return dict_set_usize_list(d, key, v);
}
inline PyResult<void> dict_set_usize_vec(PyObject* d, std::string_view key, std::vector<std::uint64_t> v) {
  return dict_set_usize_list(d, key, v);
}
// One inner list of ints per frame.
PyResult<void> dict_set_frames(PyObject* d, std::string_view key,
                         const std::vector<std::vector<std::int16_t>>& frames);
inline PyResult<void> dict_set_footprint(PyObject* d, const std::array<double, 4>& v) {
  return dict_set_object(d, "footprint", list_of<double>(v));
}
PyResult<void> dict_set_cond_diag(PyObject* d, const std::optional<std::array<double, 3>>& diag);
inline PyResult<void> dict_set_warnings(PyObject* d, const std::vector<std::string>& warnings) {
  return dict_set_object(d, "warnings", list_of<std::string>(warnings));
}

}  // namespace quellon::pyconv
