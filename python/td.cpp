/*
 * Makes the native Gaussian pulse available to Python as a callable, read-only object.
 * Construction converts the arguments, refuses values that would make the pulse NaN and stores the
 * numbers in a new object. A call turns its time argument into a float64 array, evaluates the
 * pulse entry by entry in C++ and returns a float for a 0-d input, else an array of the input's
 * shape. The payload does not change after construction, so calls, getters and repr read it
 * without taking a borrow. The class spec at the end ties these functions to the Python type.
 */
#include "python/td.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "common/text_format.hpp"
#include "python/args.hpp"
#include "python/numpy_api.hpp"
#include "python/pyargs.hpp"

namespace quellon::py {
namespace {

using td::GaussianPulse;

constexpr const char* kPulseDoc =
    "GaussianPulse(*, t0, tau, f0=None)\n"
    "--\n"
    "\n"
    "A Gaussian pulse, optionally modulated by a sinusoidal carrier.\n"
    "\n"
    "``g(t) = exp(-((t-t0)/tau)^2) * cos(2*pi*f0*(t-t0))``\n"
    "\n"
    "With ``f0 = None`` the bare Gaussian is a smooth broadband pulse; with a\n"
    "carrier it is a band-limited pulse centred on ``f0``. The pulse is\n"
    "native: a time-domain run samples it without a call into Python\n"
    "per step. Calling it evaluates ``g`` at a time or an array of times.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "t0 : float\n"
    "    Pulse-centre time, in the simulation's time units (seconds in SI).\n"
    "tau : float\n"
    "    Gaussian width (the `1/e` half-width), in the same time units.\n"
    "f0 : float, optional\n"
    "    Carrier frequency in the reciprocal units (Hz in SI); omit for a\n"
    "    bare Gaussian.";

ObjectResult pulse_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr KeywordParam keywords[] = {{"t0", true}, {"tau", true}, {"f0", false}};
  // The positional list is empty and its required count is 0, so t0, tau and f0 can be given by
  // keyword only; the flags in the keyword table make the first two mandatory.
  static const Signature sig{"__new__", "GaussianPulse", {}, 0, keywords};
  PyObject* bound[3];
  QUELLON_TRY_STATUS(bind_arguments(sig, args, kwargs, bound));
  QUELLON_TRY(t0, pyargs::extract_f64(bound[0], "t0"));
  QUELLON_TRY(tau, pyargs::extract_f64(bound[1], "tau"));
  QUELLON_TRY(f0, pyargs::extract_opt_f64_arg(bound[2], "f0"));
  // Values that make the pulse NaN (0/0 at t0 for tau = 0, a NaN anywhere, cos(inf) for
  // an infinite carrier) would drive a run with NaN; infinite t0 or tau give 0 or 1.
  if (std::isnan(t0)) return fail(PyError::value_error("t0 must be a number, got NaN"));
  // A negative tau passes: the pulse depends on the square of (t-t0)/tau, so -2 and 2 give the
  // same values.
  if (std::isnan(tau) || tau == 0.0)
    return fail(PyError::value_error(fmt::format("tau must be non-zero, got {}", text::plain(tau))));
  // An f0 that was left out is valid and means no carrier, so the finiteness test applies to a
  // present value only.
  if (f0 && !std::isfinite(*f0))
    return fail(PyError::value_error(fmt::format("f0 must be finite, got {}", text::plain(*f0))));
  return create_object(subtype, GaussianPulse{t0, tau, f0});
}

// The times of a call as a float64 array: a float64 array as it is, a sequence of
// numbers as a 1-d array, anything else through NumPy's conversion. Only a sequence
// that does not convert (TypeError, ValueError) goes on to NumPy; any other exception
// raised while it is read (KeyboardInterrupt, MemoryError, ...) ends the call.
PyResult<numpy::ArrayView> times_of(PyObject* t) {
  // A float64 array takes this path without a copy of its values; a failure here is dropped, since
  // the later paths may still accept the object.
  if (auto a = pyargs::extract_f64_array(t)) return std::move(a).value();
  // A str is also a sequence, so it is excluded by hand and goes straight to NumPy's conversion.
  if (!PyUnicode_Check(t) && PySequence_Check(t)) {
    auto items = pyargs::to_list(t, &pyargs::to_f64);
    if (items) {
      QUELLON_TRY(array, numpy::into_array(std::move(items).value()));
      return pyargs::extract_f64_array(array.get());
    }
    // A TypeError or ValueError is dropped here and NumPy judges the same object again. A nested
    // list such as [[0, 1], [2, 3]] takes this way, because its items are lists and not numbers.
    py::PyError e = std::move(items).error();
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) return fail(std::move(e));
  }
  return numpy::as_f64_array(t);
}

ObjectResult pulse_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* positional[] = {"t"};
  static const Signature sig{"__call__", "GaussianPulse", positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, args, kwargs, bound));
  const GaussianPulse& p = immutable_payload<GaussianPulse>(self);
  QUELLON_TRY(times, times_of(bound[0]));

  std::size_t n = times.size();
  std::vector<double> g(n);
  // A contiguous array is indexed as plain doubles; a strided one has its element located from the
  // flat index on each read.
  auto time = [&](std::size_t i) {
    return times.contiguous ? reinterpret_cast<const double*>(times.data)[i]
                            : times.at_flat<double>(i);
  };
  if (p.f0) {
    // The angular frequency is the same for the whole array, so it is worked out once before the
    // loop.
    double omega = td::carrier_omega(*p.f0);
    for (std::size_t i = 0; i < n; ++i) g[i] = td::modulated_gaussian(p.t0, p.tau, omega, time(i));
  } else {
    for (std::size_t i = 0; i < n; ++i) g[i] = td::gaussian_envelope(p.t0, p.tau, time(i));
  }
  // A 0-d input has exactly one element, so g[0] exists, and a scalar t gives a plain Python
  // float.
  if (times.ndim == 0) return expect_object(PyFloat_FromDouble(g[0]));
  return numpy::into_array(std::move(g), std::span<const numpy::npy_intp>(times.shape, times.ndim));
}

// The text has the keyword form of the constructor, and f0 is left out for a bare Gaussian.
ObjectResult pulse_repr(PyObject* self) {
  const GaussianPulse& p = immutable_payload<GaussianPulse>(self);
  std::string text = p.f0 ? fmt::format("GaussianPulse(t0={}, tau={}, f0={})", text::exponent(p.t0),
                                        text::exponent(p.tau), text::exponent(*p.f0))
                          : fmt::format("GaussianPulse(t0={}, tau={})", text::exponent(p.t0),
                                        text::exponent(p.tau));
  return make_str(text);
}

ObjectResult get_t0(PyObject* self) {
  return expect_object(PyFloat_FromDouble(immutable_payload<GaussianPulse>(self).t0));
}
ObjectResult get_tau(PyObject* self) {
  return expect_object(PyFloat_FromDouble(immutable_payload<GaussianPulse>(self).tau));
}
ObjectResult get_f0(PyObject* self) {
  const auto& f0 = immutable_payload<GaussianPulse>(self).f0;
  if (!f0) return PyRef::borrow(Py_None);
  return expect_object(PyFloat_FromDouble(*f0));
}

}  // namespace

ClassSpec NativeClass<td::GaussianPulse>::spec() {
  // Static because the Python type keeps pointers into this table for as long as it lives; the
  // last entry marks its end.
  static PyGetSetDef properties[] = {
      property<get_t0>("t0", "Pulse-centre time."),
      property<get_tau>("tau", "Gaussian `1/e` half-width."),
      property<get_f0>("f0", "Carrier frequency, ``None`` for the bare Gaussian."),
      kEndProperties,
  };
  ClassSpec spec = class_spec<GaussianPulse>("quellon.GaussianPulse", kPulseDoc);
  spec.constructor = &constructor_entry<pulse_new>;
  spec.repr = &repr_entry<pulse_repr>;
  spec.call = &call_slot_entry<pulse_call>;
  spec.properties = properties;
  return spec;
}

}  // namespace quellon::py
