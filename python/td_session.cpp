// The Python class TdSession: a time-domain DG operator with its speed of light and
// port tags. Every method matches its arguments, checks the creating thread, takes
// its borrow (shared for queries, exclusive for the steppers' caches), then converts.
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/text_format.hpp"
#include "python/args.hpp"
#include "python/numpy_api.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/td.hpp"
#include "python/td_methods.hpp"
#include "python/td_waveform.hpp"
#include "python/watched.hpp"

namespace quellon::py {
namespace {

using td::PyTdSession;

// Passes on a value or turns the library's error into the matching Python exception through
// PyError::from. The steppers do not use it: they report a failure as RuntimeError.
template <class T>
PyResult<T> raised(Result<T> r) {
  if (!r) return fail(PyError::from(r.error()));
  return std::move(r).value();
}

// A state argument: a one-dimensional float64 array read in place.
PyResult<std::span<const double>> state_of(PyObject* v, const char* arg, numpy::ArrayView& view) {
  // The view is an output parameter because the returned span points into the array it describes,
  // so the caller has to keep it for as long as it reads the span.
  QUELLON_TRY(extracted, td_methods::array_of_rank(v, arg, 1));
  // Stored before the span is made, so that the span comes from the view the caller keeps and not
  // from a local one.
  view = std::move(extracted);
  return view.contiguous_f64();
}

// --- constructors -------------------------------------------------------------

ObjectResult box_cavity(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"nx", "ny", "nz", "lx", "ly", "lz", "order", "flux", "c"};
  // The first seven parameters are required; flux and c may be left out and then have null entries
  // in bound.
  static const Signature sig{"box_cavity", "TdSession", positional, 7, {}};
  PyObject* bound[9];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(nx, pyargs::extract_usize(bound[0], "nx"));
  QUELLON_TRY(ny, pyargs::extract_usize(bound[1], "ny"));
  QUELLON_TRY(nz, pyargs::extract_usize(bound[2], "nz"));
  QUELLON_TRY(lx, pyargs::extract_f64(bound[3], "lx"));
  QUELLON_TRY(ly, pyargs::extract_f64(bound[4], "ly"));
  QUELLON_TRY(lz, pyargs::extract_f64(bound[5], "lz"));
  QUELLON_TRY(order, pyargs::extract_usize(bound[6], "order"));
  std::string flux = "upwind";
  if (bound[7]) {
    QUELLON_TRY(f, pyargs::extract_string(bound[7], "flux"));
    flux = std::move(f);
  }
  // The default of 1 measures time in the units of length, unlike from_model, whose default is the
  // SI speed of light. A box in metres run with this default has its times in metres of light
  // travel.
  double c = 1.0;
  if (bound[8]) {
    QUELLON_TRY(cv, pyargs::extract_f64(bound[8], "c"));
    c = cv;
  }
  // The sizes, order and flux name are not checked here; a refusal by the library comes back as a
  // Python exception through raised.
  QUELLON_TRY(session, raised(td::box_cavity_session(nx, ny, nz, lx, ly, lz, order, flux, c)));
  return create_object(std::move(session));
}

// --- queries ------------------------------------------------------------------

ObjectResult n_dofs(PyObject* self) {
  // Even this small query takes a borrow, so that it cannot read the session while a stepper or a
  // run holds it exclusively.
  QUELLON_TRY(me, borrow_shared<PyTdSession>(self));
  return pyconv::to_py(static_cast<std::uint64_t>(me.payload.op.n_dof()));
}

ObjectResult n_tets(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyTdSession>(self));
  return pyconv::to_py(static_cast<std::uint64_t>(me.payload.op.n_elem));
}

// A query whose one argument is the state `y`: matched, borrowed shared, read in place.
struct StateQuery {
  // The borrow travels with the view and the span, so the operator stays protected until the
  // caller's StateQuery goes out of scope.
  Shared<PyTdSession> me;
  numpy::ArrayView view;
  std::span<const double> y;
};
// Shared front end of apply and field_energy. It leaves the length of y unchecked, because the two
// accept different lengths; each caller must test it before using the operator.
PyResult<StateQuery> state_query(PyObject* self, FastArgs call, const char* name) {
  static constexpr const char* positional[] = {"y"};
  // Not static, unlike the signatures elsewhere: the name differs by caller, and a static one
  // would keep the name of whichever method was called first.
  const Signature sig{name, "TdSession", positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyTdSession>(self));
  StateQuery q{std::move(me), {}, {}};
  QUELLON_TRY(y, state_of(bound[0], "y", q.view));
  // The span refers to the array's buffer and not to the view object, so it stays valid when q is
  // returned by value.
  q.y = y;
  return q;
}

ObjectResult apply(PyObject* self, FastArgs call) {
  QUELLON_TRY(q, state_query(self, call, "apply"));
  const td::DgOperator& op = q.me.payload.op;
  // The product needs the field block and the polarisation block, so the length has to match
  // exactly.
  if (q.y.size() != op.n_dof()) return fail(PyError::value_error("y must have length n_dof"));
  return numpy::into_array(op.apply(q.y));
}

ObjectResult field_energy(PyObject* self, FastArgs call) {
  QUELLON_TRY(q, state_query(self, call, "field_energy"));
  // The field block has six components for each node of each element. At order 2 an element has
  // 3·4·5/6 = 10 nodes, so 100 elements need at least 6 · 10 · 100 = 6000 values.
  const td::DgOperator& op = q.me.payload.op;
  const std::span<const double> y = q.y;
  // Only the field block enters; a state without all of it is refused, a longer one
  // (with its polarisation block) is the usual case.
  if (y.size() < 6 * op.reference.np * op.n_elem) return fail(PyError::value_error("y must have length n_dof"));
  return pyconv::to_py(op.field_energy(y));
}

// --- steppers --------------------------------------------------------------------

// A state argument for a stepper: type and rank checked at extraction, contiguity and
// length after the other arguments.
PyResult<numpy::ArrayView> state_array(PyObject* v, const char* arg) { return td_methods::array_of_rank(v, arg, 1); }

// The state's values after the contiguity, length and finiteness checks of the steppers.
PyResult<std::span<const double>> stepper_state(const numpy::ArrayView& view, std::size_t n_dof) {
  // The checks go from cheap to costly: layout, then length, then a pass over the values. The
  // returned span still reads the caller's array, so the steppers must not write through it.
  QUELLON_TRY(y, view.contiguous_f64());
  if (y.size() != n_dof)
    return fail(PyError::value_error(fmt::format("{} has {} entries, expected n_dof = {}", "y", y.size(), n_dof)));
  // A single NaN would spread through the operator to the rest of the result, so it is refused
  // with its index.
  if (auto bad = td_methods::non_finite_entry(y, "y")) return fail(std::move(*bad));
  return y;
}

// A step length that is not finite would turn the whole state into NaN.
PyResult<double> step_length(PyObject* v) {
  // Zero and negative lengths pass; the test below concerns only NaN and the infinities.
  QUELLON_TRY(h, pyargs::extract_f64(v, "h"));
  if (!std::isfinite(h)) return fail(PyError::value_error(fmt::format("h must be finite, got {}", text::plain(h))));
  return h;
}

// Applies exp(h·A) to the state by the Krylov propagator and returns a new array; the input stays
// as it was. Arguments that need no session data are converted first, then the state is checked
// against the operator's size.
ObjectResult step(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"y", "h", "krylov_dim", "tol"};
  static const Signature sig{"step", "TdSession", positional, 2, {}};
  PyObject* bound[4];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // Exclusive because the propagator works in s.krylov, a workspace that belongs to the session
  // and is reused by later steps.
  QUELLON_TRY(me, borrow_exclusive<PyTdSession>(self));
  QUELLON_TRY(view, state_array(bound[0], "y"));
  QUELLON_TRY(h, step_length(bound[1]));
  std::uint64_t krylov_dim = 40;
  if (bound[2]) {
    QUELLON_TRY(m, pyargs::extract_usize(bound[2], "krylov_dim"));
    krylov_dim = m;
  }
  // Empty when no tolerance was given; the default of 1e-10 is filled in at the call to expmv.
  QUELLON_TRY(tol, pyargs::extract_opt_f64_arg(bound[3], "tol"));
  PyTdSession& s = me.payload;
  QUELLON_TRY(y, stepper_state(view, s.op.n_dof()));
  // A zero dimension would build no basis and return zeros as if they were a result.
  if (krylov_dim == 0) return fail(PyError::value_error("krylov_dim must be >= 1"));
  // The permitted range is decided by the library, which answers with the text of the refusal or
  // with nothing.
  if (tol)
    if (auto refusal = td::krylov_tol_refusal(*tol)) return fail(PyError::value_error(std::move(*refusal)));
  // A separate buffer of the same length, because y is a view of the caller's array.
  std::vector<double> out(y.size());
  // A step far beyond the stable one is split into many substeps: Ctrl-C ends it.
  ErrorSlot slot;
  // Remembers an interrupt once it has been seen. Handling a signal uses it up, so a second check
  // could find nothing and let the propagator go on; with the flag set, every later check answers
  // true without asking again.
  bool stopped = false;
  const td::StopCheck interrupted = [&] { return stopped || (stopped = check_signals(slot).has_value()); };
  // The operator works in units of length, so the step is multiplied by c: h = 1e-12 s at c =
  // 299792458 is a step of 2.99792458e-4 m.
  auto outcome = td::expmv(td::LinearMap(s.op), s.krylov, y, h * s.c, krylov_dim, tol.value_or(1e-10), out,
                           interrupted);
  // The slot is read before the outcome, so that Ctrl-C is raised as the interrupt itself and not
  // as a failed step.
  if (auto e = slot.take()) return fail(std::move(*e));
  if (!outcome) return fail(PyError::runtime_error(std::move(outcome).error()));
  return numpy::into_array(std::move(out));
}

// A stepper call with the arguments (y, h): matched, borrowed exclusively, converted
// and checked.
struct StepCall {
  // Keeps the exclusive borrow together with the converted arguments, so the session stays
  // reserved until the step method that asked for them returns.
  Exclusive<PyTdSession> me;
  numpy::ArrayView view;
  std::span<const double> y;
  double h = 0.0;
};
// Shared front end of step_explicit and step_adaptive, which differ only in the integrator they
// call. The state has the right length and is finite when this returns, so neither method checks
// again.
PyResult<StepCall> y_h_call(PyObject* self, FastArgs call, const char* name) {
  static constexpr const char* positional[] = {"y", "h"};
  const Signature sig{name, "TdSession", positional, 2, {}};
  PyObject* bound[2];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_exclusive<PyTdSession>(self));
  QUELLON_TRY(view, state_array(bound[0], "y"));
  // The step is converted before the state is scanned, so a wrong h is reported without a pass
  // over a long y.
  QUELLON_TRY(h, step_length(bound[1]));
  QUELLON_TRY(y, stepper_state(view, me.payload.op.n_dof()));
  // Moving the view does not disturb y, which points at the array's data.
  return StepCall{std::move(me), std::move(view), y, h};
}

ObjectResult step_explicit(PyObject* self, FastArgs call) {
  QUELLON_TRY(c, y_h_call(self, call, "step_explicit"));
  PyTdSession& s = c.me.payload;
  // The integrator advances its vector in place, so it is given a copy and the caller's array
  // keeps the old state.
  std::vector<double> out(c.y.begin(), c.y.end());
  // s.lserk is the integrator's workspace, kept in the session between calls; the exclusive borrow
  // guards it.
  td::lserk4_step(td::LinearMap(s.op), s.lserk, out, c.h * s.c);
  return numpy::into_array(std::move(out));
}

ObjectResult step_adaptive(PyObject* self, FastArgs call) {
  QUELLON_TRY(c, y_h_call(self, call, "step_adaptive"));
  PyTdSession& s = c.me.payload;
  std::vector<double> out(c.y.begin(), c.y.end());
  // Leaves the new state in out and the error estimate in the workspace s.kcl.e.
  td::kcl_step(td::LinearMap(s.op), s.kcl, out, c.h * s.c);
  // Copied and not moved, because the buffer belongs to the session and the next step needs it.
  // The count comes from out, so exactly one error value per state entry is returned.
  std::vector<double> err(s.kcl.e.begin(), s.kcl.e.begin() + static_cast<std::ptrdiff_t>(out.size()));
  QUELLON_TRY(y_new, numpy::into_array(std::move(out)));
  QUELLON_TRY(err_array, numpy::into_array(std::move(err)));
  // The new state comes first and its error second, both with n_dof entries. The step is not
  // repeated or resized here; judging the error is left to the caller.
  return expect_object(PyTuple_Pack(2, y_new.get(), err_array.get()));
}

ObjectResult cfl_dt(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"recompute"};
  static const Signature sig{"cfl_dt", "TdSession", positional, 0, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // Exclusive although it looks like a query: the estimate steps the operator and its result is
  // cached in the session.
  QUELLON_TRY(me, borrow_exclusive<PyTdSession>(self));
  // False lets a cached estimate be used again; true asks for a new one.
  bool recompute = false;
  if (bound[0]) {
    QUELLON_TRY(r, pyargs::extract_bool(bound[0], "recompute"));
    recompute = r;
  }
  // The estimate runs many steps on a large operator: Ctrl-C ends it.
  ErrorSlot slot;
  // The signal check runs between steps of the estimate and leaves its exception in the slot.
  auto dt = td::estimate_stable_dt(me.payload, recompute, [&slot] { return check_signals(slot); });
  if (!dt) {
    // An exception in the slot explains why the estimate stopped, so it is raised in place of the
    // library's text.
    if (auto e = slot.take()) return fail(std::move(*e));
    return fail(PyError::runtime_error(std::move(dt).error()));
  }
  return pyconv::to_py(*dt);
}

// Turns a point and two names into the index of one state entry, which can serve as a source or
// probe in the runs.
ObjectResult nearest_node_dof(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"point", "field", "component"};
  static const Signature sig{"nearest_node_dof", "TdSession", positional, 3, {}};
  PyObject* bound[3];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyTdSession>(self));
  QUELLON_TRY(point, noted(pyargs::to_f64_tuple(bound[0], 3), "point"));
  QUELLON_TRY(field, pyargs::extract_string(bound[1], "field"));
  QUELLON_TRY(component, pyargs::extract_string(bound[2], "component"));
  // The operator takes numbers: 0 for E and 1 for H, then 0, 1, 2 for x, y, z. The names must
  // match exactly, so \"e\" or \"X\" is refused; H at y becomes f = 1, c = 1.
  unsigned f = 0, c = 0;
  if (field == "E")
    f = 0;
  else if (field == "H")
    f = 1;
  else
    return fail(PyError::value_error(fmt::format("field must be 'E' or 'H', got {}", text::quoted(field))));
  if (component == "x")
    c = 0;
  else if (component == "y")
    c = 1;
  else if (component == "z")
    c = 2;
  else
    return fail(
        PyError::value_error(fmt::format("component must be 'x', 'y' or 'z', got {}", text::quoted(component))));
  const Index dof = me.payload.op.nearest_node_dof({point[0], point[1], point[2]}, f, c);
  return pyconv::to_py(static_cast<std::uint64_t>(dof));
}

// Finds the lowest cavity resonances while keeping Ctrl-C responsive. The stop source is the one
// channel by which an interrupt reaches the search, whichever thread the search runs on.
ObjectResult resonances(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"n"};
  static const Signature sig{"resonances", "TdSession", positional, 0, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  // The search reads the operator only. The borrow lasts until the method returns, hence for the
  // whole of watch.run.
  QUELLON_TRY(me, borrow_shared<PyTdSession>(self));
  std::uint64_t n = 8;
  if (bound[0]) {
    QUELLON_TRY(nv, pyargs::extract_usize(bound[0], "n"));
    n = nv;
  }
  // The search runs on a helper thread, without the lock, while this thread runs the
  // signal handlers: Ctrl-C stops its factorisation, its solves and its Krylov steps
  // within a step. A search left on this thread looks at the signals between its steps.
  std::stop_source stop;
  Watch watch;
  // Set only when the signal check itself ran a handler that raised; an interrupt seen by the
  // watching thread comes back from watch.run. The name hides the helper function raised within
  // this method, which is why the errors below go through PyError::from directly.
  std::optional<PyError> raised;
  const td::SignalCheck check = [&]() -> std::optional<std::string> {
    // While the calling thread watches, the check only looks at the stop flag. Otherwise it runs
    // the signal handlers itself through on_caller, and it skips that once a stop was requested,
    // so a stored exception is not overwritten.
    if (!watch.watching() && !stop.stop_requested())
      watch.on_caller([&] {
        if (PyErr_CheckSignals() != 0) {
          // Fetching takes the exception out of the interpreter, so it can be kept until the
          // search has unwound.
          raised = PyError::fetch();
          stop.request_stop();
        }
      });
    if (stop.stop_requested()) return std::string("resonances: interrupted");
    return std::nullopt;
  };
  // Empty until the work has run, since the result is constructed inside the lambda and handed
  // back through this variable.
  std::optional<Result<std::vector<double>>> freqs;
  const auto work = [&] { freqs.emplace(td::cavity_resonances(me.payload.op, me.payload.c, n, check, stop.get_token())); };
  // The order of these checks matters: an interrupt also makes the search fail, with the text from
  // check. The two interrupt sources are therefore asked first, and freqs is read after them, when
  // it holds the search's own result or error.
  if (auto interrupt = watch.run(work, stop, true)) return fail(std::move(*interrupt));
  if (raised) return fail(std::move(*raised));
  if (!*freqs) return fail(PyError::from(freqs->error()));
  return numpy::into_array(std::move(*freqs).value());
}

ObjectResult state_space(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyTdSession>(self));
  // A compressed-row matrix: the entries of row i sit at positions row_ptr[i] up to but not
  // including row_ptr[i+1] of col_idx and values. The three vectors are moved into NumPy arrays,
  // and the plain number a.n is still valid afterwards.
  td::SparseRows a = me.payload.op.state_space();
  QUELLON_TRY(row_ptr, numpy::into_array(std::move(a.row_ptr)));
  QUELLON_TRY(col_idx, numpy::into_array(std::move(a.col_idx)));
  QUELLON_TRY(values, numpy::into_array(std::move(a.values)));
  PyRef n = pyconv::to_py(static_cast<std::uint64_t>(a.n));
  return expect_object(PyTuple_Pack(4, n.get(), row_ptr.get(), col_idx.get(), values.get()));
}

// Builds the session's GPU operator once (a later GPU run reuses it); why it cannot
// be built is kept for the runs and not raised.
ObjectResult gpu_available(PyObject* self) {
  // Exclusive because the first call stores the GPU operator, or the reason it failed, in the
  // session.
  QUELLON_TRY(me, borrow_exclusive<PyTdSession>(self));
  return pyconv::to_py(td::session_gpu(me.payload).ok());
}

// --- field views -------------------------------------------------------------------

ObjectResult export_vtk(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"states", "path", "times"};
  static const Signature sig{"export_vtk", "TdSession", positional, 2, {}};
  PyObject* bound[3];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyTdSession>(self));
  // Any rank is accepted here, unlike in the steppers, since both a single state and a trajectory
  // can be exported; the library receives the values as one flat run.
  QUELLON_TRY(view, noted(pyargs::extract_f64_array(bound[0]), "states"));
  QUELLON_TRY(path, pyargs::extract_path(bound[1], "path"));
  std::optional<std::vector<double>> times;
  // None means the same as leaving the argument out: the series then has no times of its own.
  if (bound[2] && bound[2] != Py_None) {
    QUELLON_TRY(t, noted(pyargs::to_list(bound[2], &pyargs::to_f64), "times"));
    times = std::move(t);
  }
  // A strided view or another order is read as NumPy reads it, through a copy.
  std::vector<double> copy;
  const std::span<const double> states = view.row_major_f64(copy);
  QUELLON_TRY(pvd, raised(td::export_vtk(me.payload.op, states, path,
                                         times ? std::optional<std::span<const double>>(*times) : std::nullopt)));
  return pyconv::to_py(pvd);
}

// The record of TdSession::viewer_trajectory as the viewer's dict.
ObjectResult viewer_dict(const td::ViewerTrajectory& v, std::size_t n_elem) {
  // Converts the record to plain lists and numbers, nesting bbox and field_max as dicts of their
  // own. The key names are what the viewer looks up, so they must change together with it.
  PyRef d = expect_object(PyDict_New());
  // Coordinates are stored flat, three per node, so the y coordinate of node 2 is at index 3 · 2 +
  // 1 = 7.
  PyRef nodes = expect_object(PyList_New(static_cast<Py_ssize_t>(3 * v.nodes.size())));
  // The list is created with empty slots, so the loops must fill every one before anything reads
  // it. PyList_SetItem takes over the reference it is given, hence the release.
  for (std::size_t i = 0; i < v.nodes.size(); ++i)
    for (std::size_t a = 0; a < 3; ++a)  // single precision is what the viewer draws
      PyList_SetItem(nodes.get(), static_cast<Py_ssize_t>(3 * i + a),
                     pyconv::to_py(static_cast<double>(static_cast<float>(v.nodes[i][a]))).release());
  // The list is moved into the helper, so nodes must not be used after this line.
  QUELLON_TRY_STATUS(pyconv::dict_set_object(d.get(), "nodes", std::move(nodes)));
  std::vector<std::uint64_t> tets;
  // Four corner indices per tetrahedron, laid end to end: those of tetrahedron 5 start at index
  // 20.
  tets.reserve(4 * v.tets.size());
  for (const auto& t : v.tets) tets.insert(tets.end(), t.begin(), t.end());
  QUELLON_TRY_STATUS(pyconv::dict_set_usize_vec(d.get(), "tets", std::move(tets)));
  // Both counts are sent along with the flat lists, so the viewer can tell nodes and elements
  // apart from the raw lengths.
  QUELLON_TRY_STATUS(pyconv::dict_set_usize(d.get(), "n_node", v.nodes.size()));
  QUELLON_TRY_STATUS(pyconv::dict_set_usize(d.get(), "n_elem", n_elem));
  PyRef bbox = expect_object(PyDict_New());
  QUELLON_TRY_STATUS(pyconv::dict_set_vec3(bbox.get(), "min", v.bbox_min));
  QUELLON_TRY_STATUS(pyconv::dict_set_vec3(bbox.get(), "max", v.bbox_max));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(d.get(), "bbox", std::move(bbox)));
  QUELLON_TRY_STATUS(pyconv::dict_set_usize_list(d.get(), "frames", v.frames));
  // The maxima of E and H are the scales for the quantised frames below: a stored 500 stands for
  // half of the field's maximum.
  PyRef field_max = expect_object(PyDict_New());
  QUELLON_TRY_STATUS(pyconv::dict_set_f64(field_max.get(), "E", v.field_max_e));
  QUELLON_TRY_STATUS(pyconv::dict_set_f64(field_max.get(), "H", v.field_max_h));
  QUELLON_TRY_STATUS(pyconv::dict_set_object(d.get(), "field_max", std::move(field_max)));
  QUELLON_TRY_STATUS(pyconv::dict_set_frames(d.get(), "frames_e", v.frames_e));
  QUELLON_TRY_STATUS(pyconv::dict_set_frames(d.get(), "frames_h", v.frames_h));
  return d;
}

// Reduces a trajectory to what the viewer draws. The library chooses the frames and merges the
// nodes; viewer_dict only converts the outcome to Python objects.
ObjectResult viewer_trajectory(PyObject* self, FastArgs call) {
  static constexpr const char* positional[] = {"states", "max_frames"};
  static const Signature sig{"viewer_trajectory", "TdSession", positional, 1, {}};
  PyObject* bound[2];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(me, borrow_shared<PyTdSession>(self));
  QUELLON_TRY(view, noted(pyargs::extract_f64_array(bound[0]), "states"));
  // Default limit on the number of frames kept, so that a long run does not become a huge dict.
  std::uint64_t max_frames = 180;
  if (bound[1]) {
    QUELLON_TRY(m, pyargs::extract_usize(bound[1], "max_frames"));
    max_frames = m;
  }
  std::vector<double> copy;
  // As in export_vtk, the span may point into copy, which therefore stays in scope until the
  // record has been made.
  const std::span<const double> states = view.row_major_f64(copy);
  const td::DgOperator& op = me.payload.op;
  QUELLON_TRY(record, raised(td::viewer_trajectory(op, states, max_frames)));
  return viewer_dict(record, static_cast<std::size_t>(op.n_elem));
}

// --- registration ---------------------------------------------------------------

constexpr const char* kSessionDoc =
    "The DGTD operator of a problem with its steppers and runs, made by\n"
    "`TdSession.from_model` or `TdSession.box_cavity`.\n"
    "\n"
    "Units: lengths are the mesh's; times (`dt`, `h`, a waveform's `t`) are that length unit\n"
    "divided by `c`, frequencies their inverse. An SI session, a mesh in metres with\n"
    "c = 299792458 (the default of `from_model`), runs in seconds and Hz; so does a mesh in\n"
    "millimetres with c = 2.99792458e11.";

}  // namespace

ClassSpec NativeClass<td::PyTdSession>::spec() {
  // Static because the Python type refers to this table for as long as it exists. In each text the
  // part before the \"--\" line is the signature that Python's help and inspect show, so it has to
  // agree with the method's own parameter tables and defaults. Methods marked static are called
  // without a session and create one.
  static PyMethodDef methods[] = {
      static_method(method<box_cavity>(
          "box_cavity",
          "box_cavity(nx, ny, nz, lx, ly, lz, order, flux=\"upwind\", c=1.0)\n--\n\n"
          "A structured box cavity `[0,lx]×[0,ly]×[0,lz]` of `nx·ny·nz` cells\n"
          "with PEC walls, DG order `order`, numerical flux `flux` (\"upwind\" or\n"
          "\"central\"), `c` the speed of light in the box's length unit per time unit.\n"
          "`lx`, `ly` and `lz` in that length unit; with the default c = 1 a time\n"
          "unit is the time light takes to cross one length unit (c = 299792458\n"
          "for a box in metres and times in seconds).")),
      static_method(method<td_methods::from_model>(
          "from_model",
          "from_model(mesh, model, order, flux=\"upwind\", c=299792458.0)\n--\n\n"
          "The operator of a `Model` on a solver mesh, its ports addressed by\n"
          "their face tags. `c` the speed of light in the mesh's length unit per\n"
          "second: the default is that of a mesh in metres (Simulation's unit).\n"
          "`order` (unitless, 1 or more) is the polynomial degree of the fields in every\n"
          "tetrahedron: (order + 1)(order + 2)(order + 3)/6 nodes each; the error falls\n"
          "as h^(order + 1), the stable step as about 1/order^2. Elements longer than\n"
          "0.3·order of the wavelength in their material lose some 5 % of a wave per\n"
          "wavelength, and more: a RuntimeWarning says so here for the wave ports' `f0`,\n"
          "and before a `transient` or `transfer_function` whose `GaussianPulse` drive\n"
          "reaches such frequencies (a model in millimetres wants c = 2.99792458e11).")),
      method<n_dofs>("n_dofs",
                     "n_dofs($self)\n--\n\n"
                     "State length: `6·Np·n_elem`, plus `3·Np` per dispersive element."),
      method<n_tets>("n_tets", "n_tets($self)\n--\n\nNumber of tetrahedra."),
      method<apply>("apply", "apply($self, y)\n--\n\n`A·y`."),
      method<field_energy>("field_energy", "field_energy($self, y)\n--\n\n`½·∫(ε|E|² + μ|H|²) dV` of a state."),
      method<step>("step",
                   "step($self, y, h, krylov_dim=40, tol=None)\n--\n\n"
                   "`exp(h·A)·y` by the Krylov propagator, `tol` its a-posteriori\n"
                   "tolerance (`None` the default). `h` the step in the session's time unit\n"
                   "(seconds for an SI session). The step is split into substeps, each on a\n"
                   "basis of at most `krylov_dim` vectors, until their estimated errors add\n"
                   "up to at most `tol`·|y| (1e-10 by default, at least 1e-15 and below 1);\n"
                   "a step that cannot meet it raises `RuntimeError`."),
      method<step_explicit>("step_explicit", "step_explicit($self, y, h)\n--\n\nOne LSERK4 step.\n"
                                         "`h` the step in the session's time unit (seconds for an SI session)."),
      method<step_adaptive>("step_adaptive", "step_adaptive($self, y, h)\n--\n\nOne KCL step: `(y_new, err)`.\n"
                                         "`h` the step in the session's time unit (seconds for an SI session)."),
      method<cfl_dt>("cfl_dt", "cfl_dt($self, recompute=False)\n--\n\nThe largest stable LSERK4 step, cached.\n"
                                   "In the session's time unit (seconds for an SI session)."),
      method<nearest_node_dof>(
          "nearest_node_dof",
          "nearest_node_dof($self, point, field, component)\n--\n\n"
          "Global DOF of field `field` (\"E\" or \"H\"), component `component`\n"
          "(\"x\", \"y\" or \"z\") at the DG node nearest `point`. `point` in the mesh's\n"
          "length unit (metres for an SI session)."),
      method<td_methods::transient>(
          "transient",
          "transient($self, y0=None, *, dt, steps, source_dof=None, port=None, waveform=None, probes=None, "
          "method=None, device=\"cpu\", krylov_dim=40, warmup=0, verbose=True)\n--\n\n"
          "A run of `steps` frames of `dt`, driven at `source_dof` or by the\n"
          "mode of the port on face tag `port` with `waveform(t)`. Returns the\n"
          "recorded frames `[steps + 1, n_dof]` (or `[steps + 1, len(probes)]`)\n"
          "and, for the adaptive integrator, `(accepted, rejected, h_min,\n"
          "h_max)`. Without a `method` the device's default integrator runs.\n"
          "`dt` (and `t`, `h_min`, `h_max`) in the session's time unit: seconds for an SI\n"
          "session. A state holds E and eta0·H (H in the units of E). A state that\n"
          "becomes non-finite raises `RuntimeError` naming the frame; a driven run\n"
          "that ends while its drive or a port's mode is still above 5 % of its peak\n"
          "warns (`RuntimeWarning`): the spectra of such frames are cut; so does one\n"
          "whose drive's spectrum reaches the frames' Nyquist frequency 1/(2 dt): the\n"
          "frames fold it onto the band below.\n\n"
          "`waveform`: the drive as a function of time, a `GaussianPulse` (evaluated\n"
          "natively) or any callable `waveform(t)` returning a float, `t` in the session's\n"
          "time unit. Through a `port` it is the amplitude of the incident mode, whose\n"
          "pattern peaks at 1 on the face (a rectangular TE mode, a coaxial TEM mode at the\n"
          "inner conductor): a waveform in V/m gives fields in V/m. At a `source_dof` it\n"
          "is added to that DOF's rate of change (V/m per unit of time).\n"
          "`method`: \"exponential\" (Krylov; the CPU's default; exact in time, the drive\n"
          "carried within each frame as exactly as the state; it conserves the energy of\n"
          "the central flux), \"explicit\" (LSERK4 substeps within the stable step; the\n"
          "GPU's default) or \"adaptive\" (embedded Runge-Kutta with its own step).\n"
          "Cost: on the README's WR-90 run (65 760 DOFs, 5 ns, 2 threads) the explicit\n"
          "integrator takes 7.4 to 8.9 s of processor time at frames of 5 to 40 ps, the\n"
          "exponential one 13.5 to 16.8 s, for the same |S21|: explicit is the better choice\n"
          "for driven runs, spectra and S-parameters; exponential where the run must be\n"
          "exact in time (central-flux energy, any frame length without a step choice).\n"
          "`verbose`: a progress line on standard error with the elapsed and remaining\n"
          "time; False keeps quiet (warnings are still raised)."),
      method<td_methods::transfer_function>(
          "transfer_function",
          "transfer_function($self, source_dof, probe_dof, pulse, *, dt, steps, method=None, device=\"cpu\", "
          "krylov_dim=40, verbose=True)\n--\n\n"
          "`(frequencies, H)` of the field-to-field transfer function from\n"
          "`source_dof` to `probe_dof` under `pulse`. Without a `method` the\n"
          "device's default integrator runs. `dt` in the session's time unit and\n"
          "`frequencies` in its inverse: seconds and Hz for an SI session. `H` is\n"
          "exactly 0 in the bins where the drive's spectrum is at most 1 % of its\n"
          "peak (they carry no information)."),
      method<resonances>("resonances",
                         "resonances($self, n=8)\n--\n\n"
                         "The `n` lowest distinct cavity resonances (Hz for an SI operator)."),
      method<td_methods::port_signals>(
          "port_signals",
          "port_signals($self, states, tags, wave=\"e\", dt=None)\n--\n\n"
          "The modal amplitude `P_e` of the ports on face tags `tags` over a\n"
          "trajectory, `[len(tags), n_frames]`; `wave` \"h\" gives that of H,\n"
          "\"incident\" and \"reflected\" the modal power waves entering and\n"
          "leaving through each port for frames `dt` seconds apart (their\n"
          "spectra's ratios are S-parameters).\n\n"
          "Units: `P_e` in the units of E (V/m for a drive in V/m; a driven port's incident\n"
          "mode has `P_e` = waveform(t)); \"h\" in those of the stored eta0·H, the same.\n"
          "\"incident\" and \"reflected\" are in V (E in V/m, lengths in metres): half the\n"
          "squared magnitude of a wave's spectrum over eta0 (376.73 ohm) is its power in W."),
      method<export_vtk>("export_vtk",
                         "export_vtk($self, states, path, times=None)\n--\n\n"
                         "Writes a state `[n_dof]` or a trajectory `[frames, n_dof]` as a VTK\n"
                         "series over `times` (default the frame index), returns the `.pvd`\n"
                         "path. `times` in the session's time unit (seconds for an SI session).\n"
                         "The H values are those of the state, eta0·H (in the units of E).\n"
                         "E is in the units of the run's drive: V/m for a port driven by a waveform in\n"
                         "V/m (the incident mode's pattern peaks at waveform(t) on the port face);\n"
                         "divide H by eta0 = 376.73 ohm for A/m."),
      method<state_space>("state_space", "state_space($self)\n--\n\n`A` as CSR `(n, row_ptr, col_idx, values)`."),
      method<viewer_trajectory>("viewer_trajectory",
                                "viewer_trajectory($self, states, max_frames=180)\n--\n\n"
                                "The trajectory `states` (`[n_frames, n_dof]`) for the field viewer:\n"
                                "the merged corner nodes, tets, kept frame indices and the |E|, |H|\n"
                                "per node and frame quantised to 0..1000 of `field_max`."),
      method<gpu_available>("gpu_available", "gpu_available($self)\n--\n\nWhether a GPU backend can be built."),
      kEndMethods,
  };
  // The spec only points at the table and the doc string, so both need static storage.
  ClassSpec spec = class_spec<td::PyTdSession>("quellon.TdSession", kSessionDoc);
  spec.methods = methods;
  return spec;
}

}  // namespace quellon::py
