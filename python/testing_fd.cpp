// Frequency-domain hooks of the `_testing` submodule: the matrices behind a
// simulation's eigenmode analysis, for checks and benchmarks against a peer.
#include "python/testing_fd.hpp"

#include <complex>
#include <vector>

#include "fd/fd.hpp"
#include "python/args.hpp"
#include "python/fd.hpp"
#include "python/module_add.hpp"
#include "python/native_arg.hpp"
#include "python/numpy_api.hpp"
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

// sweep_estimate(sim): the estimated peak of the simulation's sweep beyond what the
// process holds, as a list of (part, bytes).
ObjectResult sweep_estimate(PyObject*, FastArgs call) {
  static constexpr const char* positional[] = {"sim"};
  static const Signature sig{"sweep_estimate", nullptr, positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(sim, noted(pyargs::extract_native<PySimulation>(bound[0]), "sim"));
  const fd::ProblemFD& problem = sim.payload.problem;
  const fd::memory_estimate::RunCounts c = fd::memory_estimate::sweep_counts(problem);
  return estimate_into_list(problem.settings.adaptive
                                ? fd::memory_estimate::adaptive_sweep_peak(c, problem.settings.adaptive->max_samples)
                                : fd::memory_estimate::full_sweep_peak(c));
}

}  // namespace

PyResult<void> add_fd_testing(PyObject* testing) {
  static PyMethodDef functions[] = {
      method<eigen_system>("eigen_system"),
      method<factor_forecast>("factor_forecast"),
      method<sweep_estimate>("sweep_estimate"),
  };
  for (PyMethodDef& def : functions) QUELLON_TRY_STATUS(module_add_function(testing, &def));
  return {};
}

}  // namespace quellon::py
