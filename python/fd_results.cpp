// The frequency-domain result classes and the Simulation methods that make them:
// eigenmodes and their fields, far-field patterns, error indicators, and the fields of
// a sweep's stored solutions. Every method runs with the interpreter lock held.
#include "python/fd_results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <complex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/memory_budget.hpp"
#include "common/text_format.hpp"
#include "python/args.hpp"
#include "python/fd.hpp"
#include "python/native_arg.hpp"
#include "python/numpy_api.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/warn.hpp"
#include "python/watched.hpp"

namespace quellon::py {
namespace {

using C = std::complex<double>;
using pyconv::to_py;

// --- helpers -------------------------------------------------------------------

// 3 x n_nodes values as an (n_nodes, 3) complex128 array.
ObjectResult node_array(std::vector<C> values) {
  // The shape has to be worked out before the vector is moved from: 12 values give (4, 3). The
  // length must be a multiple of three, since the division rounds down and the shape would then
  // cover fewer values than the vector holds. The cast is needed because a braced initialiser does
  // not accept the narrowing from size_t to a signed type.
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(values.size() / 3), 3};
  return numpy::into_array(std::move(values), shape);
}

// Shapes a flat vector as rows x cols. Nothing here compares the product with the vector's length,
// so the caller must pass dimensions with rows * cols == values.size(). The element type of the
// vector becomes that of the array, which lets one helper serve both the real and the complex
// pattern data.
template <class T>
ObjectResult matrix(std::vector<T> values, std::size_t rows, std::size_t cols) {
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(rows), static_cast<numpy::npy_intp>(cols)};
  return numpy::into_array(std::move(values), shape);
}

// A mode made in another simulation's basis would be read in the wrong basis (or
// beyond its end): refused.
PyResult<void> check_basis(std::size_t n, const fd::ProblemFD& problem) {
  // Equal counts pass. A mode of 12000 coefficients given to a simulation of 15000 DOFs ends in a
  // ValueError that quotes both numbers, before field_at_nodes can index the coefficients with the
  // wrong numbering.
  if (n == problem.dofs.n_dofs) return {};
  return fail(PyError::value_error(fmt::format(
      "the mode holds {} DOFs but this simulation has {}: it comes from another simulation", n, problem.dofs.n_dofs)));
}

// --- Eigenmode -------------------------------------------------------------------

template <double fd::Eigenmode::*Field>
ObjectResult mode_value(PyObject* self) {
  // The borrow lasts until the function returns, so the payload cannot be changed while the value
  // is converted. A borrow that fails is returned as the Python error of the attribute access.
  QUELLON_TRY(me, borrow_shared<PyEigenmode>(self));
  return to_py(me.payload.mode.*Field);
}

// The coefficients are handed over without std::move because the mode has to keep them: the
// attribute can be read again, and mode_nodes takes its input from the same vector.
ObjectResult mode_field(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyEigenmode>(self));
  return numpy::into_array(me.payload.mode.field);
}

// --- RadiationPattern ----------------------------------------------------------------

template <std::vector<double> fd::RadiationPattern::*Field>
ObjectResult pattern_vector(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyRadiationPattern>(self));
  return numpy::into_array(me.payload.pattern.*Field);
}

// T is spelled out as a parameter because the type of the member pointer depends on it: double for
// the dB quantities, C for the two field components.
template <class T, std::vector<T> fd::RadiationPattern::*Field>
ObjectResult pattern_matrix(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyRadiationPattern>(self));
  const fd::RadiationPattern& p = me.payload.pattern;
  // Phi runs along the rows and theta along the columns, so the defaults of compute_farfield
  // (n_theta 91, n_phi 72) give a (72, 91) array of 6552 values. Swapping the two arguments would
  // still fit the length but would scramble the angles without an error.
  return matrix(p.*Field, p.n_phi, p.n_theta);
}

template <double fd::RadiationPattern::*Field>
ObjectResult pattern_value(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyRadiationPattern>(self));
  return to_py(me.payload.pattern.*Field);
}

// --- ErrorIndicator ----------------------------------------------------------------

template <std::vector<double> fd::ErrorIndicator::*Field>
ObjectResult indicator_vector(PyObject* self) {
  // The indicator is read without a borrow, unlike modes and patterns, so there is no failure to
  // pass on. This holds as long as no method changes the payload once the object exists; a method
  // that did would need the borrowing access used for the other classes.
  return numpy::into_array(immutable_payload<fd::ErrorIndicator>(self).*Field);
}

template <double fd::ErrorIndicator::*Field>
ObjectResult indicator_value(PyObject* self) {
  return to_py(immutable_payload<fd::ErrorIndicator>(self).*Field);
}

// The indices are converted one by one to int64, so that the array has the dtype the documentation
// promises whatever integer type the estimator stores. An empty selection gives an empty array.
ObjectResult indicator_marked(PyObject* self) {
  const auto& marked = immutable_payload<fd::ErrorIndicator>(self).marked;
  std::vector<std::int64_t> out(marked.begin(), marked.end());
  return numpy::into_array(std::move(out));
}

// Flattens the centroids point by point, x, y, z of the first and then of the next, which is the
// order the (n, 3) shape reads them in: two tetrahedra give six values and the shape (2, 3). The
// vector is reserved to its final size first, so the loop does not reallocate.
ObjectResult indicator_centroids(PyObject* self) {
  const auto& c = immutable_payload<fd::ErrorIndicator>(self).tet_centroids;
  std::vector<double> out;
  out.reserve(3 * c.size());
  for (const auto& p : c) out.insert(out.end(), p.begin(), p.end());
  return matrix(std::move(out), c.size(), 3);
}

ObjectResult indicator_repr(PyObject* self) {
  const fd::ErrorIndicator& e = immutable_payload<fd::ErrorIndicator>(self);
  const std::size_t n = e.eta.size();
  // The divisor is raised to at least 1, so an indicator without tetrahedra shows 0.0% instead of
  // dividing zero by zero. With 250 marked out of 1000 the share is 25.0%.
  const double share = 100.0 * static_cast<double>(e.marked.size()) / static_cast<double>(std::max<std::size_t>(n, 1));
  return to_py(fmt::format("ErrorIndicator(n_tets={}, total={}, marked={} ({}%), freq={} GHz)", n,
                           text::exponent(e.total, 4), e.marked.size(), text::fixed(share, 1),
                           text::fixed(e.freq_hz / 1e9, 3)));
}

// --- Simulation: eigenmodes -----------------------------------------------------------

// The mesh judged at the highest mode returned, where that lies above the frequency the
// set-up judged it at (a target below the modes would leave it unjudged there): a note
// the set-up did not give, or a stronger one.
std::optional<fd::CoarseMeshNote> coarse_at_modes(const fd::ProblemFD& problem,
                                                  const std::vector<fd::Eigenmode>& modes) {
  // Collects the highest frequency already judged, from the eigenmode target and the sweep
  // frequencies together. With a target of 5 GHz, a sweep up to 8 GHz and modes up to 9.2 GHz,
  // judged is 8 GHz and top 9.2 GHz, so the mesh is looked at again; with modes up to 7 GHz
  // nothing is left to say.
  double judged = problem.settings.eigenmode ? problem.settings.eigenmode->first : 0.0;
  for (const double f : problem.settings.frequencies) judged = std::max(judged, f);
  double top = 0.0;
  for (const fd::Eigenmode& m : modes) top = std::max(top, m.frequency_hz);
  // An empty list of modes leaves top at 0, which cannot exceed a positive target, so it ends here
  // too.
  if (!(top > judged)) return std::nullopt;
  // Works on a copy, since the problem is fixed for the lifetime of the Simulation. Both the sweep
  // list and the target are replaced by top, so that the check sees that one frequency and no
  // older one. The write through settings.eigenmode needs a target to be present, which
  // run_eigenmode makes sure of before it solves.
  fd::ProblemSettings settings = problem.settings;
  settings.frequencies = {top};
  settings.eigenmode->first = top;
  auto note = fd::simulation::coarse_mesh(problem.mesh, problem.materials, settings, problem.dofs.order.per_tet);
  // Decides whether the note is news. Without a note from the set-up, whatever was found now is
  // returned. With one, the new note is returned when the old was advisory and the new one is not;
  // an advisory note, or a second full one, would repeat what the user has already been told.
  if (!note || (problem.coarse_mesh && (note->advisory || !problem.coarse_mesh->advisory))) return std::nullopt;
  return note;
}

// Runs in a fixed order: check the target, warn of what is left out, solve under the watch, pass
// on the solver's warnings, judge the mesh at the modes found, and then move the modes into Python
// objects. A warning can itself fail, when Python's filters turn warnings into exceptions. Before
// the solve that saves the run; after it the exception is raised in place of the list, and the
// modes are dropped.
ObjectResult run_eigenmode(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PySimulation>(self));
  const fd::ProblemFD& problem = me.payload.problem;
  if (!problem.settings.eigenmode)
    return fail(PyError::runtime_error("no eigenmode target: build the Simulation with eigenmode=(f, n)"));
  // What the analysis cannot model is said before it runs.
  if (const auto out = fd::eigenmode_physics::left_out(problem); !out.empty())
    QUELLON_TRY_STATUS(warn(PyExc_UserWarning, fd::eigenmode_physics::left_out_warning(out)));
  // An allocation that fails in the analysis names it and its estimated peak. Ctrl-C
  // stops the analysis within a step of its solver and raises KeyboardInterrupt.
  std::stop_source stop;
  // Starts empty because the result is made inside the callback, which returns nothing itself. It
  // is declared outside so that it outlives the watched run, and the lambdas can capture it by
  // reference because they are finished with before this function returns.
  std::optional<Result<fd::eigenmode::Analysis>> outcome;
  const auto work = [&] {
    outcome.emplace(memory::naming_exhaustion(
        fmt::format("run_eigenmode ({} DOFs)", problem.dofs.n_dofs),
        [&] {
          // The estimate covers the analysis alone, so what the process already holds is added to
          // give the peak of the whole process: 2 GB resident and an estimate of 6 GB are reported
          // as 8 GB. It is passed as a callable, separate from the solve it describes.
          return memory::plus(memory::headroom().resident, fd::memory_estimate::eigenmode_estimate(problem).bytes());
        },
        [&] { return fd::eigenmode::solve(problem, stop.get_token()); }));
  };
  Watch watch;
  // The same stop source is given to the watch and, through its token, to the solver, which is how
  // an interrupt reaches the running iteration. The interrupt is tested before outcome is read: an
  // interrupted run is reported as such whatever the solver left behind, and the dereference below
  // relies on the work having run.
  if (auto interrupt = watch.run(work, stop, false)) return fail(std::move(*interrupt));
  Result<fd::eigenmode::Analysis>& analysis = *outcome;
  if (!analysis) return fail(PyError::run_failure(analysis.error()));
  for (const std::string& w : analysis->warnings) QUELLON_TRY_STATUS(warn(PyExc_UserWarning, w));
  // Has to come before the modes are moved out below, because it still reads their frequencies.
  if (const auto coarse = coarse_at_modes(problem, analysis->modes))
    QUELLON_TRY_STATUS(warn(PyExc_RuntimeWarning, fd::setup_report::coarse_mesh_message(*coarse)));
  // Takes the vector apart: each mode is moved, with its coefficient vector, into a Python object
  // of its own, so a mode can outlive both the list and the simulation that made it.
  return pyconv::records_into_list(std::move(analysis->modes), [](fd::Eigenmode m) -> ObjectResult {
    return create_object(PyEigenmode{std::move(m)});
  });
}

// The mode argument of a mode method, with the simulation borrowed; none for an empty field.
struct ModeCall {
  // Both borrows are kept for as long as this struct lives. The helpers below take references into
  // the two payloads, so a ModeCall must stay in scope until the nodal values have been computed.
  Shared<PyEigenmode> mode;
  Shared<PySimulation> sim;
};
PyResult<ModeCall> mode_call(PyObject* self, FastArgs call, const char* name) {
  // One required positional parameter. The name comes from the caller, so the two methods that
  // share this function report errors under their own names, and the signature is therefore built
  // per call instead of being static.
  static constexpr const char* positional[] = {"mode"};
  const Signature sig{name, "Simulation", positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(mode, noted(pyargs::extract_native<PyEigenmode>(bound[0]), "mode"));
  QUELLON_TRY(sim, borrow_shared<PySimulation>(self));
  return ModeCall{std::move(mode), std::move(sim)};
}

// Separates two outcomes that the callers treat differently: an error becomes a Python exception,
// while an empty optional becomes None.
PyResult<std::optional<std::vector<C>>> mode_nodes(const ModeCall& c) {
  const std::vector<C>& field = c.mode.payload.mode.field;
  // The empty field has to be sorted out before the basis check. Its length 0 differs from the DOF
  // count of a real basis, so in the other order a mode without a field would be refused as
  // foreign instead of giving None.
  if (field.empty()) return std::optional<std::vector<C>>{};
  const fd::ProblemFD& problem = c.sim.payload.problem;
  QUELLON_TRY_STATUS(check_basis(field.size(), problem));
  return std::optional<std::vector<C>>(problem.field_at_nodes(field));
}

ObjectResult mode_field_at_nodes(PyObject* self, FastArgs call) {
  QUELLON_TRY(c, mode_call(self, call, "mode_field_at_nodes"));
  QUELLON_TRY(values, mode_nodes(c));
  if (!values) return PyRef::borrow(Py_None);
  return node_array(std::move(*values));
}

// Differs from mode_field_at_nodes in the last step: the nodal phasors are reduced to the viewer's
// form and returned flat, without the (n_nodes, 3) shape.
ObjectResult mode_field_abc(PyObject* self, FastArgs call) {
  QUELLON_TRY(c, mode_call(self, call, "mode_field_abc"));
  QUELLON_TRY(values, mode_nodes(c));
  if (!values) return PyRef::borrow(Py_None);
  return numpy::into_array(fd::abc_phasor(*values));
}

// --- Simulation: fields, far field and error indicators of a sweep's solutions --------

// The arguments (result, freq_idx, port_idx) with the result and the simulation borrowed.
struct ResultCall {
  // Keeps the sweep and the simulation borrowed while a method computes. solution_of returns a
  // pointer that is used under these borrows, so the struct must outlive it.
  Shared<fd::SweepResult> result;
  Shared<PySimulation> sim;
  std::uint64_t freq_idx = 0;
  std::uint64_t port_idx = 0;
};

// Binds result, freq_idx, port_idx (defaults 0 when `defaults`) and the extra
// parameters into bound[3...].
PyResult<ResultCall> result_call(PyObject* self, FastArgs call, const Signature& sig, std::span<PyObject*> bound,
                                 bool defaults) {
  // bound needs room for the whole parameter list of sig, since the callers read their extra
  // arguments from it afterwards. An omitted optional argument is left null, which is what the
  // tests here and in the callers rely on.
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(result, noted(pyargs::extract_native<fd::SweepResult>(bound[0]), "result"));
  std::uint64_t idx[2] = {0, 0};
  const char* names[2] = {"freq_idx", "port_idx"};
  for (int k = 0; k < 2; ++k) {
    // An omitted index keeps the 0 it was initialised with. With defaults false the callers'
    // signatures require all three arguments, so a missing index is already refused by the binding
    // above and a null does not reach the conversion.
    if (!bound[1 + k] && defaults) continue;
    QUELLON_TRY(v, pyargs::extract_usize(bound[1 + k], names[k]));
    idx[k] = v;
  }
  QUELLON_TRY(sim, borrow_shared<PySimulation>(self));
  return ResultCall{std::move(result), std::move(sim), idx[0], idx[1]};
}

// The stored solution of the call's indices, checked against this basis; none when
// the result has none there.
PyResult<const std::vector<C>*> solution_of(const ResultCall& c) {
  // Passes the DOF count of this simulation along with the indices, so a result from another basis
  // is refused there instead of being read with the wrong numbering. Success with a null pointer
  // means there is no solution at the indices; callers must test the pointer before using it.
  auto u = fd::stored_solution(c.result.payload, c.freq_idx, c.port_idx, c.sim.payload.problem.dofs.n_dofs);
  if (!u) return fail(PyError::from(u.error()));
  return *u;
}

// The order is tied to the names table in field_method, which is indexed by the enumerator's
// value. Reordering or inserting here without changing that table would make errors name the wrong
// method.
enum class Channel { E, H, J };

// E, H or J at the nodes for the call; none without a stored solution.
PyResult<std::optional<std::vector<C>>> channel_values(const ResultCall& c, Channel ch) {
  // Looked up for H and J as well, although only E uses the vector: this is where a foreign basis
  // is refused and a missing solution becomes none. The H and J calls then work from the whole
  // result and the indices.
  QUELLON_TRY(u, solution_of(c));
  if (!u) return std::optional<std::vector<C>>{};
  const fd::ProblemFD& problem = c.sim.payload.problem;
  switch (ch) {
    case Channel::E:
      return std::optional<std::vector<C>>(problem.field_at_nodes(*u));
    case Channel::H:
      return problem.h_field_at_nodes(c.result.payload, c.freq_idx, c.port_idx);
    case Channel::J:
      return problem.current_density_at_nodes(c.result.payload, c.freq_idx, c.port_idx);
  }
  // The switch returns for all three enumerators, so this is reached only by a value outside them,
  // for instance when a channel is added without a case.
  internal_error("unknown field channel");
}

constexpr const char* kFieldParams[] = {"result", "freq_idx", "port_idx"};

// One body serves three Python methods. The channel is a template parameter, so each instantiation
// has its own static signature, built on the first call and reused after that.
template <Channel Ch>
ObjectResult field_method(PyObject* self, FastArgs call) {
  static constexpr const char* names[] = {"field_at_nodes", "h_field_at_nodes", "current_density_at_nodes"};
  static const Signature sig{names[static_cast<int>(Ch)], "Simulation", kFieldParams, 3, {}};
  PyObject* bound[3];
  QUELLON_TRY(c, result_call(self, call, sig, bound, false));
  QUELLON_TRY(values, channel_values(c, Ch));
  // A missing solution is answered with None and not an exception, so a caller can loop over
  // indices and skip the gaps. Unusable arguments have already raised by this point.
  if (!values) return PyRef::borrow(Py_None);
  return node_array(std::move(*values));
}

ObjectResult field_abc(PyObject* self, FastArgs call) {
  static constexpr const char* params[] = {"result", "freq_idx", "port_idx", "channel"};
  // Four names but three required: channel alone may be left out, and its slot in bound is then
  // null.
  static const Signature sig{"field_abc", "Simulation", params, 3, {}};
  PyObject* bound[4];
  QUELLON_TRY(c, result_call(self, call, sig, bound, false));
  std::string channel = "E";
  if (bound[3]) {
    QUELLON_TRY(s, pyargs::extract_string(bound[3], "channel"));
    channel = std::move(s);
  }
  // Left unset here because the branches below either assign it or return. The name is judged
  // before the solution is looked up, so a misspelt channel raises a ValueError even where the
  // result holds no field.
  Channel ch;
  if (channel == "E" || channel == "e")
    ch = Channel::E;
  else if (channel == "H" || channel == "h")
    ch = Channel::H;
  else if (channel == "J" || channel == "j")
    ch = Channel::J;
  else
    return fail(PyError::value_error(fmt::format("channel must be E, J or H, got {}", text::quoted(channel))));
  QUELLON_TRY(values, channel_values(c, ch));
  if (!values) return PyRef::borrow(Py_None);
  // With Re(F e^{j phi}) = Fr cos - Fi sin, the three numbers per node are A = |Fr|^2, B = |Fi|^2
  // and C = Fr . Fi. A node with F = (3 + 4j, 0, 0) has A = 9, B = 16 and C = 12, and the viewer
  // can animate the magnitude from them without complex arithmetic.
  return numpy::into_array(fd::abc_phasor(*values));
}

ObjectResult compute_farfield(PyObject* self, FastArgs call) {
  static constexpr const char* params[] = {"result", "freq_idx", "port_idx", "n_theta", "n_phi"};
  static const Signature sig{"compute_farfield", "Simulation", params, 1, {}};
  PyObject* bound[5];
  QUELLON_TRY(c, result_call(self, call, sig, bound, true));
  // These defaults are also written out in the signature text of the method's documentation, and
  // the two must be changed together.
  std::uint64_t n_theta = 91, n_phi = 72;
  if (bound[3]) {
    QUELLON_TRY(v, pyargs::extract_usize(bound[3], "n_theta"));
    n_theta = v;
  }
  if (bound[4]) {
    QUELLON_TRY(v, pyargs::extract_usize(bound[4], "n_phi"));
    n_phi = v;
  }
  // There are three outcomes. An error raises, a result without a pattern warns with its reason
  // and returns None, and a pattern is wrapped in an object. If the user's filters turn the
  // warning into an exception, that exception is raised and None is not returned.
  auto outcome = fd::farfield::compute(c.sim.payload.problem, c.result.payload, c.freq_idx, c.port_idx, n_theta, n_phi);
  if (!outcome) return fail(PyError::from(outcome.error()));
  if (!outcome->pattern) {
    QUELLON_TRY_STATUS(warn(PyExc_UserWarning, outcome->why_none));
    return PyRef::borrow(Py_None);
  }
  return create_object(PyRadiationPattern{std::move(*outcome->pattern)});
}

ObjectResult element_errors(PyObject* self, FastArgs call) {
  static constexpr const char* params[] = {"result", "freq_idx", "port_idx", "theta"};
  static const Signature sig{"element_errors", "Simulation", params, 1, {}};
  PyObject* bound[4];
  // Here result alone is required. The two indices fall back to 0 inside result_call, while theta,
  // the fourth slot, gets its default below.
  QUELLON_TRY(c, result_call(self, call, sig, bound, true));
  double theta = 0.5;
  if (bound[3]) {
    QUELLON_TRY(v, pyargs::extract_f64(bound[3], "theta"));
    theta = v;
  }
  auto indicator = fd::error_estimator::element_errors(c.sim.payload.problem, c.result.payload, c.freq_idx,
                                                       c.port_idx, theta);
  // In contrast to the field methods, there is no None outcome: a missing solution arrives as an
  // error and raises.
  if (!indicator) return fail(PyError::from(indicator.error()));
  // The indicator is itself the payload of its Python class, so it is moved in directly, where
  // modes and patterns are first put into a wrapper struct.
  return create_object(std::move(indicator).value());
}


// Passed to class_spec as the class documentation. The attribute list repeats the property table
// of the spec below, so a property that is added or renamed there has to be changed here as well.
constexpr const char* kErrorIndicatorDoc =
    "Per-tetrahedron residual error indicator of one ``(frequency, port)``\n"
    "solution, from :meth:`Simulation.element_errors`.\n"
    "\n"
    "Holds the Monk-style a-posteriori eta values plus the Doerfler-marked\n"
    "subset an AMR loop would refine. Diagnostic: it does not re-mesh or\n"
    "re-solve; refine where it points with the static size controls\n"
    "(``maxh``, :meth:`Geometry.add_size_points`).\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "eta : np.ndarray\n"
    "    per-tet error indicator, shape ``(n_tets,)``, float64\n"
    "total : float\n"
    "    global L2 error ``sqrt(sum_K eta_K^2)``\n"
    "marked : np.ndarray\n"
    "    int64 tet indices selected by Doerfler marking at ``theta``\n"
    "volume_residuals : np.ndarray\n"
    "    volume-residual contribution per tet, shape ``(n_tets,)``\n"
    "face_jumps : np.ndarray\n"
    "    face-jump contribution per tet (accumulated over its 4 faces)\n"
    "h_k : np.ndarray\n"
    "    per-tet element diameter (max edge length) in m, useful for choosing\n"
    "    a refinement target relative to the current local size\n"
    "tet_centroids : np.ndarray\n"
    "    per-tet centroid coordinates, shape ``(n_tets, 3)``, m\n"
    "freq_hz : float\n"
    "    frequency at which the indicator was computed\n"
    "theta : float\n"
    "    Doerfler fraction used for marking";

}  // namespace

// The property table is static because Python keeps a pointer to it for as long as the type
// exists; a local array would leave that pointer dangling. The end marker closes the table, which
// carries no length, so new entries go above it. On the values: a mode at 10 GHz with an imaginary
// part of 5 MHz has Q = 10e9 / (2 * 5e6) = 1000.
ClassSpec NativeClass<PyEigenmode>::spec() {
  using M = fd::Eigenmode;
  static PyGetSetDef properties[] = {
      property<mode_value<&M::frequency_hz>>("frequency_hz", "Real part of the resonant frequency (Hz)."),
      property<mode_value<&M::frequency_imag_hz>>(
          "frequency_imag_hz",
          "Imaginary part of the resonant frequency (Hz). Non-zero for lossy modes: losses of the materials,\n"
          "surface impedances and lumped elements; leakage through ports and absorbing boundaries is left\n"
          "out (see `Simulation.run_eigenmode`)."),
      property<mode_value<&M::q_factor>>("q_factor",
                                         "Quality factor Q = f_re / (2 * f_im). Infinite for lossless modes."),
      property<mode_field>("field", "E-field DOF coefficient vector for this mode (complex128)."),
      kEndProperties,
  };
  ClassSpec spec = class_spec<PyEigenmode>("builtins.Eigenmode", "One eigenmode of a cavity / waveguide.");
  spec.properties = properties;
  return spec;
}

// Connects each attribute to an accessor chosen by shape: pattern_vector for the angle axes,
// pattern_matrix for the data over the grid and pattern_value for single numbers. An array
// attribute goes through the conversion at each access, so code that reads one in a loop does
// better to keep it in a variable.
ClassSpec NativeClass<PyRadiationPattern>::spec() {
  using P = fd::RadiationPattern;
  static PyGetSetDef properties[] = {
      property<pattern_vector<&P::theta_rad>>("theta_rad", "Theta angles (radians, 0..pi)."),
      property<pattern_vector<&P::phi_rad>>("phi_rad", "Phi angles (radians, 0..2pi)."),
      property<pattern_matrix<double, &P::directivity_dbi>>(
          "directivity_dbi", "Directivity D(theta, phi) in dBi, shape `[n_phi, n_theta]`, float64."),
      property<pattern_matrix<double, &P::gain_dbi>>(
          "gain_dbi",
          "Realised gain G(theta, phi) in dBi (directivity minus mismatch and loss), shape `[n_phi, n_theta]`, "
          "float64."),
      property<pattern_matrix<double, &P::axial_ratio_db>>(
          "axial_ratio_db",
          "Axial ratio in dB (0 = circular, large = linear polarisation), shape `[n_phi, n_theta]`, float64."),
      property<pattern_matrix<double, &P::lcp_dbi>>(
          "lcp_dbi", "Left-hand circular polarisation gain in dBi, shape `[n_phi, n_theta]`, float64."),
      property<pattern_matrix<double, &P::rcp_dbi>>(
          "rcp_dbi", "Right-hand circular polarisation gain in dBi, shape `[n_phi, n_theta]`, float64."),
      property<pattern_matrix<C, &P::e_theta>>("e_theta", "Complex E_theta(theta, phi), shape `[n_phi, n_theta]`.\n"
                                                 "In V: r E_theta with the phase exp(-j k r) of the distance r\n"
                                                 "removed, i.e. the far field at r = 1 m in V/m (peak phasors, for\n"
                                                 "the driven port's `power`). The transform of the surface's\n"
                                                 "currents, linear in the drive: the fields of several drives, each\n"
                                                 "times its complex amplitude, add to the pattern of the array they\n"
                                                 "make. Their power over the sphere is the transform's, which\n"
                                                 "`radiated_power` (the energy balance) checks."),
      property<pattern_matrix<C, &P::e_phi>>("e_phi", "Complex E_phi(theta, phi), shape `[n_phi, n_theta]`.\n"
                                               "In V, as `e_theta`: the far field at r = 1 m in V/m."),
      property<pattern_value<&P::peak_directivity_dbi>>("peak_directivity_dbi",
                                                        "Peak directivity over the sampled sphere, in dBi."),
      property<pattern_value<&P::peak_gain_dbi>>("peak_gain_dbi",
                                                 "Peak realised gain over the sampled sphere, in dBi."),
      property<pattern_value<&P::radiated_power>>(
          "radiated_power",
          "The power the solved field radiates, in watts: what it takes through the far-field\n"
          "surface by the solution's own energy balance, which sets `gain_dbi`. The fields'\n"
          "own power over the sphere agrees with it as far as the surface lets the transform\n"
          "see a purely outgoing field (README: how far the absorbing walls must be)."),
      kEndProperties,
  };
  ClassSpec spec = class_spec<PyRadiationPattern>(
      "builtins.RadiationPattern", "Far-field radiation pattern with directivity, gain, axial ratio, LCP/RCP.");
  spec.properties = properties;
  return spec;
}

ClassSpec NativeClass<fd::ErrorIndicator>::spec() {
  using E = fd::ErrorIndicator;
  static PyGetSetDef properties[] = {
      property<indicator_vector<&E::eta>>("eta", "Per-tet error indicator eta, shape `(n_tets,)`."),
      property<indicator_value<&E::total>>("total", "Global L2 error `sqrt(sum eta^2)`."),
      property<indicator_marked>("marked", "Doerfler-marked tet indices (int64)."),
      property<indicator_vector<&E::volume_residuals>>("volume_residuals", "Volume-residual contribution per tet."),
      property<indicator_vector<&E::face_jumps>>("face_jumps", "Face-jump contribution per tet."),
      property<indicator_vector<&E::h_k>>("h_k", "Per-tet element diameter (max edge length) in m."),
      property<indicator_centroids>("tet_centroids", "Per-tet centroid, shape `(n_tets, 3)`, in m."),
      property<indicator_value<&E::freq_hz>>("freq_hz", "Frequency of the indicated solution (Hz)."),
      property<indicator_value<&E::theta>>("theta", "Doerfler fraction used for marking."),
      kEndProperties,
  };
  ClassSpec spec = class_spec<fd::ErrorIndicator>("quellon.ErrorIndicator", kErrorIndicatorDoc);
  spec.properties = properties;
  // This class sets its own repr; the two specs above leave theirs as class_spec made it.
  spec.repr = &repr_entry<indicator_repr>;
  return spec;
}

namespace simulation_results {

// The py:: prefix is needed: inside this namespace the plain name would find this function and not
// the implementation. The text up to the "--" line is the form from which Python takes the
// signature shown by help(), so it must match what the implementation binds. The example in the
// text works out as follows: Q 2.1 at 15.1 GHz means an imaginary part of 15.1 / 4.2 = 3.6 GHz,
// f_c^2 - 14.2^2 is then about 13.4 + 108.6j, of size 109, and 17.6^2 - 14.2^2 is 108.
PyMethodDef run_eigenmode() {
  return method<py::run_eigenmode>("run_eigenmode",
                                   "run_eigenmode($self)\n--\n\n"
                                   "Run an eigenmode analysis.\n\n"
                                   "Requires the simulation to be built with `eigenmode=`; returns a list of\n"
                                   "`Eigenmode` (frequency, Q, field). An analysis whose estimated peak memory\n"
                                   "exceeds what the process may still take is refused with a MemoryError.\n"
                                   "Ctrl-C stops the analysis within a second or so with KeyboardInterrupt.\n\n"
                                   "It returns the `n` modes nearest the target `f`, nearest first, however far\n"
                                   "from it they lie: below or above, a target at half the lowest resonance\n"
                                   "gives the lowest ones. Nearest means the smallest |f_c^2 - f^2|, f_c =\n"
                                   "frequency_hz + j frequency_imag_hz the mode's complex frequency: a lossy\n"
                                   "mode counts as farther by its damping (from 14.2 GHz a mode of Q 2.1 at\n"
                                   "15.1 GHz lies as far as a lossless one at 17.6 GHz). Every mode comes once,\n"
                                   "each new one checked against those found; each member of a degenerate set\n"
                                   "(the two polarisations of a round cavity's TE111) is a mode of its own.\n"
                                   "A mode resonates: roots with Q below 0.5 (the diffusion of a field into a\n"
                                   "conductor) and nearly static fields with next to no curl (the plasmons of a\n"
                                   "Drude material where its permittivity passes 0 or -1) are left out.\n"
                                   "Fewer come back only when the mesh holds no more or they do not converge\n"
                                   "in the iteration's steps (at most 400; ask for fewer modes per call): a\n"
                                   "UserWarning then says how many, why, and where to put the target of a\n"
                                   "further call.\n\n"
                                   "It models the materials, perfect electric and magnetic walls, surface\n"
                                   "impedances and lumped elements. Where conductivities, dispersion, surface\n"
                                   "impedances or lumped elements make the problem follow the frequency, the\n"
                                   "modes are its roots with every loss taken at the root's own complex\n"
                                   "frequency, so that neither frequency nor Q depends on the target: the\n"
                                   "problem taken at the target gives the first estimates, and one search\n"
                                   "takes the roots nearest the target to their own frequencies one after the\n"
                                   "other, keeping those found, so that none comes twice and none nearer is\n"
                                   "passed for a farther one. A UserWarning names a mode that does not settle\n"
                                   "(its figures are those of its last step) and roots the search left before\n"
                                   "settling them, with the target that settles them.\n"
                                   "Ports, absorbing boundaries and perfectly matched layers have no place in a\n"
                                   "closed resonator's eigenproblem: they are left out with a UserWarning that\n"
                                   "names each. A port or absorbing face on the outer boundary acts as a\n"
                                   "magnetic wall, a port sheet inside the model is left open, and a layer is the\n"
                                   "plain material of its solid; Q then leaves out what would leave through them.");
}

// The scale is arbitrary, so amplitudes of two modes cannot be compared with each other or with a
// driven field; ratios within one mode can.
PyMethodDef mode_field_at_nodes() {
  return method<py::mode_field_at_nodes>(
      "mode_field_at_nodes",
      "mode_field_at_nodes($self, mode)\n--\n\n"
      "Same as `field_at_nodes` but for an `Eigenmode`: an `(n_nodes, 3)` complex128\n"
      "array of (Ex, Ey, Ez) at each mesh node. The magnitude is not normalised:\n"
      "eigenmodes are defined up to a global scale.");
}

PyMethodDef mode_field_abc() {
  return method<py::mode_field_abc>("mode_field_abc",
                                    "mode_field_abc($self, mode)\n--\n\n"
                                    "An eigenmode's E field in the viewer's phasor form (see `field_abc`).");
}

// Needs no py:: prefix, because the implementation is the template field_method, whose name does
// not clash with this function's.
PyMethodDef field_at_nodes() {
  return method<field_method<Channel::E>>(
      "field_at_nodes",
      "field_at_nodes($self, result, freq_idx, port_idx)\n--\n\n"
      "FEM E-field interpolated at every mesh node for a given (freq_idx, port_idx).\n\n"
      "Returns an `(n_nodes, 3)` complex128 numpy array (Ex, Ey, Ez per node), ready for any\n"
      "mesh visualisation library; None when the result holds no solution there.\n\n"
      "The field is in V/m, as peak phasors, for the drive of port `port_idx` (0-based, the\n"
      "column of `sparams`): an incident wave carrying that port's `power` (W, the power\n"
      "1/2 Re(E x H*) sends in), every other port matched and not driven. `freq_idx` indexes\n"
      "`result.frequencies`.");
}

// As a check of scale, at 1 GHz omega mu0 is about 7896 ohm/m, so with mu_r = 1 a curl of 7896
// V/m^2 gives an H of 1 A/m.
PyMethodDef h_field_at_nodes() {
  return method<field_method<Channel::H>>(
      "h_field_at_nodes",
      "h_field_at_nodes($self, result, freq_idx, port_idx)\n--\n\n"
      "Magnetic field H = curl E / (j omega mu0 mu_r) at every mesh node for a given\n"
      "(freq_idx, port_idx): an `(n_nodes, 3)` complex128 array (Hx, Hy, Hz per node) in A/m,\n"
      "from the analytic curl of the Nedelec solution; None without a solution there. Peak\n"
      "phasors for the drive that `field_at_nodes` describes.");
}

PyMethodDef current_density_at_nodes() {
  return method<field_method<Channel::J>>(
      "current_density_at_nodes",
      "current_density_at_nodes($self, result, freq_idx, port_idx)\n--\n\n"
      "Loss-equivalent current density J = sigma_eff E at every mesh node for a given\n"
      "(freq_idx, port_idx), sigma_eff = omega eps0 eps_r tan(delta) + sigma_bulk, so that\n"
      "substrates with a loss tangent but no bulk conductivity show a current too: an\n"
      "`(n_nodes, 3)` complex128 array (Jx, Jy, Jz per node) in A/m^2; None without a\n"
      "solution there. Peak phasors for the drive that `field_at_nodes` describes.");
}

// The channel default appears here as text and again as the initial value in the implementation;
// they have to agree.
PyMethodDef field_abc() {
  return method<py::field_abc>(
      "field_abc",
      "field_abc($self, result, freq_idx, port_idx, channel=\"E\")\n--\n\n"
      "The field of `channel` (\"E\", \"J\" or \"H\") at every node at (freq_idx, port_idx) in\n"
      "the viewer's phasor form: flat float32 [A, B, C] per node, with\n"
      "|Re(F e^{j phi})|^2 = A cos^2 - 2 C cos sin + B sin^2. None where\n"
      "the solver derives no such field.");
}

PyMethodDef compute_farfield() {
  return method<py::compute_farfield>(
      "compute_farfield",
      "compute_farfield($self, result, freq_idx=0, port_idx=0, n_theta=91, n_phi=72)\n--\n\n"
      "Compute the far-field radiation pattern at (freq_idx, port_idx) on a (theta, phi) grid.\n\n"
      "The surface is the model's far-field surface (`Geometry.add_far_field`: one closed\n"
      "surface around the driven port, checked as `Simulation` is made), else the\n"
      "absorbing faces (`add_abc`). Where these leave an opening, a flat wall that does not\n"
      "absorb must close it (the floor under a box of absorbing walls): it is taken as an\n"
      "infinite ground plane (nothing radiates below it), and the other outer faces (a port\n"
      "at the end of a feed line, the feed's walls) radiate nothing; absorbing faces that no\n"
      "such wall closes are refused with a ValueError (name the surface with add_far_field).\n"
      "The pattern (`e_theta`, `e_phi`, the directivity) is the transform of the surface's\n"
      "currents, linear in the drive, so that patterns of several ports add as their fields;\n"
      "`radiated_power` is the power the solved field takes through the surface (what the\n"
      "absorbing walls take out, plus what the materials between the surface and the walls\n"
      "dissipate), never more than the port accepts, so a lossless model's realised gain is\n"
      "its directivity less the mismatch.\n\n"
      "Returns None if the surface of the near-to-far-field transform is empty or the\n"
      "indices are out of bounds, with a UserWarning that says which.");
}

// The three defaults in the signature text come from two places in the code: the zeros from
// result_call and theta from the implementation. The text has to follow if either changes.
PyMethodDef element_errors() {
  return method<py::element_errors>(
      "element_errors",
      "element_errors($self, result, freq_idx=0, port_idx=0, theta=0.5)\n--\n\n"
      "Monk-style residual error indicator per tetrahedron at (freq_idx, port_idx),\n"
      "Doerfler-marked at fraction `theta`, as an `ErrorIndicator`. Raises IndexError\n"
      "without a solution at those indices. Diagnostic only: it does not re-mesh.");
}

}  // namespace simulation_results
}  // namespace quellon::py
