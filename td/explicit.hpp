#pragma once
// The explicit integrator: the five-stage fourth-order low-storage Runge-Kutta scheme of
// Carpenter and Kennedy (LSERK4, 2N storage), and its stable step found numerically
// (power iteration for the spectral radius, then a search on actual LSERK4 runs).
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/index.hpp"
#include "td/linear_map.hpp"

namespace quellon::td {

// The double values of the published rationals (a0 = 0 resets the register).
inline constexpr std::array<double, 5> LSERK4_A{0.0, -567301805773.0 / 1357537059087.0,
                                                -2404267990393.0 / 2016746695238.0,
                                                -3550918686646.0 / 2091501179385.0,
                                                -1275806237668.0 / 842570457699.0};
inline constexpr std::array<double, 5> LSERK4_B{
    1432997174477.0 / 9575080441755.0, 5161836677717.0 / 13612068292357.0, 1720146321549.0 / 2090206949498.0,
    3134564353537.0 / 4481467310338.0, 2277821191437.0 / 14882151754819.0};

// The stage times of LSERK4 as fractions of the step (the published rationals).
inline constexpr std::array<double, 5> LSERK4_C{0.0, 1432997174477.0 / 9575080441755.0,
                                                2526269341429.0 / 6820363962896.0,
                                                2006345519317.0 / 3224310063776.0,
                                                2802321613138.0 / 2924317926251.0};

// A drive w(t) s over one step of a five-stage scheme: the pattern s (a vector, or a
// unit at one index) and w at each stage's time, added to that stage's operator output.
// Without a pattern or index the step is undriven.
struct StageDrive {
  std::span<const double> pattern;
  Index point = NONE;
  std::array<double, 5> values{};
};

// The residual register p and the operator output k, kept by the session.
struct LserkWorkspace {
  std::vector<double> p, k;
};

// Advances y in place by one LSERK4 step of internal length dt.
void lserk4_step(const LinearMap& a, LserkWorkspace& ws, std::span<double> y, double dt,
                 const StageDrive& drive = {});

// The deterministic start vector of the stability estimate: SplitMix64 outputs through
// Box-Muller, normalised.
std::vector<double> stability_start_vector(std::size_t n);

// Asked between pieces of a long computation (every frame and substep of a run): the
// text of a pending interrupt, which ends it, or nothing. Once it has answered it
// keeps answering.
using SignalCheck = std::function<std::optional<std::string>()>;

// The stability search on one operator: the spectral radius sigma from 40 power
// iterations, then tests of 64 LSERK4 steps at dimensionless steps lambda. With a
// signal check, it is asked every eight operator applications of the power iteration
// and every eight steps of a test; an interrupt stops the search (interruption() then
// holds its text and the results mean nothing).
class StabilityProbe {
 public:
  StabilityProbe(const LinearMap& a, LserkWorkspace& ws, SignalCheck check = {});
  double spectral_radius() const { return sigma_; }
  // Whether 64 steps at dt = lambda / sigma stay finite, below 10 times the start norm
  // and grow by at most 0.1 % per step on average.
  bool stays_bounded(double lambda);
  // The largest stable internal step: bracket, seven bisections, safety factor 0.8.
  double stable_step();
  const std::optional<std::string>& interruption() const { return interruption_; }

 private:
  bool interrupted();

  const LinearMap& a_;
  LserkWorkspace& ws_;
  SignalCheck check_;
  std::optional<std::string> interruption_;
  std::vector<double> x_;
  double sigma_ = 0.0;
  double nu_ = 0.0;
};

// Equal substeps of a frame of dt seconds under a stable step of cfl seconds:
// max(ceil(dt / cfl), 1).
std::size_t explicit_substeps(double dt, double cfl);

}  // namespace quellon::td
