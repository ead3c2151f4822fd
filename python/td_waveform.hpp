#pragma once
// What a time-domain run needs of Python: the slot that carries a Python exception out
// of the run's callbacks, the drive waveform made from the user's object (a native
// GaussianPulse or any callable), and the check for pending signals between frames.
#include <memory>
#include <optional>
#include <string>

#include "python/py_error.hpp"
#include "td/td.hpp"

namespace quellon::py {

// At most one Python exception, left by a run's callbacks; the run raises it in place
// of its own error text. An interrupt (an exception of a signal handler, or a
// KeyboardInterrupt out of the drive) is marked: it stops the run instead.
class ErrorSlot {
 public:
  // Keeps the exception (replacing an earlier one) and returns its text,
  // "{type}: {str}".
  std::string store(PyError e);
  // The same for an interrupt.
  std::string store_interrupt(PyError e);
  // Whether the stored exception is an interrupt, and its text.
  bool interrupted() const { return interrupted_; }
  const std::string& text() const { return text_; }
  // The stored exception, if any (the slot is emptied).
  std::optional<PyError> take();

 private:
  std::optional<PyError> error_;
  std::string text_;
  bool busy_ = false;
  bool interrupted_ = false;
};

// The run's drive: none for None, the native pulse for a GaussianPulse (or subclass),
// else a Python callable sampled with one float argument.
std::unique_ptr<td::Waveform> make_waveform(PyObject* waveform, ErrorSlot& slot);

// Runs the pending signal handlers; an exception they raise (KeyboardInterrupt) goes
// to the slot as an interrupt and its text is returned, then and at every later call.
std::optional<std::string> check_signals(ErrorSlot& slot);

}  // namespace quellon::py
