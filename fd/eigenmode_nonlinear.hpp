#pragma once
// The roots nearest the target of a pencil that depends on the frequency, each at its
// own complex frequency: the nonlinear problem T(k) x = 0 with
//   T(k) = K_t - k^2 M_t - k^2 sum_p (c_p(k) - c_p(k_t)) B_p
//          + sum_j (T_j(k) - s_j(k) T_j(k_t)),
// K_t and M_t the linear pencil at the target, B_p the volume parts with their
// coefficients c_p (eigenmode_physics), T_j the kept surface models (s_j = 1 on the
// stiffness side, k^2 / k_t^2 on the mass side). One nonlinear Arnoldi search for all of
// them: the problem projected on a basis that starts with the linear pencil's modes is
// mapped for its roots near the target (successive linear problems from first-order
// estimates), the nearest root not found yet is followed while the basis grows by the
// residual-inverse direction A^-1 T(k) x until the true residual is below 1e-8, and it
// is kept in the basis: a root found stays a root of every later projected problem, so
// a new one is told from it (its k and its field) and no root comes twice. The search
// ends when the n nearest roots it maps are found; A is the target's factor, made again
// at a root whose steps converge too slowly. Where the loss fills part of the volume the
// mode's shape changes with its frequency, so the linear pencil at the target misplaces
// its modes, a far target the more: two of them may lead to one root, and a nearer root
// may lie behind a farther one's place.
#include <complex>
#include <cstddef>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/linalg.hpp"
#include "fd/eigenmode.hpp"

namespace quellon::fd {

struct ProblemFD;

namespace eigenmode {

struct NonlinearInputs {
  const ProblemFD& problem;
  const FreeSystem& sys;  // the numbering, sigma and the stiffness-side faces
  const Products& products;
  // K_t - sigma M_t, factored; made again nearer a root that converges slowly.
  SparseLdlt<std::complex<double>>& shifted;
  double f_target = 0.0;
  std::size_t n_modes = 0;     // roots wanted
  std::size_t max_basis = 0;   // vectors of the projection basis at most
  std::size_t max_steps = 80;  // basis expansions per root
  double f_nearest = 0.0;      // the frequency the roots are nearest to (f_target for 0)
};

// The roots, nearest f_nearest first (by |k^2 - k_n^2|), and a warning per root that
// did not settle, with its figures.
struct NonlinearRoots {
  std::vector<Eigenmode> modes;
  std::vector<std::string> warnings;
};

// The n_modes roots nearest the target, each once, from the linear pencil's modes
// `starts` (fields over every DOF). Fails when a solve fails or a stop is requested.
Result<NonlinearRoots> nonlinear_roots(const NonlinearInputs& in, std::span<const Eigenmode> starts,
                                       const std::stop_token& stop = {});

}  // namespace eigenmode
}  // namespace quellon::fd
