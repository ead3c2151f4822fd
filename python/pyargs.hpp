#pragma once
// The argument converters shared by the bindings. Converters that take an
// `arg` name attach the note "while processing '{}'" naming it when they fail.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/args.hpp"
#include "python/py_error.hpp"

namespace quellon::pyargs {

using py::PyResult;

// General conversions by native type (no note).
PyResult<double> to_f64(PyObject* v);
PyResult<std::uint64_t> to_usize(PyObject* v);
PyResult<std::int64_t> to_i64(PyObject* v);
PyResult<bool> to_bool(PyObject* v);
PyResult<std::string> to_string(PyObject* v);
// A file-system path: a str (encoded with the file-system encoding), bytes, or an
// object with __fspath__ (os.PathLike); the interpreter's TypeError for anything else.
PyResult<std::string> to_path(PyObject* v);

// A signed or unsigned integer type narrower than 64 bits, range-checked.
template <class T>
PyResult<T> to_int(PyObject* v) {
  auto wide = to_i64(v);
  if (!wide) return fail(std::move(wide).error());
  std::int64_t x = *wide;
  if (x > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
    return fail(py::PyError::overflow_error("number too large to fit in target type"));
  if (x < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
    return fail(py::PyError::overflow_error("number too small to fit in target type"));
  return static_cast<T>(x);
}

namespace detail {
// The sequence rule's checks (a str is refused, the value must be a sequence); the
// iterator over its items and how many to reserve for them.
PyResult<py::PyRef> list_items(PyObject* v, std::size_t& reserve);
// The fixed-length rule's checks: a sequence of exactly `n` items.
PyResult<void> check_sequence_length(PyObject* v, std::size_t n);
}  // namespace detail

// The sequence rule: a str is refused, the value must be a sequence, items are
// read by iteration and converted in order.
template <class T>
PyResult<std::vector<T>> to_list(PyObject* v, PyResult<T> (*item)(PyObject*)) {
  std::size_t reserve = 0;
  auto it = detail::list_items(v, reserve);
  if (!it) return fail(std::move(it).error());
  std::vector<T> out;
  out.reserve(reserve);
  while (py::PyRef x = py::PyRef::steal(PyIter_Next(it->get()))) {
    auto r = item(x.get());
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  if (PyErr_Occurred()) return fail(py::PyError::fetch());
  return out;
}

// The fixed-length sequence rule (items taken by index).
template <class T>
PyResult<std::vector<T>> to_sequence_of_length(PyObject* v, std::size_t n,
                                               PyResult<T> (*item)(PyObject*)) {
  QUELLON_TRY_STATUS(detail::check_sequence_length(v, n));
  std::vector<T> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    py::PyRef x = py::PyRef::steal(PySequence_GetItem(v, static_cast<Py_ssize_t>(i)));
    if (!x) return fail(py::PyError::fetch());
    auto r = item(x.get());
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}
inline PyResult<std::vector<double>> to_f64_sequence_of_length(PyObject* v, std::size_t n) {
  return to_sequence_of_length(v, n, &to_f64);
}

// A tuple (not another sequence) of exactly n items that convert to float.
PyResult<std::vector<double>> to_f64_tuple(PyObject* v, std::size_t n);
// A 2-tuple (not another sequence) of items that convert to float.
PyResult<std::pair<double, double>> f64_pair_tuple(PyObject* v);
// The items of a tuple (not another sequence) of exactly n items, borrowed.
PyResult<std::vector<PyObject*>> tuple_items(PyObject* v, std::size_t n);

PyResult<double> extract_f64(PyObject* v, const char* arg);
PyResult<std::optional<double>> extract_opt_f64_arg(PyObject* v, const char* arg);
PyResult<std::optional<double>> extract_opt_f64(PyObject* v);
PyResult<bool> extract_bool(PyObject* v, const char* arg);
PyResult<std::uint64_t> extract_usize(PyObject* v, const char* arg);
PyResult<std::string> extract_string(PyObject* v, const char* arg);
// A path as to_path gives it; one with a NUL byte is refused with ValueError "{arg}:
// embedded null byte".
PyResult<std::string> extract_path(PyObject* v, const char* arg);
PyResult<std::optional<std::string>> extract_opt_string(PyObject* v, const char* arg);
PyResult<std::optional<std::pair<double, double>>> extract_opt_f64_pair(PyObject* v);
PyResult<std::optional<std::pair<double, double>>> extract_band(PyObject* v);
PyResult<std::vector<std::uint64_t>> extract_pec_tags(PyObject* v);
PyResult<std::optional<std::pair<double, double>>> extract_zs(PyObject* v);
PyResult<std::optional<std::vector<std::uint64_t>>> extract_probes(PyObject* v);
PyResult<std::optional<std::int32_t>> extract_port(PyObject* v);

}  // namespace quellon::pyargs
