#pragma once
// Whether the sweep solves a frequency by COCG on the factor it holds or refactors,
// decided from work counts only, so that a sweep takes the same path, and gives the
// same bits, on every run and at every thread count. A refactorisation and one COCG
// step are priced by a cost model (by default from the factor's storage plan); their
// ratio is the break-even iteration count, the budget. The iterations a frequency
// needs are expected from its distance to the factor's frequency and what the last
// attempt showed: preconditioned by the factor of A0, COCG on A converges by a factor
// per step that grows about as the square root of the distance |f^2 - f0^2| / f0^2
// (on WR-90 sections: 4 steps at 2e-4, 9 at 0.1, 10 at 0.13; a few outlying
// eigenvalues of the preconditioned matrix cost a step each, the cluster around 1 sets
// the rate), so one attempt's reached residual and step count give its constant. A frequency whose
// expected count comes near the budget is refactored without trying; the first attempt,
// with nothing learnt, probes with half the budget; an attempt gives up as soon as its
// own residuals project well beyond its budget.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace quellon::fd::reuse {

// The relative residual that counts as converged.
inline constexpr double kTolerance = 1e-10;

// The work counts of a held factor and its system.
struct FactorWork {
  std::uint64_t factor_ops = 0;      // multiply-adds of a factorisation (the plan's total work)
  std::uint64_t factor_entries = 0;  // panel entries of the factor
  std::uint64_t matrix_entries = 0;  // stored entries of the lower-triangle matrix
  std::uint64_t n = 0;               // unknowns
};

// The price of a refactorisation with its solve of m right-hand sides, and of one COCG
// step for m right-hand sides, in one unit of the model's choosing.
struct StepCosts {
  double refactor = 0.0;
  double iteration = 0.0;
};

// Prices the steps of a factor for m right-hand sides.
using CostModel = std::function<StepCosts(const FactorWork&, std::size_t m)>;

// The default model, in multiply-adds of a factorisation: a solve visits every factor
// entry twice (forward, backward) at about four such units per visit for the read and
// two per right-hand side (a factorisation's dense products run several times faster
// than a solve's sweeps), more for a factor too large for the caches; the product with
// the matrix visits each stored entry twice; the recurrences' vector updates take
// about ten passes over n per right-hand side.
StepCosts work_costs(const FactorWork& work, std::size_t m);

// The iterations a refactorisation is worth: floor(refactor / iteration), 0 when
// either price is not positive and finite.
std::size_t break_even(const StepCosts& costs);

// The relative distance |f^2 - f0^2| / f0^2 of frequency f from a factor made at f0
// (infinite when f0 is 0 or either is not finite).
double distance(double f0_hz, double f_hz);

// One COCG attempt on an old factor: its distance, the steps it took and the largest
// relative residual its right-hand sides were left with.
struct Attempt {
  double distance = 0.0;
  std::size_t iterations = 0;
  double residual = 1.0;
  bool converged = false;
};

// What the sweep does with a frequency.
struct Decision {
  bool iterate = false;     // try COCG on the held factor
  std::size_t budget = 0;   // at most this many steps
  double expected = 0.0;    // the steps expected (0 when nothing is known yet)
};

// The learning decision-maker of one sweep: it keeps the last attempt.
class Policy {
 public:
  explicit Policy(CostModel costs = work_costs) : costs_(std::move(costs)) {}

  // For a frequency at `distance` from the held factor of `work`, m right-hand sides.
  // `cap` bounds the budget (the storage plan's staging allowance).
  Decision decide(const FactorWork& work, std::size_t m, double distance, std::size_t cap) const;

  // Whether an attempt with `budget` steps should stop after `iterations` steps that
  // left `residual` as its largest relative residual: its rate so far projects past
  // the budget.
  static bool hopeless(std::size_t iterations, double residual, std::size_t budget);

  // Learns from a finished attempt (converged or not).
  void learn(const Attempt& attempt) { last_ = attempt; }
  const std::optional<Attempt>& last() const { return last_; }

  // The steps expected at `distance` from what `attempt` showed; infinite when the
  // projected rate per step is not below 1.
  static double expected_iterations(const Attempt& attempt, double distance);

 private:
  CostModel costs_;
  std::optional<Attempt> last_;
};

}  // namespace quellon::fd::reuse
