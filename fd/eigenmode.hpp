#pragma once
// Eigenmodes near a target frequency: the generalised problem K x = lambda M x of the
// curl-curl and mass matrices on the free DOFs, solved by a shift-and-invert Lanczos
// iteration around sigma = k_target^2 (complex symmetric, bilinear form x^T M y, full
// reorthogonalisation) in the space M-orthogonal to the discrete gradients, so that
// any mode is within its reach. Ritz pairs are kept when their true residual is below
// 1e-8 (1e-5 where they only start the search for the roots of a pencil that follows
// the frequency). Further passes from new start vectors, orthogonal to the modes found,
// give the other members of degenerate sets; a mode found again is not kept.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"
#include "fd/row_compressed.hpp"

namespace quellon::fd {

struct ProblemFD;

// One mode. `field` covers every DOF of the problem (0 at constrained ones); its size
// is the DOF count of the basis it belongs to.
struct Eigenmode {
  std::vector<std::complex<double>> field;
  double frequency_hz = 0.0;
  double frequency_imag_hz = 0.0;
  double q_factor = 0.0;  // Re f / (2 |Im f|), +inf for |Im f| <= 1e-30
  std::complex<double> eigenvalue;  // normalised wavenumber squared
  double residual = 0.0;            // relative residual of the pair
};

namespace eigenmode {

// K and M on the free DOFs (assembled triplet order, repeats to be summed), the
// shifted A = K - sigma M, and the free-to-global numbering. For a pencil that
// depends on the frequency also the unit mass of every volume part (see
// eigenmode_physics::volume_parts) over the same triplets, and the faces whose terms
// went to the stiffness side.
struct FreeSystem {
  std::size_t n = 0;       // free DOFs
  std::size_t n_dofs = 0;  // every DOF of the basis
  double sigma = 0.0;      // (L0 2 pi f_target / c0)^2
  std::vector<std::size_t> rows;
  std::vector<std::size_t> cols;
  std::vector<std::complex<double>> k;
  std::vector<std::complex<double>> m;
  std::vector<std::complex<double>> a;
  std::vector<std::vector<std::complex<double>>> parts;
  std::vector<std::size_t> free_to_global;
  std::vector<Index> stiffness_faces;
};

// K and M (and the volume parts) compressed for products.
struct Products {
  RowCompressed pattern;
  std::vector<std::complex<double>> k;
  std::vector<std::complex<double>> m;
  std::vector<std::vector<std::complex<double>>> parts;

  // A stop request seen meanwhile leaves them incomplete: the caller that asked drops them.
  static Products create(const FreeSystem& system, const std::stop_token& stop = {});
};

// The Lanczos vectors, column j of an n x capacity block (column-major).
struct LanczosVectors {
  std::size_t n = 0;
  std::size_t count = 0;
  std::vector<std::complex<double>> data;

  std::span<const std::complex<double>> column(std::size_t j) const { return {data.data() + j * n, n}; }
};

// The stages of the assembly whose work grows with the mesh, in their order: the
// element matrices, those of each part whose coefficient follows the frequency, and
// the passes that keep the free DOFs' triplets.
enum class SetupStage : std::uint8_t { ElementMatrices, PartMasses, FreeTriplets };

// Told, after each block of a stage's work between two looks at the stop, the stage
// and its blocks done so far (counted over its parts or passes). Empty: not called.
using SetupProgress = std::function<void(SetupStage, std::uint64_t)>;

// The free system of the problem at f_target (materials with their losses, no PML;
// surface impedances and lumped elements on the side eigenmode_physics gives them, so
// that A is the driven system at the target without its ports). Logs the assembly
// line; fails when every DOF is constrained, or when a stop is requested meanwhile:
// within a block of each thread, and no later stage starts.
Result<FreeSystem> assemble(const ProblemFD& problem, double f_target, const std::stop_token& stop = {},
                            const SetupProgress& progress = {});

// The most Lanczos vectors the analysis keeps for n free DOFs and n_modes modes.
std::size_t lanczos_size(std::size_t n, std::size_t n_modes);

// The most Lanczos modes a second search of a pencil that follows the frequency starts
// from, where the first, with the pencil at the target, fell short or far below.
std::size_t research_starts(std::size_t n_modes);

// The most roots the search of a pencil that follows the frequency keeps for n_modes
// modes (those returned, nearer ones it passes, nearly static ones it tells apart).
std::size_t roots_kept(std::size_t n_modes);

// The modes of an analysis, and the warnings for its caller to raise.
struct Analysis {
  std::vector<Eigenmode> modes;
  std::vector<std::string> warnings;
};

// The analysis at the problem's target: at most n_modes distinct modes, nearest the
// target first (by |lambda - sigma|), each taken to its own complex frequency where
// conductivities, dispersion and surface terms make the pencil depend on it
// (eigenmode_physics, eigenmode_nonlinear). Fewer converged modes, a mode that does
// not settle and roots left unsettled are returned with a warning that says why. A stop request ends it within a
// step of the assembly, the factorisations, the Lanczos recurrence or the Ritz
// extraction, with an error; `progress` is told the assembly's blocks (assemble).
Result<Analysis> solve(const ProblemFD& problem, std::stop_token stop = {}, const SetupProgress& progress = {});

// The converged Ritz pairs (true residual at most `residual_limit`) of the tridiagonal
// matrix of alpha (k values) and beta (at least k - 1 values), at most `keep`
// candidates, nearest sigma first; an error when a stop is requested between
// candidates.
Result<std::vector<Eigenmode>> extract_ritz(double sigma, double l0, std::span<const std::complex<double>> alpha,
                                            std::span<const std::complex<double>> beta, const LanczosVectors& v,
                                            const Products& products, std::span<const std::size_t> free_to_global,
                                            std::size_t n_dofs, std::size_t keep, const std::stop_token& stop = {},
                                            double residual_limit = 1e-8);

}  // namespace eigenmode
}  // namespace quellon::fd
