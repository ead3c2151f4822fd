// Frequency-domain hooks of the `_testing` submodule: the matrices behind a
// simulation's eigenmode analysis, for checks and benchmarks against a peer, and a
// solution's field inside given tetrahedra, for integrals a test takes on its own.
#include "python/testing_fd.hpp"

#include <complex>
#include <vector>

#include "fd/fd.hpp"
#include "python/args.hpp"
#include "python/fd.hpp"
#include "python/module_add.hpp"
#include "python/native_arg.hpp"
#include "python/numpy_api.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"
#include "python/testing.hpp"

namespace quellon::py {
namespace {

// eigen_system(sim): (n, rows, cols, K, M, sigma) of the free system at the
// simulation's eigenmode target, triplets in assembled order (repeats to be summed).
ObjectResult eigen_system(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"sim"};
  static const Signature sig{"eigen_system", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(sim, noted(pyargs::extract_native<PySimulation>(bound[0]), "sim"));
  const fd::ProblemFD& problem = sim.payload.problem;
  if (!problem.settings.eigenmode)
    return fail(PyError::runtime_error("no eigenmode target: build the Simulation with eigenmode=(f, n)"));
  auto sys = fd::eigenmode::assemble(problem, problem.settings.eigenmode->first);
  if (!sys) return fail(PyError::runtime_error(sys.error().message));
  std::vector<std::int64_t> rows(sys->rows.begin(), sys->rows.end()), cols(sys->cols.begin(), sys->cols.end());
  QUELLON_TRY(r, numpy::into_array(std::move(rows)));
  QUELLON_TRY(c, numpy::into_array(std::move(cols)));
  QUELLON_TRY(k, numpy::into_array(std::move(sys->k)));
  QUELLON_TRY(m, numpy::into_array(std::move(sys->m)));
  PyRef out = expect_object(PyTuple_New(6));
  PyTuple_SetItem(out.get(), 0, pyconv::to_py(static_cast<std::uint64_t>(sys->n)).release());
  PyTuple_SetItem(out.get(), 1, r.release());
  PyTuple_SetItem(out.get(), 2, c.release());
  PyTuple_SetItem(out.get(), 3, k.release());
  PyTuple_SetItem(out.get(), 4, m.release());
  PyTuple_SetItem(out.get(), 5, pyconv::to_py(sys->sigma).release());
  return out;
}

// factor_forecast(sim): the forecast panel entries of the sweep's factor.
ObjectResult factor_forecast(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"sim"};
  static const Signature sig{"factor_forecast", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(sim, noted(pyargs::extract_native<PySimulation>(bound[0]), "sim"));
  return pyconv::to_py(fd::memory_estimate::forecast_factor_entries(sim.payload.problem));
}

// The simulation and the factor's panel entries of an estimate hook: the forecast's,
// unless the call gives them.
struct EstimateCall {
  py::Shared<PySimulation> sim;
  fd::memory_estimate::RunCounts counts;
};

PyResult<EstimateCall> estimate_call(const char* name, FastArgs call) {
  static constexpr const char* positional[] = {"sim", "factor_entries"};
  const Signature sig{name, nullptr, positional, 1, {}};
  PyObject* bound[2];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(sim, noted(pyargs::extract_native<PySimulation>(bound[0]), "sim"));
  fd::memory_estimate::RunCounts counts = fd::memory_estimate::sweep_counts(sim.payload.problem);
  if (bound[1] != nullptr && bound[1] != Py_None) {
    QUELLON_TRY(entries, pyargs::extract_f64(bound[1], "factor_entries"));
    counts.factor_entries = entries;
  }
  return EstimateCall{std::move(sim), counts};
}

// sweep_estimate(sim, factor_entries=None): the estimated peak of the simulation's sweep
// beyond what the process holds, as a list of (part, bytes).
ObjectResult sweep_estimate(PyObject*, FastArgs call) {
  QUELLON_TRY(e, estimate_call("sweep_estimate", call));
  const auto& adaptive = e.sim.payload.problem.settings.adaptive;
  return estimate_into_list(adaptive ? fd::memory_estimate::adaptive_sweep_peak(e.counts, adaptive->max_samples)
                                     : fd::memory_estimate::full_sweep_peak(e.counts));
}

// eigenmode_estimate(sim, factor_entries=None): the same for its eigenmode analysis.
ObjectResult eigenmode_estimate(PyObject*, FastArgs call) {
  QUELLON_TRY(e, estimate_call("eigenmode_estimate", call));
  const auto& target = e.sim.payload.problem.settings.eigenmode;
  if (!target) return fail(PyError::runtime_error("no eigenmode target: build the Simulation with eigenmode=(f, n)"));
  return estimate_into_list(fd::memory_estimate::eigenmode_peak(e.counts, target->second));
}

// analysed_factor_entries(sim): the panel entries of the solver's analysis of the free
// pattern, None when it fails.
ObjectResult analysed_factor_entries(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"sim"};
  static const Signature sig{"analysed_factor_entries", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(sim, noted(pyargs::extract_native<PySimulation>(bound[0]), "sim"));
  const auto entries = fd::memory_estimate::analysed_factor_entries(sim.payload.problem, ~std::uint64_t{0});
  if (!entries) return PyRef::borrow(Py_None);
  return pyconv::to_py(*entries);
}

// field_in_tets(sim, result, freq_idx, port_idx, tets, points): E (V/m) of the stored
// solution at points[i] (metres, shape (n, 3)) from the field of tetrahedron tets[i],
// as an (n, 3) complex128 array. A field is a polynomial in each tetrahedron, so a
// test can integrate it exactly there, across interfaces where nodal values cannot.
ObjectResult field_in_tets(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"sim", "result", "freq_idx", "port_idx", "tets", "points"};
  static const Signature sig{"field_in_tets", nullptr, positional, 6, {}};
  PyObject* bound[6];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(sim, noted(pyargs::extract_native<PySimulation>(bound[0]), "sim"));
  QUELLON_TRY(result, noted(pyargs::extract_native<fd::SweepResult>(bound[1]), "result"));
  QUELLON_TRY(freq_idx, pyargs::extract_usize(bound[2], "freq_idx"));
  QUELLON_TRY(port_idx, pyargs::extract_usize(bound[3], "port_idx"));
  QUELLON_TRY(tets, noted(pyargs::extract_typed_array(bound[4], numpy::TypeNum::Int64, 1), "tets"));
  QUELLON_TRY(points, noted(pyargs::extract_typed_array(bound[5], numpy::TypeNum::Float64, 2), "points"));
  const fd::ProblemFD& problem = sim.payload.problem;
  const std::size_t n = tets.size();
  if (points.shape[1] != 3 || points.size() != 3 * n)
    return fail(PyError::value_error("points must have the shape (len(tets), 3)"));
  QUELLON_TRY(u, from_result(fd::stored_solution(result.payload, freq_idx, port_idx, problem.dofs.n_dofs)));
  if (!u) return fail(PyError{PyExc_IndexError, "no solution at these indices"});
  const double l0 = problem.l0();
  std::vector<std::complex<double>> out;
  out.reserve(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = tets.at_flat<std::int64_t>(i);
    if (t < 0 || static_cast<std::uint64_t>(t) >= problem.mesh.tets.size())
      return fail(PyError{PyExc_IndexError, "tetrahedron index out of range"});
    const fd::Vec3 p{points.at_flat<double>(3 * i) / l0, points.at_flat<double>(3 * i + 1) / l0,
                     points.at_flat<double>(3 * i + 2) / l0};
    for (const auto& e : fd::interp::eval_field(problem.mesh, problem.dofs, *u, static_cast<std::size_t>(t), p))
      out.push_back(e / l0);
  }
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(n), 3};
  return numpy::into_array(std::move(out), shape);
}

}  // namespace

PyResult<void> add_fd_testing(PyObject* testing) {
  static PyMethodDef functions[] = {
      method<eigen_system>("eigen_system"),
      method<factor_forecast>("factor_forecast"),
      method<sweep_estimate>("sweep_estimate"),
      method<eigenmode_estimate>("eigenmode_estimate"),
      method<analysed_factor_entries>("analysed_factor_entries"),
      method<field_in_tets>("field_in_tets"),
  };
  for (PyMethodDef& def : functions) QUELLON_TRY_STATUS(module_add_function(testing, &def));
  return {};
}

}  // namespace quellon::py
