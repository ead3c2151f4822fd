// The frequency-domain result classes and the Simulation methods that make them:
// eigenmodes and their fields, far-field patterns, error indicators, and the fields of
// a sweep's stored solutions. Every method runs with the interpreter lock held.
#include "python/fd_results.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <complex>
#include <string>
#include <vector>

#include "common/text_format.hpp"
#include "python/args.hpp"
#include "python/fd.hpp"
#include "python/native_arg.hpp"
#include "python/numpy_api.hpp"
#include "python/pyargs.hpp"
#include "python/pyconv.hpp"

namespace quellon::py {
namespace {

using C = std::complex<double>;
using pyconv::to_py;

// --- helpers -------------------------------------------------------------------

// 3 x n_nodes values as an (n_nodes, 3) complex128 array.
ObjectResult node_array(std::vector<C> values) {
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(values.size() / 3), 3};
  return numpy::into_array(std::move(values), shape);
}

template <class T>
ObjectResult matrix(std::vector<T> values, std::size_t rows, std::size_t cols) {
  const numpy::npy_intp shape[] = {static_cast<numpy::npy_intp>(rows), static_cast<numpy::npy_intp>(cols)};
  return numpy::into_array(std::move(values), shape);
}

// A coefficient vector made in another simulation's basis would be read in the wrong
// basis (or beyond its end): refused.
PyResult<void> check_basis(std::size_t n, const fd::ProblemFD& problem, const char* what) {
  if (n == problem.dofs.n_dofs) return {};
  return fail(PyError::value_error(fmt::format(
      "{} holds {} DOFs but this simulation has {}: it comes from another simulation", what, n, problem.dofs.n_dofs)));
}

// --- Eigenmode -------------------------------------------------------------------

template <double fd::Eigenmode::*Field>
ObjectResult mode_value(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyEigenmode>(self));
  return to_py(me.payload.mode.*Field);
}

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

template <class T, std::vector<T> fd::RadiationPattern::*Field>
ObjectResult pattern_matrix(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PyRadiationPattern>(self));
  const fd::RadiationPattern& p = me.payload.pattern;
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
  return numpy::into_array(immutable_payload<fd::ErrorIndicator>(self).*Field);
}

template <double fd::ErrorIndicator::*Field>
ObjectResult indicator_value(PyObject* self) {
  return to_py(immutable_payload<fd::ErrorIndicator>(self).*Field);
}

ObjectResult indicator_marked(PyObject* self) {
  const auto& marked = immutable_payload<fd::ErrorIndicator>(self).marked;
  std::vector<std::int64_t> out(marked.begin(), marked.end());
  return numpy::into_array(std::move(out));
}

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
  const double share = 100.0 * static_cast<double>(e.marked.size()) / static_cast<double>(std::max<std::size_t>(n, 1));
  return to_py(fmt::format("ErrorIndicator(n_tets={}, total={}, marked={} ({}%), freq={} GHz)", n,
                           text::exponent(e.total, 4), e.marked.size(), text::fixed(share, 1),
                           text::fixed(e.freq_hz / 1e9, 3)));
}

// --- Simulation: eigenmodes -----------------------------------------------------------

ObjectResult run_eigenmode(PyObject* self) {
  QUELLON_TRY(me, borrow_shared<PySimulation>(self));
  const fd::ProblemFD& problem = me.payload.problem;
  if (!problem.settings.eigenmode)
    return fail(PyError::runtime_error("no eigenmode target: build the Simulation with eigenmode=(f, n)"));
  auto modes = fd::eigenmode::solve(problem);
  if (!modes) return fail(PyError::runtime_error(modes.error().message));
  return pyconv::records_into_list(std::move(modes).value(), [](fd::Eigenmode m) -> ObjectResult {
    return create_object(PyEigenmode{std::move(m)});
  });
}

// The mode argument of a mode method, with the simulation borrowed; none for an empty field.
struct ModeCall {
  Shared<PyEigenmode> mode;
  Shared<PySimulation> sim;
};
PyResult<ModeCall> mode_call(PyObject* self, FastArgs call, const char* name) {
  static constexpr const char* positional[] = {"mode"};
  const Signature sig{name, "Simulation", positional, 1, {}};
  PyObject* bound[1];
  QUELLON_TRY_STATUS(bind_arguments(sig, call, bound));
  QUELLON_TRY(mode, noted(pyargs::extract_native<PyEigenmode>(bound[0]), "mode"));
  QUELLON_TRY(sim, borrow_shared<PySimulation>(self));
  return ModeCall{std::move(mode), std::move(sim)};
}

PyResult<std::optional<std::vector<C>>> mode_nodes(const ModeCall& c) {
  const std::vector<C>& field = c.mode.payload.mode.field;
  if (field.empty()) return std::optional<std::vector<C>>{};
  const fd::ProblemFD& problem = c.sim.payload.problem;
  QUELLON_TRY_STATUS(check_basis(field.size(), problem, "the mode"));
  return std::optional<std::vector<C>>(problem.field_at_nodes(field));
}

ObjectResult mode_field_at_nodes(PyObject* self, FastArgs call) {
  QUELLON_TRY(c, mode_call(self, call, "mode_field_at_nodes"));
  QUELLON_TRY(values, mode_nodes(c));
  if (!values) return PyRef::borrow(Py_None);
  return node_array(std::move(*values));
}

ObjectResult mode_field_abc(PyObject* self, FastArgs call) {
  QUELLON_TRY(c, mode_call(self, call, "mode_field_abc"));
  QUELLON_TRY(values, mode_nodes(c));
  if (!values) return PyRef::borrow(Py_None);
  return numpy::into_array(fd::abc_phasor(*values));
}

constexpr const char* kErrorIndicatorDoc =
    "Per-tetrahedron residual error indicator of one ``(frequency, port)``\n"
    "solution, from :meth:`ProblemFD.element_errors`.\n"
    "\n"
    "Holds the Monk-style a-posteriori eta values plus the Doerfler-marked\n"
    "subset an AMR loop would refine. Diagnostic: it does not re-mesh or\n"
    "re-solve; refine where it points with the static size controls\n"
    "(``maxh``, :meth:`Geometry.refine_near_points`).\n"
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

ClassSpec NativeClass<PyEigenmode>::spec() {
  using M = fd::Eigenmode;
  static PyGetSetDef properties[] = {
      property<mode_value<&M::frequency_hz>>("frequency_hz", "Real part of the resonant frequency (Hz)."),
      property<mode_value<&M::frequency_imag_hz>>(
          "frequency_imag_hz", "Imaginary part of the resonant frequency (Hz). Non-zero for lossy / leaky modes."),
      property<mode_value<&M::q_factor>>("q_factor",
                                         "Quality factor Q = f_re / (2 * f_im). Infinite for lossless modes."),
      property<mode_field>("field", "E-field DOF coefficient vector for this mode (complex128)."),
      kEndProperties,
  };
  ClassSpec spec = class_spec<PyEigenmode>("builtins.Eigenmode", "One eigenmode of a cavity / waveguide.");
  spec.properties = properties;
  return spec;
}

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
      property<pattern_matrix<C, &P::e_theta>>("e_theta", "Complex E_theta(theta, phi), shape `[n_phi, n_theta]`."),
      property<pattern_matrix<C, &P::e_phi>>("e_phi", "Complex E_phi(theta, phi), shape `[n_phi, n_theta]`."),
      property<pattern_value<&P::peak_directivity_dbi>>("peak_directivity_dbi",
                                                        "Peak directivity over the sampled sphere, in dBi."),
      property<pattern_value<&P::peak_gain_dbi>>("peak_gain_dbi",
                                                 "Peak realised gain over the sampled sphere, in dBi."),
      property<pattern_value<&P::radiated_power>>("radiated_power",
                                                  "Total radiated power integrated over the sphere, in watts."),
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
  spec.repr = &repr_entry<indicator_repr>;
  return spec;
}

namespace simulation_results {

PyMethodDef run_eigenmode() {
  return method<py::run_eigenmode>("run_eigenmode",
                                   "run_eigenmode($self)\n--\n\n"
                                   "Run an eigenmode analysis.\n\n"
                                   "Requires the simulation to be built with `eigenmode=`; returns a list of\n"
                                   "`Eigenmode` (frequency, Q, field).");
}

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

}  // namespace simulation_results
}  // namespace quellon::py
