#pragma once
// The Krylov exponential propagator: y(t + tau) = exp(tau A) y as beta V_k exp(tau H_k) e1
// from a classical Gram-Schmidt Arnoldi basis (a second pass where the first leaves a
// vector off), exp of the small Hessenberg block by scaling and squaring of a degree-18
// Taylor polynomial. A step is split into substeps, each projected on its own basis of
// at most krylov_dim vectors, until the a-posteriori estimate of every substep meets its
// share of the tolerance: one projection over a step far beyond what its basis resolves
// returns a wrong (or a vanishing) state with a small estimate. A basis stops growing
// before krylov_dim once the part of the step it is predicted to carry per unit of its
// cost falls: its Gram-Schmidt reads grow with the square of its size, its reach about
// linearly, so on a large operator some 20 vectors carry a step for less than 40 do.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "td/drive_pieces.hpp"
#include "td/linear_map.hpp"
#include "td/vector_kernels.hpp"

namespace quellon::td {

// Scratch of the small exponential: five k x k matrices, prepared for the largest k x k seen.
struct ExpmWorkspace {
  std::vector<double> scaled, sum, term, product, square;
  std::size_t prepared = 0;
  void prepare(std::size_t kk);
};

// The propagator's buffers, kept by the session across steps (only capacities persist).
struct KrylovWorkspace {
  std::vector<double> basis;  // (m + 1) rows of n
  std::vector<double> w;      // n
  std::vector<double> proj;   // m
  std::vector<double> h;      // m x m, row stride m
  std::vector<double> s, e;   // packed (k + 1) x (k + 1) blocks
  std::vector<double> coef;   // exp(tau H_k) e1
  ExpmWorkspace expm;
  OrthoScratch ortho;
  void ensure(std::size_t n, std::size_t m);
};

// The scaling exponent of a matrix of infinity norm nu: 0 up to 0.5, else
// ceil(log2 nu) + 1 (0 for a non-finite norm, whose exponential is not finite anyway).
int expm_scaling(double nu);

// exp(S) of the packed k x k row-major S into the first k k entries of out; returns
// the scaling exponent used.
int expm_small(std::span<const double> s, std::size_t k, std::span<double> out, ExpmWorkspace& scratch);
std::vector<double> expm_owned(std::span<const double> s, std::size_t k);

// What a propagation over one step did.
struct KrylovOutcome {
  std::size_t substeps = 0;  // projections, each over a part of the step
  std::size_t applies = 0;   // operator applications
  bool interrupted = false;  // `stop` answered true; the result is not the step's
};

// The tolerance below which the estimate means nothing: rounding of the basis and of
// the combination is of that size already.
inline constexpr double MIN_KRYLOV_TOL = 1e-15;
// The tolerance of a run's exponential frames: their errors add up over the frames.
inline constexpr double RUN_KRYLOV_TOL = 1e-12;
// The failure of a step whose state or operator values are not finite.
inline constexpr std::string_view NON_FINITE_STATE = "the state became non-finite";
// A step that would need more substeps than this is refused at once.
inline constexpr std::size_t MAX_KRYLOV_SUBSTEPS = 100000;

// out = exp(tau A) y (A of size n = y.size()) with at most m Krylov vectors per
// substep; the substeps' estimates add up to at most tol ||y|| (tol in
// [MIN_KRYLOV_TOL, 1)). Fails (with the reason) for m = 0, a tolerance out of range,
// a state or operator that gives values that are not finite, or a step that would need
// more than MAX_KRYLOV_SUBSTEPS substeps. `stop` is asked after every substep.
Result<KrylovOutcome, std::string> expmv(const LinearMap& a, KrylovWorkspace& ws, std::span<const double> y,
                                         double tau, std::size_t m, double tol, std::span<double> out,
                                         const StopCheck& stop = {});

// The text of a tolerance expmv refuses, if it does.
std::optional<std::string> krylov_tol_refusal(double tol);

// The largest part tau_s of `remaining` (same sign, 0 when none is found) over which
// the basis of the k x k Hessenberg block h (row stride `stride`) with next subdiagonal
// eta projects with an estimated error (relative to the start vector) of at most
// allowed_per_unit |tau_s|; coef then holds exp(tau_s H_k) e1 (k values). Shared by
// the CPU and the device propagators.
double krylov_substep(std::span<const double> h, std::size_t stride, std::size_t k, double eta, double remaining,
                      double allowed_per_unit, std::vector<double>& s, std::vector<double>& e,
                      std::vector<double>& coef, ExpmWorkspace& scratch);

// Why a Krylov step of length tau cannot go on once its substep number `substeps` + 1
// was chosen as `step` (0 when no part passed its estimate, or when the first needs more
// than MAX_KRYLOV_SUBSTEPS of its length), or none. `basis` names the basis size in the
// text ("krylov_dim = 40"), `remedy` what else helps besides shorter steps.
std::optional<std::string> krylov_substep_refusal(double tau, double step, std::size_t substeps, double tol,
                                                  std::string_view basis, std::string_view remedy);

// The augmented vectors of the driven form, kept by the session across frames.
struct DrivenBuffers {
  std::vector<double> state, result;  // n + q each
};

// One piece of a frame's drive: dy/dt = A y + p(t) s over the piece (internal length
// tau), p its polynomial: y_next = the first n entries of exp(tau A~) [y; u] with the
// piece's clock u (drive_pieces.hpp) and A~ [y; u] = [A y + p(u) s; clock rate], exact
// for the polynomial (tolerance RUN_KRYLOV_TOL of the augmented vector's norm). A piece
// without drive is a plain step.
Result<KrylovOutcome, std::string> expmv_driven(const LinearMap& a, KrylovWorkspace& ws, DrivenBuffers& buffers,
                                                std::span<const double> y, std::span<const double> s,
                                                const DrivePiece& piece, double tau, std::size_t m,
                                                std::span<double> y_next, const StopCheck& stop = {});

}  // namespace quellon::td
