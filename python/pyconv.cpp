/*
 * Makes Python objects from native values and wraps calls, attribute and item access and
 * dictionary writes. A null result from making an object goes to expect_object, while an exception
 * raised by Python code is fetched at once and returned as a failed PyResult. The call variants
 * differ only in the argument tuple they build before they meet in one helper.
 */
#include "python/pyconv.hpp"

namespace quellon::pyconv {

using py::expect_object;
using py::PyError;

PyRef to_py(double x) { return expect_object(PyFloat_FromDouble(x)); }
PyRef to_py(std::uint64_t x) { return expect_object(PyLong_FromUnsignedLongLong(x)); }
PyRef to_py(std::int64_t x) { return expect_object(PyLong_FromLongLong(x)); }
// True and False are existing objects, not new ones, so they are borrowed instead of going through
// expect_object.
PyRef to_py(bool x) { return PyRef::borrow(x ? Py_True : Py_False); }
PyRef to_py(std::string_view text) { return py::make_str(text); }

namespace {
PyResult<PyRef> call(PyObject* callable, PyRef args, PyObject* kwargs) {
  // kwargs may be null, as call_f64 passes it, but args must be a tuple, hence the empty one in
  // call_kwargs.
  PyRef r = PyRef::steal(PyObject_Call(callable, args.get(), kwargs));
  if (!r) return fail(PyError::fetch());
  return r;
}
}  // namespace

PyResult<PyRef> call_f64_kwargs(PyObject* callable, double x, PyObject* kwargs) {
  PyRef arg = to_py(x);
  return call(callable, expect_object(PyTuple_Pack(1, arg.get())), kwargs);
}

PyResult<PyRef> call_f64(PyObject* callable, double x) {
  return call_f64_kwargs(callable, x, nullptr);
}

PyResult<PyRef> call_kwargs(PyObject* callable, PyObject* kwargs) {
  return call(callable, expect_object(PyTuple_New(0)), kwargs);
}

PyResult<PyRef> getattr(PyObject* obj, const char* name) {
  PyRef r = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (!r) return fail(PyError::fetch());
  return r;
}

PyResult<PyRef> get_item_index(PyObject* obj, std::uint64_t index) {
  PyRef key = to_py(index);
  PyRef r = PyRef::steal(PyObject_GetItem(obj, key.get()));
  if (!r) return fail(PyError::fetch());
  return r;
}

PyResult<void> dict_set_object(PyObject* dict, std::string_view key, PyRef value) {
  PyRef k = py::make_str(key);
  // PyDict_SetItem takes references of its own, so `k` and `value` still drop theirs;
  // PyList_SetItem steals, which is why list code calls release().
  if (PyDict_SetItem(dict, k.get(), value.get()) < 0) return fail(PyError::fetch());
  return {};
}

PyResult<void> dict_set_opt_f64(PyObject* d, std::string_view key, std::optional<double> x) {
  return dict_set_object(d, key, x ? to_py(*x) : PyRef::borrow(Py_None));
}

PyResult<void> dict_set_frames(PyObject* d, std::string_view key,
                         const std::vector<std::vector<std::int16_t>>& frames) {
  PyRef list = expect_object(PyList_New(static_cast<Py_ssize_t>(frames.size())));
  for (std::size_t i = 0; i < frames.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), list_of<std::int16_t>(frames[i]).release());
  return dict_set_object(d, key, std::move(list));
}

PyResult<void> dict_set_cond_diag(PyObject* d, const std::optional<std::array<double, 3>>& diag) {
  return dict_set_object(d, "cond_diag", diag ? list_of<double>(*diag) : PyRef::borrow(Py_None));
}

}  // namespace quellon::pyconv
