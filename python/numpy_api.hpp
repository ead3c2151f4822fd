#pragma once
// Our own small bridge to NumPy's C API through the `_ARRAY_API` capsule: only the
// table slots the module uses, at their documented indices. The table is loaded at
// the first array that crosses the boundary, not at import.
#include <complex>
#include <cstring>
#include <cstdint>
#include <span>
#include <vector>

#include "python/py_error.hpp"

namespace quellon::numpy {

using py::PyRef;
using py::PyResult;
using npy_intp = Py_ssize_t;

// The NumPy type numbers of the element types that cross the boundary (LP64).
enum class TypeNum : int { Int64 = 7, Float32 = 11, Float64 = 12, Complex128 = 15 };

template <class T>
constexpr TypeNum type_num_of();
template <>
constexpr TypeNum type_num_of<double>() { return TypeNum::Float64; }
template <>
constexpr TypeNum type_num_of<float>() { return TypeNum::Float32; }
template <>
constexpr TypeNum type_num_of<std::int64_t>() { return TypeNum::Int64; }
template <>
constexpr TypeNum type_num_of<std::complex<double>>() { return TypeNum::Complex128; }

// The version checks of the loader, on the values NumPy reports.
py::PyResult<void> check_versions(unsigned abi_version, unsigned feature_version, int endianness);

// Loads the table when it is not loaded yet. NumPy's Python code runs pending signal
// handlers: the exception of one (KeyboardInterrupt on Ctrl-C; one that is no Exception)
// is no failure of NumPy and comes back, and a later conversion loads again. Any other
// failure is the panic "Failed to access NumPy array API capsule".
py::PyResult<void> load_api();

// The array type object (loads the table; a failure is the panic "Failed to access
// NumPy array API capsule").
PyTypeObject* array_type();

// A new array of dtype `type` over `data`, a buffer of `elements` elements (row-major
// strides from `shape`, whose product must be `elements`: anything else is a broken
// invariant), writeable, not owning its data; `owner` (stolen) becomes its base object
// and keeps `data` alive.
PyResult<PyRef> array_over(TypeNum type, void* data, std::size_t elements,
                           std::span<const npy_intp> shape, PyObject* owner);

// Hands a native buffer to a new array without copying; the array's base owns it.
template <class T>
PyResult<PyRef> into_array(std::vector<T> data, std::span<const npy_intp> shape) {
  if (data.capacity() == 0) data.reserve(1);  // a non-null buffer even when empty
  auto* owned = new std::vector<T>(std::move(data));
  PyObject* owner = PyCapsule_New(owned, "quellon.buffer", [](PyObject* cap) {
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(cap, "quellon.buffer"));
  });
  if (!owner) {
    delete owned;
    internal_error("Failed to create slice container");
  }
  return array_over(type_num_of<T>(), owned->data(), owned->size(), shape, owner);
}

template <class T>
PyResult<PyRef> into_array(std::vector<T> data) {
  npy_intp n = static_cast<npy_intp>(data.size());
  return into_array(std::move(data), std::span<const npy_intp>(&n, 1));
}

// An input array read in place; it holds a reference to the array for its lifetime.
struct ArrayView {
  PyRef array;
  const char* data = nullptr;
  int ndim = 0;
  const npy_intp* shape = nullptr;
  const npy_intp* strides = nullptr;  // in bytes
  bool contiguous = false;            // C-contiguous and aligned

  std::size_t size() const;
  // Element i of the array in row-major order, for any strides and alignment.
  template <class T>
  T at_flat(std::size_t i) const;
  // The data as one block; refuses a non-contiguous or misaligned array with
  // "The given array is not contiguous or is misaligned." as RuntimeError.
  PyResult<std::span<const double>> contiguous_f64() const;
  // The elements in row-major order of the shape: the data in place when it is one
  // C-ordered aligned block, else a copy made in `copy` (any strides or alignment).
  std::span<const double> row_major_f64(std::vector<double>& copy) const;
};

// Converts any object to a float64 array with NumPy's own conversion (any cast).
PyResult<ArrayView> as_f64_array(PyObject* v);

}  // namespace quellon::numpy

namespace quellon::pyargs {
// A float64 NumPy array (any shape and strides), read in place.
py::PyResult<numpy::ArrayView> extract_f64_array(PyObject* v);
// A NumPy array of element type `type` with exactly `ndim` dimensions (any number for
// a negative ndim; any strides), read in place; TypeError otherwise ("expected a NumPy
// float64 array, got an array of int32").
py::PyResult<numpy::ArrayView> extract_typed_array(PyObject* v, numpy::TypeNum type, int ndim);
}  // namespace quellon::pyargs

namespace quellon::numpy {
template <class T>
T ArrayView::at_flat(std::size_t i) const {
  std::ptrdiff_t offset = 0;
  for (int d = ndim - 1; d >= 0; --d) {
    auto n = static_cast<std::size_t>(shape[d]);
    offset += static_cast<std::ptrdiff_t>(i % n) * strides[d];
    i /= n;
  }
  // An array need not be aligned for T: the bytes are copied, never loaded through a
  // misaligned T pointer.
  T x;
  std::memcpy(&x, data + offset, sizeof x);
  return x;
}
}  // namespace quellon::numpy
