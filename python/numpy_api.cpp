/*
 * Reaches NumPy's C API at run time through the function table in its capsule. `load_api` imports
 * NumPy, checks versions and byte order and caches the table, and the entries that call its slots
 * load it first. Native buffers go out as arrays without a copy through `array_over`. Arguments
 * come in as an `ArrayView`, either converted by `as_f64_array` or accepted only with a matching
 * dtype by `extract_typed_array`. A view holds a reference to its array, since its pointers lead
 * into that object.
 */
#include "python/numpy_api.hpp"

#include <fmt/format.h>

#include "python/pyargs.hpp"

namespace quellon::numpy {
namespace {

using py::PyError;

// Slots of NumPy's C-API table, by their documented index.
constexpr int kGetNDArrayCVersion = 0;         // unsigned int (void)
constexpr int kArrayType = 2;                  // PyTypeObject
constexpr int kDescrFromType = 45;             // PyArray_Descr* (int)
constexpr int kFromAny = 69;                   // PyObject* (op, descr, min, max, req, ctx)
constexpr int kNewFromDescr = 94;              // PyObject* (type, descr, nd, dims, strides, data, flags, obj)
constexpr int kEquivTypes = 182;               // unsigned char (descr, descr)
constexpr int kGetEndianness = 210;            // int (void)
constexpr int kGetNDArrayCFeatureVersion = 211;  // unsigned int (void)
constexpr int kSetBaseObject = 282;            // int (array, obj), steals obj

constexpr unsigned kAbiVersion = 0x2000000;
constexpr unsigned kFeatureVersion = 0xc;  // NumPy 1.15
constexpr int kCpuLittle = 1;

constexpr int kFlagCContiguous = 0x0001;
constexpr int kFlagForceCast = 0x0010;
constexpr int kFlagAligned = 0x0100;
constexpr int kFlagWriteable = 0x0400;
constexpr int kMaxDims = 32;

// The leading fields of NumPy's array object, stable across NumPy 1 and 2.
struct ArrayFields {
  PyObject ob_base;
  char* data;
  int nd;
  npy_intp* dimensions;
  npy_intp* strides;
  // Not read here, but it has to stay: without it `descr` and `flags` would be read at the wrong
  // offsets.
  PyObject* base;
  PyObject* descr;
  int flags;
};

using DescrFromType = PyObject* (*)(int);
using FromAny = PyObject* (*)(PyObject*, PyObject*, int, int, int, PyObject*);
using NewFromDescr = PyObject* (*)(PyTypeObject*, PyObject*, int, const npy_intp*,
                                   const npy_intp*, void*, int, PyObject*);
using EquivTypes = unsigned char (*)(PyObject*, PyObject*);
using SetBaseObject = int (*)(PyObject*, PyObject*);
using VersionFn = unsigned (*)();
using EndiannessFn = int (*)();

// Null until `load_api` succeeds, so a load that returned an error is tried again on the next
// call.
void* const* table = nullptr;

// Neither the index nor the signature `F` is checked: the function type must match the slot's
// entry, and `table` must be loaded.
template <class F>
F slot(int index) {
  return reinterpret_cast<F>(table[index]);
}

PyResult<void* const*> load_table() {
  PyRef np = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!np) return fail(py::PyError::fetch());
  PyRef version = PyRef::steal(PyObject_GetAttrString(np.get(), "__version__"));
  if (!version) return fail(py::PyError::fetch());
  PyRef lib = PyRef::steal(PyImport_ImportModule("numpy.lib"));
  if (!lib) return fail(py::PyError::fetch());
  PyRef parsed = PyRef::steal(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()));
  if (!parsed) return fail(py::PyError::fetch());
  PyRef major_obj = PyRef::steal(PyObject_GetAttrString(parsed.get(), "major"));
  if (!major_obj) return fail(py::PyError::fetch());
  auto major = pyargs::to_int<std::uint8_t>(major_obj.get());
  if (!major) return fail(std::move(major).error());

  // NumPy 2 renamed `numpy.core` to `numpy._core`, so 1.26 leads to `numpy.core.multiarray` and
  // 2.0 to `numpy._core.multiarray`.
  std::string core = *major >= 2 ? "numpy._core" : "numpy.core";
  PyRef multiarray = PyRef::steal(PyImport_ImportModule((core + ".multiarray").c_str()));
  if (!multiarray) return fail(py::PyError::fetch());
  PyRef capsule = PyRef::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  if (!capsule) return fail(py::PyError::fetch());
  if (!PyCapsule_CheckExact(capsule.get()))
    return fail(py::PyError::not_an_instance(capsule.get(), "PyCapsule"));
  void* ptr = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (!ptr) return fail(py::PyError::fetch());
  auto* api = static_cast<void* const*>(ptr);

  // These three slots are called through `api` because `table` is set only after the checks pass;
  // a NumPy that fails them is not cached.
  auto abi = reinterpret_cast<VersionFn>(api[kGetNDArrayCVersion])();
  auto feature = reinterpret_cast<VersionFn>(api[kGetNDArrayCFeatureVersion])();
  auto endian = reinterpret_cast<EndiannessFn>(api[kGetEndianness])();
  QUELLON_TRY_STATUS(check_versions(abi, feature, endian));
  return api;  // the capsule's table lives as long as NumPy, i.e. the process
}

}  // namespace

PyResult<void> load_api() {
  if (table) return {};
  auto r = load_table();
  if (!r) {
    PyError e = std::move(r).error();
    // What is not an `Exception`, such as a `KeyboardInterrupt` during the import, goes back to
    // Python unchanged. An ordinary failure, such as NumPy not being installed, is an internal
    // error.
    if (!e.matches(PyExc_Exception)) return fail(std::move(e));
    internal_error(fmt::format("Failed to access NumPy array API capsule: {}: {}",
                               py::type_name(e.value()), py::str_of(e.value(), "?")));
  }
  table = *r;
  return {};
}

namespace {

// For callers with no error result to return: here even an interrupt becomes an internal error.
void ensure_loaded() {
  if (auto loaded = load_api(); !loaded) {
    PyError e = std::move(loaded).error();
    internal_error(fmt::format("Failed to access NumPy array API capsule: {}: {}",
                               py::type_name(e.value()), py::str_of(e.value(), "?")));
  }
}

PyObject* descr_of(TypeNum type) {
  PyObject* d = slot<DescrFromType>(kDescrFromType)(static_cast<int>(type));
  if (!d) internal_error("NumPy has no dtype for a native element type");
  return d;  // new reference
}

// The dtype test: identity first, then NumPy's equivalence test.
bool is_type(PyObject* descr, TypeNum type) {
  PyRef want = PyRef::steal(descr_of(type));
  // Equivalence is needed because one layout can have several type numbers, as `long` and `long
  // long` do where both are 64 bits wide. A byte-swapped float64 is not equivalent and is refused.
  return descr == want.get() || slot<EquivTypes>(kEquivTypes)(descr, want.get()) != 0;
}

ArrayView view_of(PyRef array) {
  auto* f = reinterpret_cast<ArrayFields*>(array.get());
  if (f->nd > kMaxDims) internal_error("array reports more than 32 dimensions");
  ArrayView v;
  v.data = f->data;
  v.ndim = f->nd;
  v.shape = f->dimensions;
  v.strides = f->strides;
  // Both bits are required: packed elements at a misaligned address must not be read through a
  // plain `double` pointer.
  v.contiguous = (f->flags & (kFlagCContiguous | kFlagAligned)) == (kFlagCContiguous | kFlagAligned);
  v.array = std::move(array);
  return v;
}

}  // namespace

py::PyResult<void> check_versions(unsigned abi_version, unsigned feature_version, int endianness) {
  // Only a larger ABI number is refused, so NumPy 1, whose number is smaller, passes. The feature
  // test goes the other way and sets a minimum.
  if (abi_version > kAbiVersion)
    return fail(py::PyError::runtime_error(
        fmt::format("module compiled against ABI version 0x{:x} but this version of numpy is 0x{:x}",
                    kAbiVersion, abi_version)));
  if (feature_version < kFeatureVersion)
    return fail(py::PyError::runtime_error(fmt::format(
        "module was compiled against NumPy C-API version 0x{:x} (NumPy {}) but the running NumPy "
        "has C-API version 0x{:x}",
        kFeatureVersion, "1.15", feature_version)));
  if (endianness != kCpuLittle)
    return fail(py::PyError::runtime_error(
        "module compiled as little endian, but detected different endianness at runtime"));
  return {};
}

PyTypeObject* array_type() {
  ensure_loaded();
  return static_cast<PyTypeObject*>(table[kArrayType]);
}

PyResult<PyRef> array_over(TypeNum type, void* data, std::size_t elements,
                           std::span<const npy_intp> shape, PyObject* owner) {
  // Takes over the caller's reference at once, so the early error returns below give it back.
  PyRef base = PyRef::steal(owner);
  // Starting at 1 makes an empty shape stand for a single element; one zero dimension makes the
  // count 0.
  std::size_t count = 1;
  for (npy_intp d : shape) {
    if (d < 0) internal_error(fmt::format("array dimension {} is negative", d));
    count *= static_cast<std::size_t>(d);
  }
  if (count != elements)
    internal_error(fmt::format("array shape of {} elements over a buffer of {}", count, elements));
  QUELLON_TRY_STATUS(load_api());
  std::vector<npy_intp> strides(shape.size());
  npy_intp step = static_cast<npy_intp>(type == TypeNum::Float32 ? 4
                                        : type == TypeNum::Complex128 ? 16
                                                                      : 8);
  // Strides in bytes for C order, built from the last axis to the first: for float64 and shape (2,
  // 3), axis 1 gets 8, the step grows to 8 * 3 = 24, and axis 0 gets 24.
  for (std::size_t d = shape.size(); d-- > 0;) {
    strides[d] = step;
    step *= shape[d];
  }
  // The call steals the dtype reference. An array made over a given data pointer does not own the
  // buffer, so the base object set next has to keep that memory alive.
  PyRef array = PyRef::steal(slot<NewFromDescr>(kNewFromDescr)(
      array_type(), descr_of(type), static_cast<int>(shape.size()), shape.data(),
      strides.data(), data, kFlagWriteable, nullptr));
  if (!array) return fail(PyError::fetch());
  // The base reference is stolen even when the call fails, so it is released from `base` in either
  // case.
  if (slot<SetBaseObject>(kSetBaseObject)(array.get(), base.release()) < 0)
    return fail(PyError::fetch());
  return array;
}

std::size_t ArrayView::size() const {
  std::size_t n = 1;
  for (int d = 0; d < ndim; ++d) n *= static_cast<std::size_t>(shape[d]);
  return n;
}

// Returns an error instead of copying. The span points into the array, so the view must outlive
// it, and the dtype is not checked here: the view must hold float64 elements.
PyResult<std::span<const double>> ArrayView::contiguous_f64() const {
  if (!contiguous)
    return fail(PyError::runtime_error("The given array is not contiguous or is misaligned."));
  return std::span<const double>(reinterpret_cast<const double*>(data), size());
}

// Fills `copy` only for a non-empty array that is strided or misaligned, and the span then points
// into it. Both `copy` and the view therefore have to outlive the result.
std::span<const double> ArrayView::row_major_f64(std::vector<double>& copy) const {
  const std::size_t n = size();
  if (contiguous || n == 0) return std::span<const double>(reinterpret_cast<const double*>(data), n);
  copy.resize(n);
  for (std::size_t i = 0; i < n; ++i) copy[i] = at_flat<double>(i);
  return copy;
}

PyResult<ArrayView> as_f64_array(PyObject* v) {
  QUELLON_TRY_STATUS(load_api());
  // The two zeros set no limits on the number of dimensions, and the force-cast flag lets lossy
  // casts through, such as complex to real without the imaginary part. Contiguity is not
  // requested, so a strided float64 array can come back strided, which `row_major_f64` handles.
  PyRef array = PyRef::steal(slot<FromAny>(kFromAny)(v, descr_of(TypeNum::Float64), 0, 0,
                                                     kFlagForceCast, nullptr));
  if (!array) return fail(PyError::fetch());
  return view_of(std::move(array));
}

}  // namespace quellon::numpy

namespace quellon::pyargs {

namespace {

const char* type_text(numpy::TypeNum t) {
  switch (t) {
    case numpy::TypeNum::Int64: return "int64";
    case numpy::TypeNum::Float32: return "float32";
    case numpy::TypeNum::Float64: return "float64";
    case numpy::TypeNum::Complex128: return "complex128";
  }
  return "?";
}

// "expected a NumPy float64 array, got 'list'" or "..., got an array of int32".
py::PyError wrong_array(PyObject* v, numpy::TypeNum expected, bool is_array) {
  std::string got = "'" + py::type_name(v) + "'";
  if (is_array) {
    py::PyRef dtype = py::PyRef::steal(PyObject_GetAttrString(v, "dtype"));
    // A failed lookup only makes the message vaguer; its exception is cleared so that it does not
    // stay pending beside the `TypeError` returned.
    if (!dtype) PyErr_Clear();
    got = "an array of " + (dtype ? py::str_of(dtype.get(), "another type") : std::string("another type"));
  }
  return py::PyError::type_error(fmt::format("expected a NumPy {} array, got {}", type_text(expected), got));
}

}  // namespace

py::PyResult<numpy::ArrayView> extract_f64_array(PyObject* v) {
  return extract_typed_array(v, numpy::TypeNum::Float64, -1);
}

py::PyResult<numpy::ArrayView> extract_typed_array(PyObject* v, numpy::TypeNum type, int ndim) {
  // Loaded here so that an interrupt during the import can be returned; `array_type` alone would
  // turn it into an internal error.
  QUELLON_TRY_STATUS(numpy::load_api());
  PyTypeObject* ndarray = numpy::array_type();
  const bool is_array = PyObject_TypeCheck(v, ndarray);
  // The order matters: `descr` may be read only once the object is known to be an array. Nothing
  // is converted, so a list or an int64 array is refused where float64 is expected.
  if (!is_array || !numpy::is_type(reinterpret_cast<numpy::ArrayFields*>(v)->descr, type))
    return fail(wrong_array(v, type, is_array));
  numpy::ArrayView view = numpy::view_of(py::PyRef::borrow(v));
  // A negative `ndim` accepts any number of dimensions, as `extract_f64_array` does with -1.
  if (ndim >= 0 && view.ndim != ndim)
    return fail(py::PyError::type_error(
        fmt::format("expected an array of {} dimensions, got {} dimensions", ndim, view.ndim)));
  return view;
}

}  // namespace quellon::pyargs
