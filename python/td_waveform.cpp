#include "python/td_waveform.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "python/pyconv.hpp"
#include "python/td.hpp"

namespace quellon::py {
namespace {

// A Python callable sampled once per call; a failure leaves its exception in the slot.
class CallableWaveform final : public td::Waveform {
 public:
  CallableWaveform(PyObject* fn, ErrorSlot& slot) : fn_(PyRef::borrow(fn)), slot_(slot) {}

  Result<double, std::string> sample(double t) override {
    PyResult<PyRef> value = pyconv::call_f64(fn_.get(), t);
    if (!value) {
      PyError e = std::move(value).error();
      if (!e.matches(PyExc_KeyboardInterrupt)) return fail(slot_.store(std::move(e)));
      // Ctrl-C while the drive ran: the run stops at its next check, before it keeps
      // anything this stand-in sample took part in.
      slot_.store_interrupt(std::move(e));
      return 0.0;
    }
    // -1.0 with no exception set is a genuine value.
    const double x = PyFloat_AsDouble(value->get());
    if (x == -1.0 && PyErr_Occurred()) return fail(slot_.store(PyError::fetch()));
    // NaN or infinity would spread through every later frame.
    if (!std::isfinite(x))
      return fail(slot_.store(PyError::value_error(
          fmt::format("waveform returned {} at t = {}; a drive must be finite", text::plain(x), text::plain(t)))));
    return x;
  }

 private:
  PyRef fn_;
  ErrorSlot& slot_;
};

}  // namespace

std::string ErrorSlot::store(PyError e) {
  if (busy_) internal_error("the run's error slot is already being written");
  busy_ = true;
  PyObject* value = e.value();
  text_ = type_name(value) + ": " + str_of(value, "<exception str() failed>");
  error_ = std::move(e);
  interrupted_ = false;
  busy_ = false;
  return text_;
}

std::string ErrorSlot::store_interrupt(PyError e) {
  std::string text = store(std::move(e));
  interrupted_ = true;
  return text;
}

std::optional<PyError> ErrorSlot::take() {
  std::optional<PyError> out = std::move(error_);
  error_.reset();
  interrupted_ = false;
  return out;
}

std::unique_ptr<td::Waveform> make_waveform(PyObject* waveform, ErrorSlot& slot) {
  if (!waveform || waveform == Py_None) return nullptr;
  PyTypeObject* pulse = type_object<td::GaussianPulse>();
  if (PyObject_TypeCheck(waveform, pulse))
    return std::make_unique<td::PulseWaveform>(native<td::GaussianPulse>(waveform)->payload);
  return std::make_unique<CallableWaveform>(waveform, slot);
}

std::optional<std::string> check_signals(ErrorSlot& slot) {
  if (slot.interrupted()) return slot.text();
  if (PyErr_CheckSignals() == 0) return std::nullopt;
  return slot.store_interrupt(PyError::fetch());
}

}  // namespace quellon::py
