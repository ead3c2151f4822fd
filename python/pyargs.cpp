/*
 * Converts Python call arguments to native values in two layers. The to_* functions check and
 * convert one object; the extract_* functions wrap them for a call site, passing the result with
 * the argument's name through noted() where they have one. optional_of turns a null pointer or
 * None into an empty optional before any conversion runs. When an interpreter call fails here, its
 * exception is either taken by PyError::fetch() or cleared, so it does not stay pending behind a
 * returned error. Conversions can run Python code of the object, such as its __float__ or
 * __iter__.
 */
#include "python/pyargs.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quellon::pyargs {

using py::PyError;
using py::PyRef;
using py::noted;

namespace {

template <class T>
PyResult<std::optional<T>> optional_of(PyObject* v, PyResult<T> (*inner)(PyObject*)) {
  if (!v || v == Py_None) return std::optional<T>{};
  auto r = inner(v);
  if (!r) return fail(std::move(r).error());
  return std::optional<T>{std::move(r).value()};
}

// The sequence test of the list rules: the interpreter's check, or collections.abc.Sequence.
PyResult<bool> is_sequence(PyObject* v) {
  // The interpreter's check is quick and accepts a class that merely defines __getitem__; the
  // import is paid only for objects it refuses, which may still be registered with the abstract
  // class.
  if (PySequence_Check(v)) return true;
  PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return fail(PyError::fetch());
  PyRef seq = PyRef::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
  if (!seq) return fail(PyError::fetch());
  int r = PyObject_IsInstance(v, seq.get());
  if (r < 0) return fail(PyError::fetch());
  return r == 1;
}

PyResult<std::int32_t> to_i32(PyObject* v) { return to_int<std::int32_t>(v); }

}  // namespace

PyResult<double> to_f64(PyObject* v) {
  if (PyFloat_CheckExact(v)) return PyFloat_AsDouble(v);
  double x = PyFloat_AsDouble(v);
  // -1.0 is both the error mark and a legal value: the int -1 converts to -1.0 with nothing
  // pending and is returned.
  if (x == -1.0 && PyErr_Occurred()) return fail(PyError::fetch());
  return x;
}

PyResult<std::uint64_t> to_usize(PyObject* v) {
  PyRef index;
  // PyLong_AsUnsignedLongLong takes nothing but an int, so other objects go through __index__
  // first: a NumPy integer passes, the float 2.0 is refused. index keeps the new int alive while v
  // points at it.
  if (!PyLong_Check(v)) {
    index = PyRef::steal(PyNumber_Index(v));
    if (!index) return fail(PyError::fetch());
    v = index.get();
  }
  unsigned long long x = PyLong_AsUnsignedLongLong(v);
  // A negative int or one above 2^64 - 1 raises OverflowError; 2^64 - 1 itself equals the error
  // mark but leaves nothing pending.
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(PyError::fetch());
  return static_cast<std::uint64_t>(x);
}

PyResult<std::int64_t> to_i64(PyObject* v) {
  long long x = PyLong_AsLongLong(v);
  if (x == -1 && PyErr_Occurred()) return fail(PyError::fetch());
  return static_cast<std::int64_t>(x);
}

PyResult<bool> to_bool(PyObject* v) {
  if (PyBool_Check(v)) return v == Py_True;
  // A NumPy boolean scalar converts through its own __bool__.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) PyErr_Clear();
  std::string name = py::type_name(v);
  // The type is recognized by module and name, without importing NumPy; the name is bool_ or bool
  // depending on the NumPy release. Plain ints are refused, so 1 does not pass for True.
  bool numpy_bool = module && PyUnicode_Check(module.get()) &&
                    PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                    (name == "bool_" || name == "bool");
  if (!numpy_bool) return fail(PyError::not_an_instance(v, "bool"));
  PyRef method = PyRef::steal(PyObject_GetAttrString(type, "__bool__"));
  if (!method) {
    PyErr_Clear();
    return fail(PyError::type_error(
        fmt::format("object of type '{}' does not define a '__bool__' conversion", name)));
  }
  PyRef r = PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), v, nullptr));
  if (!r) return fail(PyError::fetch());
  if (!PyBool_Check(r.get())) return fail(PyError::not_an_instance(r.get(), "bool"));
  return r.get() == Py_True;
}

PyResult<std::string> to_string(PyObject* v) {
  if (!PyUnicode_Check(v)) return fail(PyError::not_an_instance(v, "str"));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(v, &n);
  if (!p) return fail(PyError::fetch());
  return std::string(p, static_cast<size_t>(n));
}

PyResult<std::string> to_path(PyObject* v) {
  PyRef fs = PyRef::steal(PyOS_FSPath(v));
  if (!fs) return fail(PyError::fetch());
  // PyOS_FSPath yields str or bytes. A str is encoded with the filesystem encoding, while bytes
  // are passed on unchanged.
  PyRef bytes = PyUnicode_Check(fs.get()) ? PyRef::steal(PyUnicode_EncodeFSDefault(fs.get())) : std::move(fs);
  if (!bytes) return fail(PyError::fetch());
  char* p = nullptr;
  Py_ssize_t n = 0;
  // Asking for the length makes this call accept NUL bytes, which extract_path refuses afterwards.
  if (PyBytes_AsStringAndSize(bytes.get(), &p, &n) < 0) return fail(PyError::fetch());
  return std::string(p, static_cast<std::size_t>(n));
}

PyResult<std::string> extract_path(PyObject* v, const char* arg) {
  QUELLON_TRY(path, noted(to_path(v), arg));
  // The system would silently cut the path at a NUL byte and open another file.
  if (path.find('\0') != std::string::npos)
    return fail(PyError::value_error(fmt::format("{}: embedded null byte", arg)));
  return path;
}

namespace detail {

PyResult<PyRef> list_items(PyObject* v, std::size_t& reserve) {
  // A str is itself a sequence and would otherwise fall apart into one-character items.
  if (PyUnicode_Check(v)) return fail(PyError::type_error("Can't extract `str` to a list"));
  auto seq = is_sequence(v);
  if (!seq) return fail(std::move(seq).error());
  if (!*seq) return fail(PyError::not_an_instance(v, "Sequence"));
  // The length is only a hint, and a user's __len__ may claim any size: the
  // reservation is capped, the items read decide.
  constexpr Py_ssize_t kMaxReserve = 1 << 16;
  Py_ssize_t n = PySequence_Size(v);
  if (n < 0) PyErr_Clear();
  // A length of 1,000,000 reserves 65,536 and a failed length (-1) reserves 0.
  reserve = static_cast<std::size_t>(std::clamp<Py_ssize_t>(n, 0, kMaxReserve));
  PyRef it = PyRef::steal(PyObject_GetIter(v));
  if (!it) return fail(PyError::fetch());
  return it;
}

PyResult<void> check_sequence_length(PyObject* v, std::size_t n) {
  auto seq = is_sequence(v);
  if (!seq) return fail(std::move(seq).error());
  if (!*seq) return fail(PyError::not_an_instance(v, "Sequence"));
  Py_ssize_t len = PySequence_Size(v);
  // Here the length decides, so a failing __len__ is an error, not a missing hint as in
  // list_items.
  if (len < 0) return fail(PyError::fetch());
  if (static_cast<std::size_t>(len) != n)
    return fail(PyError::value_error(
        fmt::format("expected a sequence of length {} (got {})", n, len)));
  return {};
}

}  // namespace detail

PyResult<std::vector<PyObject*>> tuple_items(PyObject* v, std::size_t n) {
  if (!PyTuple_Check(v)) return fail(PyError::not_an_instance(v, "tuple"));
  const Py_ssize_t len = PyTuple_Size(v);
  if (static_cast<std::size_t>(len) != n)
    return fail(PyError::value_error(
        fmt::format("expected tuple of length {}, but got tuple of length {}", n, len)));
  std::vector<PyObject*> out;
  // The pointers are borrowed from the tuple, so the result is valid only while the caller keeps v
  // alive.
  for (Py_ssize_t i = 0; i < len; ++i) out.push_back(PyTuple_GetItem(v, i));
  return out;
}

PyResult<std::vector<double>> to_f64_tuple(PyObject* v, std::size_t n) {
  QUELLON_TRY(items, tuple_items(v, n));
  std::vector<double> out;
  for (PyObject* item : items) {
    auto x = to_f64(item);
    if (!x) return fail(std::move(x).error());
    out.push_back(*x);
  }
  return out;
}

PyResult<std::pair<double, double>> f64_pair_tuple(PyObject* v) {
  auto r = to_f64_tuple(v, 2);
  if (!r) return fail(std::move(r).error());
  // Both indexes exist because tuple_items has already refused any length but 2.
  return std::pair{(*r)[0], (*r)[1]};
}

PyResult<double> extract_f64(PyObject* v, const char* arg) { return noted(to_f64(v), arg); }

PyResult<std::optional<double>> extract_opt_f64_arg(PyObject* v, const char* arg) {
  return noted(optional_of(v, &to_f64), arg);
}

PyResult<std::optional<double>> extract_opt_f64(PyObject* v) { return optional_of(v, &to_f64); }

PyResult<bool> extract_bool(PyObject* v, const char* arg) { return noted(to_bool(v), arg); }

PyResult<std::uint64_t> extract_usize(PyObject* v, const char* arg) {
  return noted(to_usize(v), arg);
}

PyResult<std::string> extract_string(PyObject* v, const char* arg) {
  return noted(to_string(v), arg);
}

PyResult<std::optional<std::string>> extract_opt_string(PyObject* v, const char* arg) {
  return noted(optional_of(v, &to_string), arg);
}

PyResult<std::optional<std::pair<double, double>>> extract_opt_f64_pair(PyObject* v) {
  return optional_of(v, &f64_pair_tuple);
}

PyResult<std::optional<std::pair<double, double>>> extract_band(PyObject* v) {
  return noted(extract_opt_f64_pair(v), "band");
}

PyResult<std::vector<std::uint64_t>> extract_pec_tags(PyObject* v) {
  // Only a null pointer gives the empty list; None goes on to to_list like any other object.
  if (!v) return std::vector<std::uint64_t>{};
  return noted(to_list(v, &to_usize), "pec");
}

PyResult<std::optional<std::pair<double, double>>> extract_zs(PyObject* v) {
  if (!v || v == Py_None) return std::optional<std::pair<double, double>>{};
  auto r = noted(to_f64_sequence_of_length(v, 2), "zs");
  if (!r) return fail(std::move(r).error());
  return std::optional{std::pair{(*r)[0], (*r)[1]}};
}

PyResult<std::optional<std::vector<std::uint64_t>>> extract_probes(PyObject* v) {
  // The lambda fixes the element conversion so that to_list fits the one-argument form optional_of
  // takes. None gives no list at all, which stays distinct from an empty one.
  return noted(optional_of<std::vector<std::uint64_t>>(
                   v, +[](PyObject* x) { return to_list(x, &to_usize); }),
               "probes");
}

PyResult<std::optional<std::int32_t>> extract_port(PyObject* v) {
  return noted(optional_of(v, &to_i32), "port");
}

}  // namespace quellon::pyargs
