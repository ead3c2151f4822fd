#pragma once
// Each mode of a pencil that depends on the frequency, taken to its own complex
// frequency: the nonlinear problem T(k) x = 0 with
//   T(k) = K_t - k^2 M_t - k^2 sum_p (c_p(k) - c_p(k_t)) B_p
//          + sum_j (T_j(k) - s_j(k) T_j(k_t)),
// K_t and M_t the linear pencil at the target, B_p the volume parts with their
// coefficients c_p (eigenmode_physics), T_j the kept surface models (s_j = 1 on the
// stiffness side, k^2 / k_t^2 on the mass side). Per mode, a nonlinear Arnoldi
// iteration: the problem projected on a basis that starts with the linear pencil's
// modes is solved for the eigenpair nearest the mode's (successive linear problems),
// and the basis grows by the residual-inverse direction A^-1 T(k) x, A the target's
// factor, until the true residual is below 1e-8. Where the loss fills part of the
// volume the mode's shape changes with its frequency, so the root of the target
// shape's Rayleigh functional alone misses its frequency and Q.
#include <complex>
#include <cstddef>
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
  const SparseLdlt<std::complex<double>>& shifted;  // K_t - sigma M_t, factored
  double f_target = 0.0;
  std::size_t max_basis = 0;  // vectors of the projection basis at most
  std::size_t max_steps = 30;  // basis expansions per mode
};

// Takes every mode (fields over every DOF) to its own complex frequency, in place; the
// modes that do not converge keep their last figures. Returns a warning per such
// mode, with its figures. Fails when a solve fails or a stop is requested.
Result<std::vector<std::string>> refine_nonlinear(const NonlinearInputs& in, std::vector<Eigenmode>& modes,
                                                  const std::stop_token& stop = {});

}  // namespace eigenmode
}  // namespace quellon::fd
