// TdSession.from_model, the runs (transient, transfer_function) and port_signals. A run
// borrows the session exclusively, lends an ErrorSlot to the waveform and the signal
// check, and raises the exception in the slot in place of the run's own text.
#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "common/text_format.hpp"
#include "python/args.hpp"
#include "python/geometry.hpp"
#include "python/numpy_api.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/td.hpp"
#include "python/td_methods.hpp"
#include "python/td_waveform.hpp"
#include "python/warn.hpp"
#include "python/watched.hpp"

namespace quellon::py::td_methods {
namespace {

using td::PyTdSession;

}  // namespace

// Scans from the front and stops at the first hit, so {1, NaN, inf} is reported as NaN at index 1.
// An empty state passes.
std::optional<PyError> non_finite_entry(std::span<const double> y, const char* arg) {
  for (std::size_t i = 0; i < y.size(); ++i)
    if (!std::isfinite(y[i]))
      return PyError::value_error(fmt::format("{} holds {} at index {}; a state must be finite", arg,
                                              text::plain(y[i]), i));
  return std::nullopt;
}

// Extraction fails with a note naming the argument; the rank error below is made here, so it gets
// the same note by hand. Callers may then index shape up to ndim - 1 without a further check.
PyResult<numpy::ArrayView> array_of_rank(PyObject* v, const char* arg, int ndim) {
  auto extracted = noted(pyargs::extract_f64_array(v), arg);
  if (!extracted) return fail(std::move(extracted).error());
  numpy::ArrayView view = std::move(extracted).value();
  // There is no promotion between ranks: a trajectory of one frame must have shape (1, n), and a
  // plain vector of length n is refused where ndim is 2.
  if (view.ndim != ndim) {
    PyError e = PyError::type_error(fmt::format("expected a {} array, got {} dimensions",
                                                ndim == 1 ? "one-dimensional" : "two-dimensional", view.ndim));
    e.add_note(std::string("while processing '") + arg + "'");
    return fail(std::move(e));
  }
  return view;
}

namespace {

// A run driven by a GaussianPulse on elements too long for the top of its band is
// warned before it starts (a callable's band is not known before the run).
PyResult<void> warn_coarse_for_drive(const PyTdSession& s, PyObject* waveform) {
  // No waveform, or one that is not a GaussianPulse, ends the check without a warning. The type
  // test also accepts Python subclasses of GaussianPulse, whose payload is the same native pulse.
  if (!waveform || !PyObject_TypeCheck(waveform, type_object<td::GaussianPulse>())) return {};
  const td::GaussianPulse& p = native<td::GaussianPulse>(waveform)->payload;
  // A bare Gaussian counts as a carrier of frequency 0. The result of warn is returned to the
  // caller because a warnings filter can turn the warning into an exception, which must then stop
  // the run.
  if (const auto coarse = td::coarse_elements(s.op, td::pulse_band_top(p.tau, p.f0.value_or(0.0)), s.c))
    return warn(PyExc_RuntimeWarning,
                td::coarse_elements_message(*coarse,
                                            "the top of the drive's band, where its spectrum falls to half of its peak",
                                            td::TimeUnit::of_session(s.c)));
  return {};
}

// The failure of a run: the exception its callbacks left, else a RuntimeError.
PyError run_failure(ErrorSlot& slot, std::string text) {
  // The slot comes first: when a callback raised, the run's own text only reports that it was
  // stopped, while the slot holds the real exception. Taking it also empties the slot.
  if (auto e = slot.take()) return std::move(*e);
  return PyError::runtime_error(std::move(text));
}

// Gives None when the run recorded no step statistics. The casts matter because Py_BuildValue is
// variadic and reads each K as an unsigned long long, whatever was passed.
ObjectResult stats_into_py(const std::optional<td::AdaptiveStats>& stats) {
  if (!stats) return PyRef::borrow(Py_None);
  return expect_object(Py_BuildValue("(KKdd)", static_cast<unsigned long long>(stats->accepted),
                                     static_cast<unsigned long long>(stats->rejected), stats->h_min, stats->h_max));
}

}  // namespace

// Works in two stages, prepare_session and then build_session, so that the warnings of the first
// can be raised before the second starts. The first argument is unused, as the method is
// registered as static.
ObjectResult from_model(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"mesh", "model", "order", "flux", "c"};
  // Three of the five parameters are required; flux and c have null entries in bound when they are
  // left out, and the defaults below then stand.
  static const Signature sig{"from_model", "TdSession", positional, 3, {}};
  PyObject* bound[5];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(mesh, pyargs::extract_fem_mesh(bound[0], "mesh"));
  QUELLON_TRY(model, pyargs::extract_model(bound[1], "model"));
  QUELLON_TRY(order, pyargs::extract_usize(bound[2], "order"));
  std::string flux = "upwind";
  if (bound[3]) {
    QUELLON_TRY(f, pyargs::extract_string(bound[3], "flux"));
    flux = std::move(f);
  }
  double c = 299792458.0;
  if (bound[4]) {
    QUELLON_TRY(cv, pyargs::extract_f64(bound[4], "c"));
    c = cv;
  }
  // Watched: Ctrl-C stops the wave ports' mode solves.
  QUELLON_TRY(prepared, watched([&] {
                return td::prepare_session(mesh.payload.mesh, model.payload, order, flux, c, sparse_ldlt_factor());
              }));
  // Two kinds of failure are told apart: the line above returns when the watched call itself was
  // stopped, this one when the preparation ran and refused its input.
  QUELLON_TRY(translation, from_result(std::move(prepared)));
  // Said before the build: a filter that turns warnings into errors stops the call there.
  for (const std::string& w : translation.warnings)
    QUELLON_TRY_STATUS(warn(PyExc_UserWarning, w));
  // The translation is moved away here, so its warnings have to be read before this line.
  PyTdSession session = td::build_session(mesh.payload.mesh, order, std::move(translation), c);
  // The only frequencies a model names are its wave ports' f0; a run checks its drive's.
  if (const std::optional<double> f = td::wave_port_frequency(model.payload))
    if (const auto coarse = td::coarse_elements(session.op, *f, c))
      QUELLON_TRY_STATUS(warn(PyExc_RuntimeWarning,
                              td::coarse_elements_message(*coarse, "the wave ports' f0", td::TimeUnit::of_session(c))));
  return create_object(std::move(session));
}

// Converts the arguments, checks them against each other and the session, then runs the integrator
// with the waveform and the signal check as callbacks. The result is the pair (frames, stats),
// with None as stats when the integrator gives none.
ObjectResult transient(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"y0"};
  static constexpr KeywordParam keywords[] = {
      {"dt", true},     {"steps", true},  {"source_dof", false}, {"port", false},
      {"waveform", false}, {"probes", false}, {"method", false},     {"device", false},
      {"krylov_dim", false}, {"warmup", false}, {"verbose", false}};
  static const Signature sig{"transient", "TdSession", positional, 0, keywords};
  // One positional and eleven keyword parameters share this array in the order of the two tables:
  // y0 is entry 0, dt is 1 and verbose is 11. A new parameter shifts the indices used below.
  PyObject* bound[12];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // Held until the method returns, so also while the run calls back into a Python waveform.
  QUELLON_TRY(me, borrow_exclusive<PyTdSession>(self));
  // Lives at function scope because y0 below is a span over the array that this view describes.
  std::optional<numpy::ArrayView> y0_view;
  if (bound[0] && bound[0] != Py_None) {
    QUELLON_TRY(v, array_of_rank(bound[0], "y0", 1));
    y0_view = std::move(v);
  }
  QUELLON_TRY(dt, pyargs::extract_f64(bound[1], "dt"));
  QUELLON_TRY(steps, pyargs::extract_usize(bound[2], "steps"));
  std::optional<std::uint64_t> source_dof;
  if (bound[3] && bound[3] != Py_None) {
    QUELLON_TRY(d, pyargs::extract_usize(bound[3], "source_dof"));
    source_dof = d;
  }
  QUELLON_TRY(port, pyargs::extract_port(bound[4]));
  PyObject* waveform_object = bound[5];
  QUELLON_TRY(probes, pyargs::extract_probes(bound[6]));
  QUELLON_TRY(method, pyargs::extract_opt_string(bound[7], "method"));
  std::string device = "cpu";
  if (bound[8]) {
    QUELLON_TRY(d, pyargs::extract_string(bound[8], "device"));
    device = std::move(d);
  }
  std::uint64_t krylov_dim = 40, warmup = 0;
  if (bound[9]) {
    QUELLON_TRY(m, pyargs::extract_usize(bound[9], "krylov_dim"));
    krylov_dim = m;
  }
  if (bound[10]) {
    QUELLON_TRY(w, pyargs::extract_usize(bound[10], "warmup"));
    warmup = w;
  }
  bool verbose = true;
  if (bound[11]) {
    QUELLON_TRY(v, pyargs::extract_bool(bound[11], "verbose"));
    verbose = v;
  }

  QUELLON_TRY(settings, from_result(td::parse_run_settings(method, device, krylov_dim, warmup, verbose)));
  std::optional<std::span<const double>> y0;
  if (y0_view) {
    // The values are read in place, so a strided y0 is refused by this call and not copied.
    QUELLON_TRY(y, y0_view->contiguous_f64());
    y0 = y;
  }
  if (source_dof && port)
    return fail(PyError::value_error("pass either source= (point) or port= (modal port), not both"));
  PyTdSession& s = me.payload;
  // Stays at its default when neither port nor source_dof is given, which is a run without a
  // drive.
  td::SourceSpec source;
  if (port) {
    const std::int64_t tag = *port;
    // port_indices works on a list of face tags; a one-element span over the local tag asks for a
    // single port, whose index is then the front of the result.
    QUELLON_TRY(index, from_result(td::port_indices(s.op, s.port_tags, std::span<const std::int64_t>(&tag, 1))));
    source = td::PortSource{index.front()};
  } else if (source_dof) {
    source = td::PointSource{*source_dof};
  }
  if (y0)
    if (auto bad = td_methods::non_finite_entry(*y0, "y0")) return fail(std::move(*bad));
  // Without a source the waveform drives nothing, so its band is not compared with the mesh.
  if (port || source_dof) QUELLON_TRY_STATUS(warn_coarse_for_drive(s, waveform_object));
  // Declared before the waveform, which is given a reference to it: locals are destroyed in
  // reverse order, so the slot outlives the waveform.
  ErrorSlot slot;
  const std::unique_ptr<td::Waveform> waveform = make_waveform(waveform_object, slot);
  auto run = td::run_transient(s, y0, steps, source, waveform.get(), dt, probes, settings,
                               [&slot] { return check_signals(slot); });
  if (!run) return fail(run_failure(slot, std::move(run).error()));
  td::RunOutput out = std::move(run).value();
  // An interrupted run returns the frames it finished, as a sweep returns its
  // frequencies; the KeyboardInterrupt is spent. One that came once every frame was
  // done is raised, as it would be after the call returned.
  if (slot.interrupted()) {
    // A complete run has steps + 1 rows, the initial state and one per step. With steps = 100, 101
    // rows mean that the interrupt came after the last frame and is raised, while 60 rows are
    // returned as a partial result.
    if (out.rows > steps) return fail(*slot.take());
    (void)slot.take();
  }
  // A warnings filter set to raise makes either loop return early, and the frames are then dropped
  // with the output.
  for (const std::string& w : out.fallbacks) QUELLON_TRY_STATUS(warn(PyExc_UserWarning, w));
  for (const std::string& w : out.warnings) QUELLON_TRY_STATUS(warn(PyExc_RuntimeWarning, w));
  // One row per recorded frame; the columns are the recorded entries, so a full run of 100 steps
  // with three probes gives (101, 3).
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(out.rows), static_cast<numpy::npy_intp>(out.cols)};
  QUELLON_TRY(frames, numpy::into_array(std::move(out.frames), shape));
  QUELLON_TRY(stats, stats_into_py(out.stats));
  // PyTuple_Pack takes its own references, so frames and stats can release theirs on return.
  return expect_object(PyTuple_Pack(2, frames.get(), stats.get()));
}

ObjectResult transfer_function(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"source_dof", "probe_dof", "pulse"};
  static constexpr KeywordParam keywords[] = {{"dt", true},      {"steps", true},      {"method", false},
                                              {"device", false}, {"krylov_dim", false}, {"verbose", false}};
  static const Signature sig{"transfer_function", "TdSession", positional, 3, keywords};
  // Three positional entries come first, then the six keywords, so dt is entry 3 and verbose is
  // entry 8.
  PyObject* bound[9];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyTdSession>(self));
  QUELLON_TRY(source_dof, pyargs::extract_usize(bound[0], "source_dof"));
  QUELLON_TRY(probe_dof, pyargs::extract_usize(bound[1], "probe_dof"));
  // Holds a reference of its own, so the pulse stays alive while the run may call it.
  const PyRef pulse = PyRef::borrow(bound[2]);
  QUELLON_TRY(dt, pyargs::extract_f64(bound[3], "dt"));
  QUELLON_TRY(steps, pyargs::extract_usize(bound[4], "steps"));
  QUELLON_TRY(method, pyargs::extract_opt_string(bound[5], "method"));
  std::string device = "cpu";
  if (bound[6]) {
    QUELLON_TRY(d, pyargs::extract_string(bound[6], "device"));
    device = std::move(d);
  }
  std::uint64_t krylov_dim = 40;
  if (bound[7]) {
    QUELLON_TRY(m, pyargs::extract_usize(bound[7], "krylov_dim"));
    krylov_dim = m;
  }
  bool verbose = true;
  if (bound[8]) {
    QUELLON_TRY(v, pyargs::extract_bool(bound[8], "verbose"));
    verbose = v;
  }
  // The 0 is the warmup, which this method does not offer as an argument.
  QUELLON_TRY(settings, from_result(td::parse_run_settings(method, device, krylov_dim, 0, verbose)));
  QUELLON_TRY_STATUS(warn_coarse_for_drive(me.payload, pulse.get()));
  ErrorSlot slot;
  const std::unique_ptr<td::Waveform> waveform = make_waveform(pulse.get(), slot);
  auto result = td::transfer_function(me.payload, source_dof, probe_dof, waveform.get(), dt, steps, settings,
                                      [&slot] { return check_signals(slot); });
  // A failed run is handled before result is read; the slot's exception, if there is one, replaces
  // the run's text. The check after it covers an interrupt noted although the run itself
  // succeeded.
  if (!result) return fail(run_failure(slot, std::move(result).error()));
  // A spectrum of a cut run means nothing: the interrupt is raised.
  if (slot.interrupted()) return fail(*slot.take());
  for (const std::string& w : result->fallbacks) QUELLON_TRY_STATUS(warn(PyExc_UserWarning, w));
  for (const std::string& w : result->warnings) QUELLON_TRY_STATUS(warn(PyExc_RuntimeWarning, w));
  QUELLON_TRY(f, numpy::into_array(std::move(result->frequencies)));
  QUELLON_TRY(h, numpy::into_array(std::move(result->h)));
  return expect_object(PyTuple_Pack(2, f.get(), h.get()));
}

// Reads a trajectory without changing the session, so a shared borrow is enough. The wave name
// chooses between amplitudes (\"e\", \"h\"), which are taken frame by frame, and power waves,
// which need the frame spacing as well.
ObjectResult port_signals(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"states", "tags", "wave", "dt"};
  static const Signature sig{"port_signals", "TdSession", positional, 2, {}};
  PyObject* bound[4];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyTdSession>(self));
  QUELLON_TRY(view, array_of_rank(bound[0], "states", 2));
  QUELLON_TRY(tags32, noted(pyargs::to_list(bound[1], &pyargs::to_int<std::uint32_t>), "tags"));
  std::string wave = "e";
  if (bound[2]) {
    QUELLON_TRY(w, pyargs::extract_string(bound[2], "wave"));
    wave = std::move(w);
  }
  QUELLON_TRY(dt, pyargs::extract_opt_f64_arg(bound[3], "dt"));
  // True for the two names that separate the travelling waves; the branches below use it to decide
  // whether dt matters.
  const bool split = wave == "incident" || wave == "reflected";
  if (!split && wave != "e" && wave != "h")
    return fail(PyError::value_error(
        fmt::format("wave must be one of ['e', 'h', 'incident', 'reflected'], got {}", text::quoted(wave))));
  if (split && !dt)
    return fail(PyError::value_error("dt (the frame spacing in seconds) is needed for the incident and reflected "
                                     "waves: the mode's wave impedance depends on frequency"));
  // Written as a negated test so that NaN is refused too: NaN > 0.0 is false. For \"e\" and \"h\"
  // the value of dt is not looked at.
  if (split && !(*dt > 0.0 && std::isfinite(*dt)))
    return fail(PyError::value_error(fmt::format("dt must be positive, got {}", text::plain(*dt))));
  const td::DgOperator& op = me.payload.op;
  const auto columns = static_cast<std::size_t>(view.shape[1]);
  // Must come before the states are used: with the right column count the flat span divides into
  // whole frames of n_dof values.
  if (columns != op.n_dof())
    return fail(PyError::value_error(fmt::format("states carry {} DOFs, expected {}", columns, op.n_dof())));
  // The tags are read as 32-bit unsigned numbers and widened here to the signed 64-bit type that
  // port_indices takes.
  const std::vector<std::int64_t> tags(tags32.begin(), tags32.end());
  QUELLON_TRY(ports, from_result(td::port_indices(op, me.payload.port_tags, tags)));
  QUELLON_TRY(states, view.contiguous_f64());
  // The spacing is multiplied by c, which turns time into length: 1e-12 s at c = 299792458 becomes
  // 2.99792458e-4 m. The flag picks the second wave of each pair, \"reflected\" or \"h\".
  auto signals = split ? td::port_waves(op, states, ports, wave == "reflected", *dt * me.payload.c)
                       : td::port_amplitudes(op, states, ports, wave == "h");
  if (!signals) return fail(PyError::value_error(std::move(signals).error()));
  // Ports are the rows and frames the columns, the other way round from the input: two tags over
  // 101 frames give (2, 101).
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(tags.size()), view.shape[0]};
  return numpy::into_array(std::move(signals).value(), shape);
}

}  // namespace quellon::py::td_methods
