#include "python/fd.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "common/memory_budget.hpp"
#include "common/text_format.hpp"
#include "python/args.hpp"
#include "python/fd_results.hpp"
#include "python/gil.hpp"
#include "python/geometry.hpp"
#include "python/native_arg.hpp"
#include "python/numpy_api.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/warn.hpp"
#include "python/watched.hpp"

namespace quellon::py {
namespace {

using fd::ProblemFD;
using fd::ProblemSettings;

constexpr const char* kSimulationDoc =
    "Simulation(mesh, model, frequencies, *, order=None, eigenmode=None, adaptive_tol=None, "
    "adaptive_max_samples=20, adaptive_memory=2)\n"
    "--\n"
    "\n"
    "A frequency-sweep simulation. Build once, run sweeps, inspect results.\n"
    "\n"
    "The object is bound to the thread that created it: the port objects of its problem\n"
    "cannot be moved or shared between threads. Typical Python use never notices.\n"
    "\n"
    "mesh, model : FemMesh, Model\n"
    "    From `Geometry.mesh` and `Geometry.model`; coordinates in metres.\n"
    "frequencies : sequence of float\n"
    "    The frequencies of the sweep in Hz (positive, in any order). Never empty, also\n"
    "    for a Simulation made only for `run_eigenmode`: any one frequency will do there.\n"
    "order : 1, 2 or \"adaptive\", optional\n"
    "    The order of the Nedelec elements of every tetrahedron (None: 2). Order 1 wants\n"
    "    elements (maxh) of about a tenth to a twentieth of the wavelength in their\n"
    "    material at the highest frequency, order 2 about a sixth. A mesh with elements\n"
    "    longer than 0.3 of that wavelength at order 1, or 0.6 at order 2 (longest edges),\n"
    "    gives a RuntimeWarning: its results are wrong (a straight WR-90 guide at order 1\n"
    "    with maxh a third of the wavelength reflects |S11| = 0.42). Order-1 elements\n"
    "    longer than 0.2 of it get one too, with the error to expect: they lag the wave\n"
    "    by about 0.4 % of its phase at 0.2, 0.9 % at 0.3 (the guide 100 mm long at maxh\n"
    "    a sixth of the wavelength: 0.2 off in S21, 10 to 12 degrees of its phase).\n"
    "    \"adaptive\" takes order 1 where the wavenumber at the highest frequency times a\n"
    "    tetrahedron's longest edge is below 0.35 (edges under about an eighteenth of the\n"
    "    wavelength), order 2 elsewhere. That comes close to order 2's accuracy, with\n"
    "    fewer unknowns, only where the small cells are not at conductor edges or corners\n"
    "    or material corners: there the field is singular, order 1 follows it worst, and\n"
    "    the result is about as accurate as uniform order 1 (a UserWarning says how many\n"
    "    order-1 cells touch such edges). Take order 2 for its accuracy there.\n"
    "eigenmode : (f, n), optional\n"
    "    For `run_eigenmode`: the `n` resonances nearest the frequency `f` (Hz), by\n"
    "    |f_c^2 - f^2| of their complex frequencies f_c. The analysis does not use\n"
    "    `frequencies`, which must still hold one: pass `[f]`.\n"
    "adaptive_tol : float, optional\n"
    "    None solves every frequency in full. A tolerance (e.g. 1e-4) makes the sweep\n"
    "    adaptive: the ends of the band and further sample frequencies are solved in full,\n"
    "    and a reduced model built from their solutions gives every frequency; sampling\n"
    "    stops once the reduced model's relative error at each new sample has stayed below\n"
    "    `adaptive_tol` for `adaptive_memory` samples in a row, for every driven port.\n"
    "adaptive_max_samples : int\n"
    "    The full solves of an adaptive sweep are at most this number times the number of\n"
    "    driven ports (20); the report says when the sweep stopped there unconverged.\n"
    "adaptive_memory : int\n"
    "    How many samples in a row must meet `adaptive_tol` (2).";

constexpr const char* kAnyFrequency =
    "a Simulation made for run_eigenmode still takes the frequency list, which the analysis does not use: any "
    "one frequency will do, such as [f] of eigenmode=(f, n)";

// The two forms of the `order` argument.
using OrderArg = std::variant<std::int64_t, std::string>;  // Uniform, Named

PyResult<OrderArg> order_uniform(PyObject* v) {
  QUELLON_TRY(i, pyargs::to_i64(v));
  return OrderArg(i);
}
PyResult<OrderArg> order_named(PyObject* v) {
  QUELLON_TRY(s, pyargs::to_string(v));
  return OrderArg(std::move(s));
}

struct OrderChoice {
  fd::OrderPolicy policy = fd::OrderPolicy::Uniform;
  std::uint8_t order = 2;
};

PyResult<OrderChoice> resolve_order(const std::optional<OrderArg>& arg) {
  if (!arg) return OrderChoice{};
  if (const auto* i = std::get_if<std::int64_t>(&*arg)) {
    if (*i == 1 || *i == 2) return OrderChoice{fd::OrderPolicy::Uniform, static_cast<std::uint8_t>(*i)};
    return fail(PyError::value_error(fmt::format("order must be 1, 2 or 'adaptive', got {}", *i)));
  }
  const std::string& name = std::get<std::string>(*arg);
  if (name == "adaptive") return OrderChoice{fd::OrderPolicy::Adaptive, 2};
  return fail(PyError::value_error(fmt::format("order must be 1, 2 or 'adaptive', got {}", text::quoted(name))));
}

// (target frequency, number of modes) from a 2-tuple.
PyResult<std::pair<double, std::uint64_t>> eigenmode_target(PyObject* v) {
  QUELLON_TRY(items, pyargs::tuple_items(v, 2));
  QUELLON_TRY(f, pyargs::to_f64(items[0]));
  QUELLON_TRY(n, pyargs::to_usize(items[1]));
  return std::pair{f, n};
}

bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

// At 0 Hz or at a non-finite frequency every material term is 0/0 or infinite.
PyResult<void> check_frequencies(const std::vector<double>& f,
                                 const std::optional<std::pair<double, std::uint64_t>>& eigenmode) {
  for (std::size_t i = 0; i < f.size(); ++i)
    if (!positive_finite(f[i]))
      return fail(PyError::value_error(
          fmt::format("frequencies must be positive and finite, got {} at index {}", text::plain(f[i]), i)));
  if (eigenmode && !positive_finite(eigenmode->first))
    return fail(PyError::value_error(fmt::format("the eigenmode target frequency must be positive and finite, got {}",
                                                 text::plain(eigenmode->first))));
  return {};
}

ObjectResult simulation_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr const char* positional[] = {"mesh", "model", "frequencies"};
  static constexpr KeywordParam keywords[] = {{"order", false},
                                              {"eigenmode", false},
                                              {"adaptive_tol", false},
                                              {"adaptive_max_samples", false},
                                              {"adaptive_memory", false}};
  static const Signature sig{"__new__", "Simulation", positional, 3, keywords};
  PyObject* bound[8];
  QUELLON_TRY_STATUS(bind_arguments(sig, args, kwargs, bound));
  QUELLON_TRY(mesh, pyargs::extract_fem_mesh(bound[0], "mesh"));
  QUELLON_TRY(model, pyargs::extract_model(bound[1], "model"));
  // An eigenmode-only Simulation still takes the list: its refusal says what will do.
  const bool eigenmode_given = bound[4] && bound[4] != Py_None;
  auto frequencies_arg = noted(pyargs::to_list(bound[2], &pyargs::to_f64), "frequencies");
  if (!frequencies_arg) {
    PyError e = std::move(frequencies_arg).error();
    if (eigenmode_given) e.add_note(kAnyFrequency);
    return fail(std::move(e));
  }
  std::vector<double> frequencies = std::move(frequencies_arg).value();
  std::optional<OrderArg> order;
  if (bound[3] && bound[3] != Py_None) {
    QUELLON_TRY(o, noted(pyargs::extract_choice<OrderArg>(
                             bound[3], {{"an int (1 or 2)", &order_uniform}, {"a str ('adaptive')", &order_named}}),
                         "order"));
    order = std::move(o);
  }
  std::optional<std::pair<double, std::uint64_t>> eigenmode;
  if (bound[4] && bound[4] != Py_None) {
    QUELLON_TRY(e, noted(eigenmode_target(bound[4]), "eigenmode"));
    eigenmode = e;
  }
  QUELLON_TRY(adaptive_tol, pyargs::extract_opt_f64_arg(bound[5], "adaptive_tol"));
  std::uint64_t max_samples = 20, memory = 2;
  if (bound[6]) {
    QUELLON_TRY(n, pyargs::extract_usize(bound[6], "adaptive_max_samples"));
    max_samples = n;
  }
  if (bound[7]) {
    QUELLON_TRY(n, pyargs::extract_usize(bound[7], "adaptive_memory"));
    memory = n;
  }

  if (frequencies.empty())
    return fail(PyError::value_error(eigenmode_given ? fmt::format("sweep needs at least one frequency; {}", kAnyFrequency)
                                                     : std::string("sweep needs at least one frequency")));
  QUELLON_TRY(choice, resolve_order(order));
  QUELLON_TRY_STATUS(check_frequencies(frequencies, eigenmode));
  QUELLON_TRY_STATUS(from_result(fd::check_low_frequencies(mesh.payload.mesh, frequencies)));

  QUELLON_TRY_STATUS(from_result(fd::simulation::refuse_periodic(model.payload)));

  ProblemSettings settings;
  settings.eigenmode = eigenmode;
  if (adaptive_tol) settings.adaptive = fd::AdaptiveSettings{*adaptive_tol, max_samples, memory};
  settings.frequencies = std::move(frequencies);
  settings.order_policy = choice.policy;
  settings.order = choice.order;
  settings.theta = 0.35;
  // The model's sizes against its mesh are the caller's input: a mismatch is a
  // ValueError (the set-up's own refusals are RuntimeErrors).
  QUELLON_TRY(warnings, from_result(fd::face_checks::check(mesh.payload.mesh, model.payload)));
  double f_max = 0.0;
  for (const double f : settings.frequencies) f_max = std::max(f_max, f);
  if (settings.eigenmode) f_max = std::max(f_max, settings.eigenmode->first);
  QUELLON_TRY(layer_warnings, from_result(fd::model_checks::layers(mesh.payload.mesh, model.payload, f_max)));
  warnings.insert(warnings.end(), layer_warnings.begin(), layer_warnings.end());
  for (const std::string& w : warnings)
    QUELLON_TRY_STATUS(warn(PyExc_RuntimeWarning, w));
  // An allocation that fails in the set-up names it (no estimate exists yet). The set-up
  // is watched: Ctrl-C stops it between its stages and in its wave ports' mode solves.
  std::optional<Result<ProblemFD>> made;
  if (auto interrupt = run_watched([&] {
        made.emplace(memory::naming_exhaustion(
            fmt::format("Simulation ({} tetrahedra)", mesh.payload.mesh.tets.size()), [] { return std::uint64_t{0}; },
            [&] { return ProblemFD::create(mesh.payload.mesh, model.payload, std::move(settings)); }));
      }))
    return fail(std::move(*interrupt));
  Result<ProblemFD>& problem = *made;
  if (!problem) {
    const Error& e = problem.error();
    // Cases not available yet keep their own exception; every other refusal of the
    // set-up is a RuntimeError with its message.
    if (e.kind == ErrorKind::NotImplemented) return fail(PyError::from(e));
    return fail(PyError::runtime_error(e.message));
  }
  // Said after the set-up report's line (a filter that turns warnings into errors then
  // refuses the mesh).
  if (const auto& coarse = problem.value().coarse_mesh)
    QUELLON_TRY_STATUS(warn(PyExc_RuntimeWarning, fd::setup_report::coarse_mesh_message(*coarse)));
  if (const auto& singular = problem.value().order1_at_singularities)
    QUELLON_TRY_STATUS(warn(PyExc_UserWarning, fd::setup_report::order1_at_singularities_message(*singular)));
  for (const std::string& note : problem.value().port_notes) QUELLON_TRY_STATUS(warn(PyExc_UserWarning, note));
  return create_object(subtype, PySimulation{std::move(problem).value()});
}

ObjectResult get_n_tets(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PySimulation>(self));
  return pyconv::to_py(static_cast<std::uint64_t>(me.payload.problem.mesh.tets.size()));
}

ObjectResult get_n_dofs(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PySimulation>(self));
  return pyconv::to_py(static_cast<std::uint64_t>(me.payload.problem.dofs.n_dofs));
}

ObjectResult get_mesh_nodes(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PySimulation>(self));
  const TetMesh& mesh = me.payload.problem.mesh;
  const double l0 = mesh.length_scale;
  std::vector<double> out;
  out.reserve(3 * mesh.nodes.size());
  for (const auto& p : mesh.nodes)
    for (const double c : p) out.push_back(c * l0);
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(mesh.nodes.size()), 3};
  return numpy::into_array(std::move(out), shape);
}

ObjectResult get_mesh_tets(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PySimulation>(self));
  const TetMesh& mesh = me.payload.problem.mesh;
  std::vector<std::int64_t> out;
  out.reserve(4 * mesh.tets.size());
  for (const auto& t : mesh.tets)
    for (const Index v : t) out.push_back(static_cast<std::int64_t>(v));
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(mesh.tets.size()), 4};
  return numpy::into_array(std::move(out), shape);
}

constexpr const char* kRunSweepDoc =
    "run_sweep($self, callback=None)\n"
    "--\n"
    "\n"
    "Run the configured frequency sweep.\n"
    "\n"
    "Returns a SweepResult with `frequencies` (float64, shape `[n_freq]`) and `sparams`\n"
    "(complex128, shape `[n_freq, n_driven, n_driven]`). A port below its cut-off at some\n"
    "frequencies of the sweep gives one RuntimeWarning before the sweep starts; its\n"
    "S-parameters at those frequencies are 0.\n"
    "\n"
    "callback : callable, optional\n"
    "    Called after each frequency's solve as `callback(freq_idx, freq_hz, s_matrix)`,\n"
    "    with `s_matrix` an `(n_driven, n_driven)` complex128 array, for a user interface\n"
    "    that streams partial results; it does not change the returned SweepResult.\n"
    "    Raising KeyboardInterrupt in it stops the sweep and returns the frequencies done\n"
    "    so far; any other exception stops the sweep and is raised. Without a callback the\n"
    "    interpreter lock is released for the whole sweep.\n"
    "\n"
    "Ctrl-C stops the sweep within a second or so, in the middle of a frequency too, and\n"
    "returns the frequencies finished before it, each of which reached the callback,\n"
    "with a UserWarning that names how many of the frequencies asked for were done. An\n"
    "adaptive sweep stopped while it still solves its samples returns those finished\n"
    "samples that are frequencies of the list (the band's ends once solved), as solved\n"
    "in full, in the list's order.\n"
    "\n"
    "A sweep whose estimated peak memory exceeds what the process may still take (the\n"
    "least of MemAvailable, a cgroup memory limit and `ulimit -v`) is refused with a\n"
    "MemoryError naming the estimate and the limit before anything large is allocated.";

// Runs the pending signal handlers; true when one raised (its exception, the
// KeyboardInterrupt of a Ctrl-C, is discarded: it stops the sweep).
bool signal_raised() {
  if (PyErr_CheckSignals() == 0) return false;
  PyError ignored = PyError::fetch();
  return true;
}

// The progress callback of a sweep run with a Python callback, called on the calling
// thread with the interpreter lock held: the S-matrix goes to the callback as an
// array, then pending signals run. An exception to raise after the sweep waits in
// `pending`.
class ProgressAdapter {
 public:
  explicit ProgressAdapter(PyObject* callback) : callback_(PyRef::borrow(callback)) {}

  bool operator()(std::size_t freq_idx, double freq_hz, const fd::SMatrix& s) {
    const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(s.n), static_cast<numpy::npy_intp>(s.n)};
    auto matrix = numpy::into_array(s.values, shape);
    if (!matrix) {
      // Only a signal handler's exception comes back from loading NumPy's interface,
      // which run_sweep loaded before the sweep.
      if (!matrix.error().matches(PyExc_Exception)) return false;
      internal_error("the callback's S-matrix could not be made");
    }
    PyRef args = expect_object(PyTuple_New(3));
    PyTuple_SetItem(args.get(), 0, pyconv::to_py(static_cast<std::uint64_t>(freq_idx)).release());
    PyTuple_SetItem(args.get(), 1, pyconv::to_py(freq_hz).release());
    PyTuple_SetItem(args.get(), 2, std::move(matrix).value().release());
    PyRef answer = PyRef::steal(PyObject_Call(callback_.get(), args.get(), nullptr));
    if (answer) {
      answer.reset();
      return !signal_raised();
    }
    PyError e = PyError::fetch();  // resumes a panic
    if (!e.matches(PyExc_KeyboardInterrupt)) pending_ = std::move(e);
    return false;
  }

  std::optional<PyError> take_pending() { return std::exchange(pending_, std::nullopt); }

 private:
  PyRef callback_;
  std::optional<PyError> pending_;
};

ObjectResult run_sweep(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"callback"};
  static const Signature sig{"run_sweep", "Simulation", positional, 0, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  PyObject* callback = bound[0] && bound[0] != Py_None ? bound[0] : nullptr;
  QUELLON_TRY(me, borrow_shared<PySimulation>(self));
  const ProblemFD& problem = me.payload.problem;
  // Said once per port and sweep, before the work (a filter that turns warnings into
  // errors stops it there).
  for (const fd::CutoffNote& note : problem.below_cutoff)
    QUELLON_TRY_STATUS(warn(PyExc_RuntimeWarning, fd::setup_report::cutoff_message(note)));
  // The sweep runs on a helper thread; this thread runs the callback between its
  // frequencies and, meanwhile, the signal handlers: Ctrl-C stops the sweep within a
  // step of its solver, and the frequencies finished before it are returned, each of
  // them reported to the callback. Without a callback the lock is let go meanwhile.
  std::stop_source stop;
  std::optional<ProgressAdapter> adapter;
  if (callback) {
    adapter.emplace(callback);
    // NumPy's interface is loaded before the sweep: its Python code runs pending signal
    // handlers, which at the first callback would keep that frequency from it.
    if (auto loaded = numpy::load_api(); !loaded) stop.request_stop();
  }
  Watch watch;
  const fd::SweepProgress progress = [&](std::size_t i, double f, const fd::SMatrix& s) {
    // Without a callback the watching thread looks at the signals meanwhile; a sweep
    // that runs on this thread looks at them after each frequency.
    if (!adapter && watch.watching()) return true;
    bool go_on = true;
    watch.on_caller([&] { go_on = adapter ? (*adapter)(i, f, s) : !signal_raised(); });
    if (!go_on) stop.request_stop();
    return go_on;
  };
  std::optional<Result<fd::SweepResult>> outcome;
  // An allocation that fails in the run names it and its estimated peak.
  const std::string what = fmt::format("run_sweep ({} DOFs)", problem.dofs.n_dofs);
  const auto peak = [&] {
    return memory::plus(memory::headroom().resident, fd::memory_estimate::sweep_estimate(problem).bytes());
  };
  const auto work = [&] {
    outcome.emplace(memory::naming_exhaustion(what, peak, [&] { return problem.sweep(progress, stop.get_token()); }));
  };
  // A signal handler's exception stopped the sweep, which returned what it finished.
  std::optional<PyError> interrupt = watch.run(work, stop, !callback);
  if (adapter)
    if (auto pending = adapter->take_pending()) return fail(std::move(*pending));
  if (!*outcome) return fail(PyError::run_failure(outcome->error()));
  // A sweep cut short is said where a program sees it, not only on the log (which
  // QUELLON_LOG=off silences): its result reads like a whole one otherwise.
  const std::size_t asked = problem.settings.frequencies.size();
  const std::size_t done = (*outcome)->frequencies.size();
  if (done < asked)
    QUELLON_TRY_STATUS(warn(PyExc_UserWarning,
                            fmt::format("run_sweep: interrupted after {} of {} frequencies; the SweepResult holds "
                                        "only those (a Touchstone file written from it is partial)",
                                        done, asked)));
  // A Ctrl-C that came once every frequency was done (in the last callback or after
  // it) has nothing left to cut: it is raised, as it would be after the call returned.
  else if (interrupt)
    return fail(std::move(*interrupt));
  else if (stop.stop_requested())
    return fail(PyError(PyExc_KeyboardInterrupt, ""));
  return create_object(std::move(*outcome).value());
}

}  // namespace

ClassSpec NativeClass<PySimulation>::spec() {
  static PyGetSetDef properties[] = {
      property<get_n_tets>("n_tets", "Number of tetrahedra in the mesh."),
      property<get_n_dofs>("n_dofs",
                           "Number of degrees of freedom in the FEM basis, those held at zero on perfect "
                           "conductors included (the set-up report says how many are solved for)."),
      property<get_mesh_nodes>("mesh_nodes", "Mesh node coordinates as a `(n_nodes, 3)` float64 numpy array. In metres."),
      property<get_mesh_tets>("mesh_tets", "Mesh tetrahedra as a `(n_tets, 4)` int64 numpy array of node indices."),
      kEndProperties,
  };
  static PyMethodDef methods[] = {
      method<run_sweep>("run_sweep", kRunSweepDoc),
      simulation_results::field_at_nodes(),
      simulation_results::h_field_at_nodes(),
      simulation_results::current_density_at_nodes(),
      simulation_results::mode_field_at_nodes(),
      simulation_results::field_abc(),
      simulation_results::mode_field_abc(),
      simulation_results::compute_farfield(),
      simulation_results::element_errors(),
      simulation_results::run_eigenmode(),
      kEndMethods,
  };
  ClassSpec spec = class_spec<PySimulation>("builtins.Simulation", kSimulationDoc);
  spec.constructor = &constructor_entry<simulation_new>;
  spec.properties = properties;
  spec.methods = methods;
  return spec;
}

}  // namespace quellon::py
