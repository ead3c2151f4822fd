#pragma once
// The time-domain operator of a frequency-domain model: materials become per-element
// constants (Debye dispersion an auxiliary equation), perfectly matched layers a
// graded matched conductive absorber in their base medium (profile and strength from
// the layer's exponent and delta_max), rectangular, coaxial, Floquet and numerical wave ports
// modal ports, absorbing faces absorbing boundaries. Lumped ports, oblique Floquet
// scans, absorbing faces inside the model and face records or conductors on tags
// without triangles are refused as the frequency domain refuses them; Drude
// dispersion, frequency-domain-only face conditions and the far-field surface are
// reported on standard error ("  TD: ...") and dropped. What the dropping changes (PMC
// faces, surface impedances, lumped elements and user-defined ports that then run as
// perfect electric conductors on the boundary and as nothing inside the mesh, Drude
// dispersion, loss tangents) is also a warning of the translation, naming the tags.
//
// Units: the operator's time is tau = c t and its impedance unit is the free-space
// impedance, so a conductivity sigma in S/m enters as sigma eta0 L with L = c0/c the
// mesh unit in metres; a Debye time tau_s enters as c tau_s; PML conductivities are in
// inverse mesh units.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/model.hpp"
#include "core/port_eigen.hpp"
#include "td/operator.hpp"
#include "td/session.hpp"

namespace quellon::td {

// What the translation of a model hands to DgOperator::build, with the face tag of every
// port (parallel to input.ports), and what the caller should say to the user about it.
struct ModelTranslation {
  DgBuildInput input;
  std::vector<std::int32_t> port_tags;
  double flux_alpha = 1.0;
  std::vector<std::string> warnings;  // physics the time domain drops, for the user
};

// The 262-character refusal of a lumped port.
inline constexpr std::string_view LUMPED_PORT_REFUSAL =
    "LumpedPort is not supported by the time-domain backend. Use a modal port (RectWaveguidePort, CoaxPort) for "
    "waveguide / TEM geometries, or a WavePort (2D cross-section eigensolve) for microstrip-class lines. The "
    "frequency-domain backend still supports LumpedPort.";

// Steps flux to PEC lists of the translation (warnings written as their steps run).
// `mode_solver` makes the sparse factorisations of wave-port mode solves (the system's
// own SparseLdlt by default); an empty one refuses a wave port as not available.
Result<ModelTranslation> translate_model(const TetMesh& mesh, const Model& model, std::string_view flux, double c,
                                         const SparseFactorMaker& mode_solver = sparse_ldlt_factor());

// The session of a model on its mesh at DG order `order`, in two steps so that a caller
// can pass on the translation's warnings before the build: the argument checks and the
// translation, then the operator build.
Result<ModelTranslation> prepare_session(const TetMesh& mesh, const Model& model, std::uint64_t order,
                                         std::string_view flux, double c,
                                         const SparseFactorMaker& mode_solver = sparse_ldlt_factor());
PyTdSession build_session(const TetMesh& mesh, std::uint64_t order, ModelTranslation translation, double c);

// Both steps; the warnings are not passed on.
Result<PyTdSession> session_from_model(const TetMesh& mesh, const Model& model, std::uint64_t order,
                                       std::string_view flux, double c,
                                       const SparseFactorMaker& mode_solver = sparse_ldlt_factor());

}  // namespace quellon::td
