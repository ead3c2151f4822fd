/*
 * Exposes native machinery to Python as a `_testing` submodule, so that argument binding,
 * converters, error translation, borrowing and reference release can each be driven from a script.
 * Most functions follow one path: a static Signature binds the call into an array of borrowed
 * pointers, converters turn those into native values, and the result or a PyError goes back
 * through ObjectResult. QUELLON_TRY and QUELLON_TRY_STATUS leave the function at the first
 * failure, so the order of the lines decides which error a caller sees. Probe carries a value
 * behind a run-time borrow flag, while Sealed is immutable and needs none. add_testing_module ties
 * it together: it fills the submodule first and attaches it to the parent last.
 */
#include "python/testing.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/text_format.hpp"
#include "common/thread_pool.hpp"
#include "sparse-solver/kestrix.hpp"
#include "td/td.hpp"
#include "python/args.hpp"
#include "python/module_add.hpp"
#include "python/native_arg.hpp"
#include "python/native_object.hpp"
#include "python/numpy_api.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/td_waveform.hpp"
#include "python/testing_fd.hpp"
#include "python/testing_geometry.hpp"
#include "python/testing_layout.hpp"
#include "python/testing_rfic.hpp"
#include "python/testing_step.hpp"

namespace quellon::testing {
// The payload of the test class `Probe`.
struct ProbeState {
  double value = 0.0;
};
// The payload of the test class `Sealed`: immutable, no constructor.
struct SealedRecord {
  std::int64_t n = 0;
};
}  // namespace quellon::testing

namespace quellon::py {

// Gives the object wrapper what it needs to hold a ProbeState. The payload can change after
// construction, so instances carry a borrow flag, and access to the value goes through
// borrow_shared or borrow_exclusive.
template <>
struct NativeClass<testing::ProbeState> {
  static constexpr bool has_borrow_flag = true;
  static constexpr const char* owner_type_path = "quellon::testing::PyProbe";
  static ClassSpec spec();
};

// A SealedRecord is not written after it is made, so it has no borrow flag and its payload is read
// through immutable_payload instead of a borrow.
template <>
struct NativeClass<testing::SealedRecord> {
  static constexpr bool has_borrow_flag = false;
  static constexpr const char* owner_type_path = nullptr;
  static ClassSpec spec();
};

namespace {

using testing::ProbeState;
using testing::SealedRecord;

using pyconv::to_py;

// Calls a Python callable without arguments; its exception comes back unchanged.
ObjectResult call0(PyObject* callable) {
  // PyObject_CallNoArgs returns a new reference, which PyRef takes over, or null with the
  // exception set. That exception has to be fetched here, before another Python call runs with it
  // still pending.
  PyRef r = PyRef::steal(PyObject_CallNoArgs(callable));
  if (!r) return fail(PyError::fetch());
  return r;
}

// --- Probe -----------------------------------------------------------------

ObjectResult probe_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr const char* positional[] = {"value"};
  // The number after the names is how many leading positionals are required. With 0, `Probe()` is
  // accepted; set() below uses 1 for the same single name.
  static const Signature sig{"__new__", "Probe", positional, 0, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, args, kwargs, bound));
  double value = 0.0;
  // An argument that was not given is left null in `bound`, so `Probe()` keeps 0.0 and the
  // converter is not run on a null pointer.
  if (bound[0]) {
    QUELLON_TRY(v, pyargs::extract_f64(bound[0], "value"));
    value = v;
  }
  // Passing on the subtype makes a Python subclass of Probe come out as an instance of that
  // subclass.
  return create_object(subtype, ProbeState{value});
}

// Serves both as the method `get` and as the getter of the property `value`, so the two follow the
// same borrow rule.
ObjectResult probe_get(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<ProbeState>(self));
  return to_py(me.payload.value);
}

ObjectResult probe_set(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"value"};
  static const Signature sig{"set", "Probe", positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // The exclusive borrow is taken before the argument is converted: a borrow conflict is reported
  // ahead of a bad value, and the conversion runs with the borrow held. The payload is written
  // only once both have succeeded.
  QUELLON_TRY(me, borrow_exclusive<ProbeState>(self));
  QUELLON_TRY(v, pyargs::extract_f64(bound[0], "value"));
  me.payload.value = v;
  return PyRef::borrow(Py_None);
}

// Runs `callback()` while holding the borrow of the given kind.
template <bool Exclusive>
ObjectResult probe_with(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"callback"};
  static const Signature sig{Exclusive ? "modify_with" : "read_with", "Probe", positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  if constexpr (Exclusive) {
    // `me` is not read, but it must stay a named local: its lifetime is the borrow. The callback's
    // result is computed before `me` is destroyed, so the whole callback runs under the borrow.
    QUELLON_TRY(me, borrow_exclusive<ProbeState>(self));
    return call0(bound[0]);
  } else {
    QUELLON_TRY(me, borrow_shared<ProbeState>(self));
    return call0(bound[0]);
  }
}

ObjectResult probe_samples(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"n"};
  static const Signature sig{"samples", "Probe", positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<ProbeState>(self));
  QUELLON_TRY(n, pyargs::extract_usize(bound[0], "n"));
  std::vector<double> v(n);
  // Counts up by one from the probe's value: with value 2.5 and n = 3 the array is 2.5, 3.5, 4.5.
  // With n = 0 it is empty.
  std::iota(v.begin(), v.end(), me.payload.value);
  return numpy::into_array(std::move(v));
}

// The setter behind `probe.value = x`, with the same order as set(): borrow, convert, then write,
// so a failed conversion leaves the old value in place.
PyResult<void> probe_set_value(PyObject* self, PyObject* value) {
  QUELLON_TRY(me, borrow_exclusive<ProbeState>(self));
  QUELLON_TRY(v, pyargs::extract_f64(value, "value"));
  me.payload.value = v;
  return {};
}

// The raw borrow flag, read without borrowing.
ObjectResult probe_borrow_flag(PyObject* self) {
  // native() reaches the object without a borrow, so a callback running inside modify_with or
  // read_with can look at the flag its caller has set.
  return expect_object(PyLong_FromSsize_t(native<ProbeState>(self)->borrow_flag.load()));
}

// The text needs the value, so repr() takes a shared borrow too and can fail with a borrow error
// as get() can.
ObjectResult probe_repr(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<ProbeState>(self));
  return make_str(fmt::format("Probe(value={})", text::record(me.payload.value)));
}

// --- functions ---------------------------------------------------------------

// raise_error(kind, message="", os_errno=0): the exception an Error of that kind becomes.
ObjectResult raise_error(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"kind", "message", "os_errno"};
  static const Signature sig{"raise_error", nullptr, positional, 1, {}};
  PyObject* bound[3];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(kind, pyargs::extract_string(bound[0], "kind"));
  std::string message;
  if (bound[1]) {
    QUELLON_TRY(m, pyargs::extract_string(bound[1], "message"));
    message = m;
  }
  int err = 0;
  // Converted whatever the kind is, so a bad os_errno fails the call even for kinds that ignore
  // it. Only "os" uses the number; left out, it is 0.
  if (bound[2]) {
    QUELLON_TRY(e, pyargs::to_int<int>(bound[2]));
    err = e;
  }
  // The kinds are compared in turn, and a name that matches none of them falls through to a
  // runtime error instead of being rejected. So "key" gives Error::key, while "runtime" and a
  // misspelt "keys" both give Error::runtime.
  Error e = kind == "value"     ? Error::value(message)
            : kind == "key"     ? Error::key(message)
            : kind == "index"   ? Error::index(message)
            : kind == "type"    ? Error::type(message)
            : kind == "os"      ? Error::os(err, message)
            : kind == "not_implemented" ? Error::not_implemented(message)
            : kind == "memory"  ? Error::memory(message)
                                        : Error::runtime(message);
  return fail(PyError::from(e));
}

ObjectResult panic(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"message"};
  static const Signature sig{"panic", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(message, pyargs::extract_string(bound[0], "message"));
  // No return follows, so this relies on internal_error not returning normally.
  internal_error(message);
}

// open_file(path): opens a file for reading; a failure is the system's file error.
ObjectResult open_file(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"path"};
  static const Signature sig{"open_file", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(path, pyargs::extract_string(bound[0], "path"));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // errno has to be read straight after fopen, before another library call can overwrite it.
  if (!f) return fail(PyError::from(Error::os(errno, "")));
  // Only whether the file opens matters: the handle is closed unread and True is returned.
  std::fclose(f);
  return PyRef::borrow(Py_True);
}

// contiguous_sum(array): the sum of a float64 array that must be one block.
ObjectResult contiguous_sum(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"array"};
  static const Signature sig{"contiguous_sum", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // extract_f64_array is not given the argument's name, so noted() supplies it for the error. The
  // same pairing is used below wherever a converter takes no name.
  QUELLON_TRY(view, noted(pyargs::extract_f64_array(bound[0]), "array"));
  // A view whose elements do not lie in one block fails here instead of being copied into one.
  QUELLON_TRY(data, view.contiguous_f64());
  // The start value must be 0.0 and not 0: accumulate sums in the type of its start value, and an
  // int would cut off the fraction at each step. An empty array gives 0.0.
  return to_py(std::accumulate(data.begin(), data.end(), 0.0));
}

// signature(a, b, c, d=None, *, e, f=None): the bound values (None when not given).
ObjectResult signature(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"a", "b", "c", "d"};
  static constexpr KeywordParam keywords[] = {{"e", true}, {"f", false}};
  static const Signature sig{"signature", nullptr, positional, 3, keywords};
  // One slot for each of the four positionals, followed by the two keyword-only names.
  // `signature(1, 2, 3, e=5)` therefore gives (1, 2, 3, None, 5, None). The array size, the tuple
  // size and the loop bound have to change together with the name lists.
  PyObject* bound[6];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  PyRef out = expect_object(PyTuple_New(6));
  // PyTuple_SetItem takes over the reference it is given, while `bound` holds borrowed ones, so
  // each item needs a new reference first. Without it the tuple would later release references it
  // never owned.
  for (int i = 0; i < 6; ++i) PyTuple_SetItem(out.get(), i, Py_NewRef(bound[i] ? bound[i] : Py_None));
  return out;
}

// An absent pair becomes None, a present one a tuple of two floats.
PyRef pair_to_py(const std::optional<std::pair<double, double>>& p) {
  if (!p) return PyRef::borrow(Py_None);
  return expect_object(Py_BuildValue("(dd)", p->first, p->second));
}

// extract(kind, value): runs one argument converter and returns what it yields.
ObjectResult extract(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"kind", "value"};
  // Only `kind` is required, so `value` can be left out. That lets the caller tell a missing
  // argument (null) from an explicit None.
  static const Signature sig{"extract", nullptr, positional, 1, {}};
  PyObject* bound[2];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(kind, pyargs::extract_string(bound[0], "kind"));
  PyObject* v = bound[1];
  // The check that `value` was given is kept apart so that the converters able to take a null
  // pointer can run before it.
  auto need = [&]() -> PyResult<void> {
    if (!v) return fail(PyError::type_error("value required"));
    return {};
  };
  // This kind, "zs" and "probes" come before the need() check on purpose: their converters receive
  // null when the value is left out, which exercises their handling of an absent argument.
  if (kind == "pec") {
    QUELLON_TRY(r, pyargs::extract_pec_tags(v));
    return pyconv::usize_slice_into_list(r);
  }
  if (kind == "zs") {
    QUELLON_TRY(r, pyargs::extract_zs(v));
    return pair_to_py(r);
  }
  if (kind == "probes") {
    QUELLON_TRY(r, pyargs::extract_probes(v));
    if (!r) return PyRef::borrow(Py_None);
    return pyconv::usize_slice_into_list(*r);
  }
  // From here on `v` is not null, which the converters below may count on. An unknown kind given
  // without a value is therefore reported as "value required", not as an unknown converter.
  QUELLON_TRY_STATUS(need());
  if (kind == "f64") {
    QUELLON_TRY(r, pyargs::extract_f64(v, "value"));
    return to_py(r);
  }
  if (kind == "usize") {
    QUELLON_TRY(r, pyargs::extract_usize(v, "value"));
    return expect_object(PyLong_FromUnsignedLongLong(r));
  }
  if (kind == "port") {
    QUELLON_TRY(r, pyargs::extract_port(v));
    if (!r) return PyRef::borrow(Py_None);
    return expect_object(PyLong_FromLong(*r));
  }
  if (kind == "u8") {
    QUELLON_TRY(r, noted(pyargs::to_int<std::uint8_t>(v), "value"));
    return expect_object(PyLong_FromLong(r));
  }
  if (kind == "bool") {
    QUELLON_TRY(r, pyargs::extract_bool(v, "value"));
    return PyRef::borrow(r ? Py_True : Py_False);
  }
  if (kind == "string") {
    QUELLON_TRY(r, pyargs::extract_opt_string(v, "value"));
    if (!r) return PyRef::borrow(Py_None);
    return make_str(*r);
  }
  if (kind == "choice") {
    // The unary plus turns the captureless lambda into a plain function pointer, so the
    // alternatives in the list share one type.
    auto name = +[](PyObject* x) -> PyResult<std::string> {
      QUELLON_TRY(text, pyargs::to_string(x));
      return "name:" + text;
    };
    auto probe = +[](PyObject* x) -> PyResult<std::string> {
      QUELLON_TRY(me, pyargs::extract_native<ProbeState>(x));
      return "probe:" + text::record(me.payload.value);
    };
    // Each alternative pairs a description with its converter, and the prefix in the result shows
    // which one accepted the value: the string "abc" comes back as "name:abc".
    QUELLON_TRY(r, noted(pyargs::extract_choice<std::string>(v, {{"a name (str)", name}, {"a Probe", probe}}),
                         "value"));
    return make_str(r);
  }
  if (kind == "choice_number") {
    auto name = +[](PyObject* x) -> PyResult<std::string> {
      QUELLON_TRY(text, pyargs::to_string(x));
      return "name:" + text;
    };
    auto number = +[](PyObject* x) -> PyResult<std::string> {
      QUELLON_TRY(value, pyargs::to_f64(x));
      return "number:" + text::record(value);
    };
    // Unlike "choice", the result is not passed through noted(), so no argument name is added to a
    // failure here.
    QUELLON_TRY(r, pyargs::extract_choice<std::string>(v, {{"a name (str)", name}, {"a number", number}}));
    return make_str(r);
  }
  if (kind == "band") {
    QUELLON_TRY(r, pyargs::extract_band(v));
    return pair_to_py(r);
  }
  return fail(PyError::value_error(fmt::format("unknown converter '{}'", kind)));
}

// numpy_check(abi, feature, endianness): the loader's version checks on given values.
ObjectResult numpy_check(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"abi", "feature", "endianness"};
  static const Signature sig{"numpy_check", nullptr, positional, 3, {}};
  PyObject* bound[3];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(abi, pyargs::to_int<std::uint32_t>(bound[0]));
  QUELLON_TRY(feature, pyargs::to_int<std::uint32_t>(bound[1]));
  QUELLON_TRY(endian, pyargs::to_int<int>(bound[2]));
  // The versions come from the caller and not from the loaded NumPy, so a mismatch can be tried
  // without installing another one. None is returned when the check passes.
  QUELLON_TRY_STATUS(numpy::check_versions(abi, feature, endian));
  return PyRef::borrow(Py_None);
}

// read_probe(probe): the value of a Probe lent for the call.
ObjectResult read_probe(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"probe", "callback"};
  static const Signature sig{"read_probe", nullptr, positional, 1, {}};
  PyObject* bound[2];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // `probe` holds the loan until the function returns, so it covers the callback as well as the
  // final read.
  QUELLON_TRY(probe, noted(pyargs::extract_native<ProbeState>(bound[0]), "probe"));
  if (bound[1]) QUELLON_TRY_STATUS(call0(bound[1]));  // runs while the probe is lent
  // The value is read after the callback, whose own result is dropped. If the callback raises, its
  // exception is returned and the value is not read.
  return to_py(probe.payload.value);
}

// call_with(fn, x, kwargs): fn(x, **kwargs), or fn(**kwargs) when x is None.
ObjectResult call_with(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"fn", "x", "kwargs"};
  static const Signature sig{"call_with", nullptr, positional, 3, {}};
  PyObject* bound[3];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // All three arguments are required, so None is how a caller says "no keywords"; it becomes the
  // null pointer tested below.
  PyObject* kwargs = bound[2] == Py_None ? nullptr : bound[2];
  // Must come before the conversion of x, which expects a number and not None.
  if (bound[1] == Py_None) return pyconv::call_kwargs(bound[0], kwargs);
  QUELLON_TRY(x, pyargs::extract_f64(bound[1], "x"));
  if (!kwargs) return pyconv::call_f64(bound[0], x);
  return pyconv::call_f64_kwargs(bound[0], x, kwargs);
}

// conversions(): a dict with one entry per result converter.
ObjectResult conversions(PyObject*) {
  using namespace pyconv;
  PyRef d = expect_object(PyDict_New());
  PyObject* o = d.get();
  // The last entry is the largest 64-bit unsigned value; it would come out as -1 if a converter
  // went through a signed type.
  const std::vector<std::uint64_t> idx{3, 0, 18446744073709551615ull};
  QUELLON_TRY_STATUS(dict_set_f64(o, "f64", -0.5));
  QUELLON_TRY_STATUS(dict_set_opt_f64(o, "opt_f64", std::nullopt));
  QUELLON_TRY_STATUS(dict_set_bool(o, "bool", true));
  QUELLON_TRY_STATUS(dict_set_u64(o, "u64", 18446744073709551615ull));
  QUELLON_TRY_STATUS(dict_set_usize(o, "usize", 7));
  QUELLON_TRY_STATUS(dict_set_vec3(o, "vec3", {1.0, 2.0, 3.0}));
  QUELLON_TRY_STATUS(dict_set_usize_list(o, "usize_list", idx));
  QUELLON_TRY_STATUS(dict_set_usize_vec(o, "usize_vec", {}));
  // The middle frame is empty and the last holds the largest 16-bit signed value, so both a frame
  // without entries and the upper limit are covered.
  QUELLON_TRY_STATUS(dict_set_frames(o, "frames_e", {{1, -2}, {}, {32767}}));
  QUELLON_TRY_STATUS(dict_set_footprint(o, {0.0, 1.0, 2.0, 3.0}));
  QUELLON_TRY_STATUS(dict_set_cond_diag(o, std::array<double, 3>{5.8e7, 5.8e7, 1.0}));
  QUELLON_TRY_STATUS(dict_set_warnings(o, {"first", "zweite ü"}));
  // Written as a subtraction because 2147483648 does not fit a 32-bit int: the literal would take
  // a wider type before the minus sign is applied.
  QUELLON_TRY_STATUS(dict_set_object(o, "i32", i32_vec_into_list({-2147483647 - 1, 5})));
  QUELLON_TRY_STATUS(dict_set_object(o, "i16", i16_vec_into_list({-32768})));
  QUELLON_TRY_STATUS(dict_set_object(o, "bbox", bbox_into_list({0, 1, 2, 3, 4, 5})));
  // The callback turns each record into a Python object, here ten times its number, so {1, 2}
  // becomes the list [10, 20].
  QUELLON_TRY(records, records_into_list(std::vector<int>{1, 2},
                                         [](int r) -> PyResult<PyRef> { return to_py(std::int64_t{r} * 10); }));
  QUELLON_TRY_STATUS(dict_set_object(o, "records", std::move(records)));
  return d;
}

// release_without_lock(obj): takes a reference to obj and lets go of it on a
// worker thread while the interpreter lock is released.
ObjectResult release_without_lock(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"obj"};
  static const Signature sig{"release_without_lock", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // The extra reference is taken while the interpreter lock is still held. The caller keeps its
  // own reference to the argument during the call, so the object outlives the release on the
  // worker.
  PyRef ref = PyRef::borrow(bound[0]);
  {
    // The block bounds the time without the lock. The worker is joined inside it, so the release
    // has happened before the lock is taken back, and None's reference count is touched only after
    // that.
    AllowThreads unlocked;
    // Moving `ref` into the lambda leaves the outer PyRef empty, so the reference is let go once,
    // on the worker. `mutable` is needed because reset() changes the captured copy.
    std::thread([r = std::move(ref)]() mutable { r.reset(); }).join();
  }
  return PyRef::borrow(Py_None);
}

// allocation_failure(): a native allocation that cannot be met.
ObjectResult allocation_failure(PyObject*) { throw std::bad_alloc(); }

// transient_estimate(n_dof, steps, n_rec, driven, method, krylov_dim, warmup): the
// parts of a transient run's estimated peak, a list of (part, bytes).
ObjectResult transient_estimate(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"n_dof", "steps", "n_rec", "driven", "method", "krylov_dim", "warmup"};
  static const Signature sig{"transient_estimate", nullptr, positional, 7, {}};
  PyObject* bound[7];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(n, pyargs::extract_usize(bound[0], "n_dof"));
  QUELLON_TRY(steps, pyargs::extract_usize(bound[1], "steps"));
  QUELLON_TRY(n_rec, pyargs::extract_usize(bound[2], "n_rec"));
  QUELLON_TRY(driven, pyargs::extract_bool(bound[3], "driven"));
  QUELLON_TRY(method, pyargs::extract_string(bound[4], "method"));
  QUELLON_TRY(m, pyargs::extract_usize(bound[5], "krylov_dim"));
  QUELLON_TRY(warmup, pyargs::extract_usize(bound[6], "warmup"));
  // The method name and sizes go through the same parser as run settings, so an invalid
  // combination fails here, before an estimate is made. The device is fixed to the CPU.
  QUELLON_TRY(settings, from_result(td::parse_run_settings(method, "cpu", m, warmup, false)));
  return estimate_into_list(td::transient_peak(n, steps, n_rec, driven, settings));
}

// array_of(n, shape): n float64 values handed over as an array of `shape` (which need
// not fit them).
ObjectResult array_of(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"n", "shape"};
  static const Signature sig{"array_of", nullptr, positional, 2, {}};
  PyObject* bound[2];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(n, pyargs::extract_usize(bound[0], "n"));
  QUELLON_TRY(dims, noted(pyargs::to_list(bound[1], &pyargs::to_usize), "shape"));
  std::vector<numpy::npy_intp> shape(dims.begin(), dims.end());
  // n and the shape are passed on without being compared, which leaves a mismatch to into_array.
  // Six values fit a shape of (2, 3); five do not.
  return numpy::into_array(std::vector<double>(n, 1.0), shape);
}

// pool_threads(): the size of the shared pool (starts it).
ObjectResult pool_threads(PyObject*) { return to_py(std::uint64_t{pool::num_threads()}); }

// solver_log_level(): the sparse solver's log level, as its name.
ObjectResult solver_log_level(PyObject*) { return to_py(kestrix::to_text(kestrix::log::level())); }

ObjectResult sealed_repr(PyObject* self) {
  return make_str(fmt::format("Sealed({})", immutable_payload<SealedRecord>(self).n));
}

// sealed(n): a new Sealed object, made natively.
ObjectResult sealed(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"n"};
  static const Signature sig{"sealed", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(n, noted(pyargs::to_i64(bound[0]), "n"));
  // Made without a subtype from Python, as the class has no constructor: this is the native route
  // to a Sealed object.
  return create_object(SealedRecord{n});
}

// sample_waveform(waveform, times, signals=False, texts=False): a run's drive made from
// `waveform`, sampled at each time (with a signal check after each sample when asked);
// a failure raises the exception the run's error slot holds, or with `texts` returns
// the failure's text. None for no waveform.
ObjectResult sample_waveform(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"waveform", "times", "signals", "texts"};
  static const Signature sig{"sample_waveform", nullptr, positional, 2, {}};
  PyObject* bound[4];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // The times are converted before the waveform is looked at, so a bad time fails the call even
  // when the waveform is None.
  QUELLON_TRY(times, pyargs::to_list(bound[1], &pyargs::to_f64));
  bool signals = false, texts = false;
  if (bound[2]) {
    QUELLON_TRY(b, pyargs::extract_bool(bound[2], "signals"));
    signals = b;
  }
  if (bound[3]) {
    QUELLON_TRY(b, pyargs::extract_bool(bound[3], "texts"));
    texts = b;
  }
  // Must be declared before the waveform: a callable waveform keeps a reference to the slot, and
  // locals are destroyed in reverse order, so the slot outlives it.
  ErrorSlot slot;
  std::unique_ptr<td::Waveform> w = make_waveform(bound[0], slot);
  if (!w) return PyRef::borrow(Py_None);
  // Prefers the original Python exception, which keeps its type, and empties the slot in doing so.
  // If the slot holds none, as when a failure did not come from Python, the text is wrapped in a
  // RuntimeError.
  auto raise_slot = [&](const std::string& text) -> PyError {
    std::optional<PyError> e = slot.take();
    return e ? std::move(*e) : PyError::runtime_error(text);
  };
  std::vector<double> values;
  for (double t : times) {
    auto v = w->sample(t);
    // With `texts` the failure is an ordinary string result, and an exception left in the slot is
    // dropped along with it. The flag has no effect on a failed signal check, which raises either
    // way.
    if (!v && texts) return make_str(v.error());
    if (!v) return fail(raise_slot(v.error()));
    values.push_back(*v);
    // A KeyboardInterrupt raised by the callable does not fail the sample: it yields 0.0 and marks
    // the slot. This check then finds the mark and raises, so the list holding that 0.0 is
    // discarded. Without `signals` no check follows, and the 0.0 stays in the returned list.
    if (signals)
      if (auto text = check_signals(slot)) return fail(raise_slot(*text));
  }
  return pyconv::list_of<double>(values);
}

}  // namespace

ClassSpec NativeClass<ProbeState>::spec() {
  // Python keeps pointers into the method and property tables instead of copying them, so they
  // must be static and outlive the type. Each ends with a sentinel entry that has to stay last.
  static PyMethodDef methods[] = {
      method<probe_get>("get"),
      method<probe_set>("set"),
      method<probe_with<true>>("modify_with"),
      method<probe_with<false>>("read_with"),
      method<probe_samples>("samples"),
      kEndMethods,
  };
  // `borrow_flag` is registered with a getter alone, which makes it read-only from Python.
  static PyGetSetDef properties[] = {
      property<probe_get, probe_set_value>("value"),
      property<probe_borrow_flag>("borrow_flag"),
      kEndProperties,
  };
  ClassSpec spec = class_spec<ProbeState>("quellon._testing.Probe", nullptr);
  spec.constructor = &constructor_entry<probe_new>;
  spec.repr = &repr_entry<probe_repr>;
  spec.methods = methods;
  spec.properties = properties;
  return spec;
}

ClassSpec NativeClass<SealedRecord>::spec() {
  // The constructor is left unset, unlike Probe's, so the objects come from sealed() and not from
  // calling the class.
  ClassSpec spec = class_spec<SealedRecord>("builtins.Sealed", "A record made only by native code.");
  spec.repr = &repr_entry<sealed_repr>;
  return spec;
}

// Keeps the parts in the order of the estimate and returns an empty list if there are none.
ObjectResult estimate_into_list(const memory::PeakEstimate& estimate) {
  PyRef out = expect_object(PyList_New(0));
  for (const auto& [name, bytes] : estimate.parts) {
    // The "K" format reads an unsigned long long from a variable argument list, where the compiler
    // converts nothing to fit, so the cast has to match it exactly.
    PyRef item = expect_object(Py_BuildValue("(sK)", name.c_str(), static_cast<unsigned long long>(bytes)));
    // PyList_Append takes its own reference, so `item` can release its own at the end of each
    // pass.
    if (PyList_Append(out.get(), item.get()) != 0) return fail(PyError::fetch());
  }
  return out;
}

// Builds the submodule completely before the parent sees it. A failure at any step returns early,
// and the half-filled module is released with `sub`.
PyResult<void> add_testing_module(PyObject* module) {
  // Static because a Python function object keeps a pointer to its PyMethodDef. The range-for
  // below visits each entry, so unlike the class tables this one must not end with a sentinel.
  static PyMethodDef functions[] = {
      method<sealed>("sealed"),
      method<release_without_lock>("release_without_lock"),
      method<read_probe>("read_probe"),
      method<call_with>("call_with"),
      method<conversions>("conversions"),
      method<raise_error>("raise_error"),
      method<panic>("panic"),
      method<allocation_failure>("allocation_failure"),
      method<transient_estimate>("transient_estimate"),
      method<open_file>("open_file"),
      method<contiguous_sum>("contiguous_sum"),
      method<array_of>("array_of"),
      method<signature>("signature"),
      method<extract>("extract"),
      method<numpy_check>("numpy_check"),
      method<pool_threads>("pool_threads"),
      method<solver_log_level>("solver_log_level"),
      method<sample_waveform>("sample_waveform"),
  };
  // PyModule_New only creates the module under this name; it does not enter it in sys.modules. It
  // becomes reachable through the attribute set at the end.
  PyRef sub = PyRef::steal(PyModule_New("quellon._native._testing"));
  if (!sub) return fail(PyError::fetch());
  for (PyMethodDef& def : functions) QUELLON_TRY_STATUS(module_add_function(sub.get(), &def));
  QUELLON_TRY_STATUS(add_geometry_testing(sub.get()));
  QUELLON_TRY_STATUS(add_fd_testing(sub.get()));
  QUELLON_TRY_STATUS(add_step_testing(sub.get()));
  QUELLON_TRY_STATUS(add_rfic_testing(sub.get()));
  QUELLON_TRY_STATUS(add_layout_testing(sub.get()));
  QUELLON_TRY_STATUS(module_add(sub.get(), "Probe", reinterpret_cast<PyObject*>(type_object<ProbeState>())));
  QUELLON_TRY_STATUS(module_add(sub.get(), "Sealed", reinterpret_cast<PyObject*>(type_object<SealedRecord>())));
  QUELLON_TRY_STATUS(module_add(sub.get(), "PanicException", panic_exception_type()));
  // Setting the attribute adds a reference held by the parent, so the submodule lives on after
  // `sub` lets go of its own.
  if (PyObject_SetAttrString(module, "_testing", sub.get()) < 0) return fail(PyError::fetch());
  return {};
}

}  // namespace quellon::py
