#pragma once
// The frequency-domain problem: built once from a solver mesh, a model and the
// simulation settings, then read-only. Set-up normalises the geometry by a length L0,
// attaches the materials to their tetrahedra, picks every tetrahedron's order,
// numbers the DOFs, builds one boundary model per port or boundary record (solving
// wave-port modes on the way), and collects the conductor triangles and the
// perfectly matched layers, reporting each step on standard error.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"
#include "fd/basis.hpp"
#include "fd/boundary_model.hpp"
#include "fd/sparam.hpp"
#include "fd/sweep_result.hpp"

namespace quellon::fd {

// Settings of the adaptive reduced-model sweep; checked when a sweep starts.
struct AdaptiveSettings {
  double tol = 0.0;
  std::uint64_t max_samples = 20;
  std::uint64_t memory = 2;
};

enum class OrderPolicy : std::uint8_t { Uniform = 0, Adaptive = 1 };

// What a Simulation fixes for its problem.
struct ProblemSettings {
  std::optional<std::pair<double, std::uint64_t>> eigenmode;  // (target Hz, number of modes)
  std::optional<AdaptiveSettings> adaptive;                    // present: the sweep is adaptive
  std::vector<double> frequencies;                             // Hz, caller's order, never empty
  OrderPolicy order_policy = OrderPolicy::Uniform;
  std::uint8_t order = 2;  // 1 or 2, for the uniform policy
  double theta = 0.35;     // adaptive rule: order 1 where k h < theta
};

// A driven port that carries no mode at some frequencies of the sweep (below its
// cut-off there): it neither drives nor reads, and its S-parameters there are 0.
struct CutoffNote {
  std::uint64_t port = 0;           // its number: S-matrix row and column port - 1
  Tag tag = 0;                      // its face tag
  std::vector<double> frequencies;  // Hz, in sweep order
  std::size_t of = 0;               // the sweep's frequency count
};

// A mesh too coarse for the highest frequency at its element orders: an element longer
// than a share of the wavelength in its material cannot carry the field (a model in
// millimetres read as metres is the common cause). The shares come from a straight WR-90
// section, whose |S11| should be 0: about 0.1 where the longest edges reach them
// (order 1: 0.12 at 0.33 of the wavelength, 0.42 at 0.56; order 2: 0.10 at 0.70, 0.36
// at 0.79), below 0.03 within 0.28 (order 1) and 0.56 (order 2).
// Short of that, order-1 elements longer than a fifth of the wavelength (a mesh coarser
// than the tenth to twentieth order 1 wants) give results that are off by several per
// cent: on the same section order 1 lags the wave by about r^2 / 10 of its phase for
// elements of r wavelengths (0.2: 0.4 %, 1.1 degrees per guided wavelength; 0.32: 1 %,
// |S21 - exp(-j beta L)| 0.21 over 3.3 guided wavelengths), and a box's resonances sit
// up to about twice that low. Such a mesh gets the advisory form of the note.
struct CoarseMeshNote {
  static constexpr double kLimitOrder1 = 0.3;  // the longest edge over the wavelength that warns
  static constexpr double kLimitOrder2 = 0.6;
  static constexpr double kAdviceOrder1 = 0.2;  // the same for the advisory at order 1
  static double limit(std::uint8_t order) { return order == 1 ? kLimitOrder1 : kLimitOrder2; }
  double ratio = 0.0;       // the longest edge over the wavelength of the tetrahedron furthest past its limit
  std::uint8_t order = 2;   // the order of that tetrahedron
  double f_hz = 0.0;        // the frequency of the wavelength
  std::size_t n_over = 0;   // tetrahedra past the limit of their order
  std::size_t n_over_order1 = 0;  // of them at order 1
  std::size_t n_tets = 0;
  double h = 0.0;           // m, the longest edge of the tetrahedron of `ratio`
  double wavelength = 0.0;  // m, in its material
  bool eigenmode = false;   // made for an eigenmode analysis: its results are resonances
  // No tetrahedron past its limit, but order-1 ones past kAdviceOrder1: n_over and
  // n_over_order1 count those, `ratio` is the longest of them, `n_tets` the order-1 ones.
  bool advisory = false;
};

// The order-1 cells of the adaptive order policy that touch a conductor's edge or
// corner or a corner between materials, where the field is singular: order 1 follows
// it worst, and the result there is about as accurate as uniform order 1.
struct SingularOrderNote {
  std::size_t n_touching = 0;  // order-1 tetrahedra with a node on such an edge
  std::size_t n_order1 = 0;
  std::size_t conductor_edges = 0;
  std::size_t material_edges = 0;
};

struct ProblemFD {
  ProblemSettings settings;
  TetMesh mesh;  // normalised: coordinates and edge lengths divided by L0 = mesh.length_scale
  Basis dofs;    // element orders and the DOF tables
  Model model;   // as given, physical units
  std::vector<Port> ports;                       // one per face record that built a model
  std::vector<std::vector<Index>> port_triangles;  // parallel to ports
  std::vector<Index> pec_triangles;              // faces whose DOFs the sweep constrains
  std::vector<MaterialRegion> materials;         // one per material record
  std::vector<PmlRegion> pmls;                   // one per PML record; lengths divided by L0
  std::vector<CutoffNote> below_cutoff;          // driven ports below cut-off somewhere in the sweep
  std::optional<CoarseMeshNote> coarse_mesh;     // elements too long for the highest frequency
  std::optional<SingularOrderNote> order1_at_singularities;  // adaptive order 1 where the field is singular
  std::vector<std::string> port_notes;           // what the wave ports say of their faces' modes

  // Builds the problem (taking the three inputs over) and reports each step on
  // standard error. `mode_solver` makes the sparse factorisations of wave-port mode
  // solves (the system's own solver by default; an empty maker refuses wave ports).
  // Refusals carry the record's message.
  static Result<ProblemFD> create(TetMesh mesh, Model model, ProblemSettings settings,
                                  const SparseFactorMaker& mode_solver = sparse_ldlt_factor());

  double l0() const { return mesh.length_scale; }

  // Runs the frequency sweep of the settings (the problem is not changed); `progress`
  // sees every frequency's S-matrix and may stop the sweep. A stop request ends it
  // within a step of the assembly, the factorisation or the solve: the result then
  // holds the frequencies finished before it, each of which `progress` saw. Failures
  // carry the solver's, the dump's or the settings check's message.
  Result<SweepResult> sweep(const SweepProgress& progress = {}, std::stop_token stop = {}) const;

  // E at every node (V/m), three values per node; (0, 0, 0) at a node of no tetrahedron.
  std::vector<std::complex<double>> field_at_nodes(std::span<const std::complex<double>> u) const;
  // H at every node (A/m) for the solution of (freq_idx, port_idx); none when either
  // index has no stored solution.
  std::optional<std::vector<std::complex<double>>> h_field_at_nodes(const SweepResult& result, std::size_t freq_idx,
                                                                    std::size_t port_idx) const;
  // The loss current density sigma_eff E at every node (A/m^2); none as above.
  std::optional<std::vector<std::complex<double>>> current_density_at_nodes(const SweepResult& result,
                                                                            std::size_t freq_idx,
                                                                            std::size_t port_idx) const;
};

namespace simulation {

// Faces whose DOFs are constrained: the model's conductor tags, and every outer face
// that no face record (nor a wave port's inner conductor) claims.
std::vector<Index> conductor_triangles(const TetMesh& mesh, const Model& model);

// Relative permeability per tetrahedron: 1, then each region's ur (the mean of
// ur_diag when given), a later region overwriting an earlier one.
std::vector<double> mu_r_per_tet(std::span<const MaterialRegion> regions, std::size_t n_tets);
// The same for the scalar relative permittivity (er, or the mean of er_diag).
std::vector<double> eps_r_per_tet(std::span<const MaterialRegion> regions, std::size_t n_tets);

// The elements against the wavelength in their material at the highest frequency of
// `settings` (and its eigenmode target): a note when some are longer than the limit
// of their order (`order_per_tet`, CoarseMeshNote::limit), else an advisory one when
// order-1 elements pass CoarseMeshNote::kAdviceOrder1. `mesh` is normalised (lengths
// times its length scale are metres).
std::optional<CoarseMeshNote> coarse_mesh(const TetMesh& mesh, std::span<const MaterialRegion> regions,
                                          const ProblemSettings& settings,
                                          std::span<const std::uint8_t> order_per_tet);

// The order-1 tetrahedra (of `order_per_tet`) that touch the singular edges of
// fd/singular_edges.hpp, the conductors being `pec` and the surface impedances of
// `model`: a note when there are some.
std::optional<SingularOrderNote> order1_at_singularities(const TetMesh& mesh, const Model& model,
                                                          std::span<const MaterialRegion> regions,
                                                          std::span<const Index> pec,
                                                          std::span<const std::uint8_t> order_per_tet);

// A ValueError for a model with periodic pairs, which this solver does not model (left
// out, their faces would act as perfect conductors); ProblemFD::create refuses it too.
Status refuse_periodic(const Model& model);

}  // namespace simulation

// The viewer's phasor form of complex 3-vectors: per full group of three values
// (Fx, Fy, Fz) the squared norms of the real and imaginary parts and their dot
// product, A, B, C. |Re(F e^{j phi})|^2 = A cos^2 - 2 C cos sin + B sin^2.
std::vector<float> abc_phasor(std::span<const std::complex<double>> values);

}  // namespace quellon::fd
