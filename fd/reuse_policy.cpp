#include "fd/reuse_policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quellon::fd::reuse {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The factor size (complex entries) up to which a solve's sweeps find it in the caches.
constexpr double kCachedFactorBytes = 16e6;

// Fewer steps than this are not worth an attempt.
constexpr std::size_t kMinBudget = 4;

// A residual below this says nothing more about the rate (an exact solve reaches 0).
constexpr double kResidualFloor = kTolerance * 1e-6;

// An attempt is stopped once its rate projects to this many times its budget: COCG
// speeds up after its first steps, so the early projection runs high.
constexpr double kProjectionSlack = 1.5;

// A frequency is tried only when the steps expected stay below this share of the
// budget: the expectation is rough, and an attempt that runs out costs a refactorisation.
constexpr double kExpectedShare = 0.8;

// The steps an attempt needs at `rate` per step.
double steps_at(double rate) {
  if (!(rate < 1.0)) return kInf;
  if (rate <= 0.0) return 0.0;
  return std::log(kTolerance) / std::log(rate);
}

}  // namespace

StepCosts work_costs(const FactorWork& w, std::size_t m) {
  const double mm = static_cast<double>(std::max<std::size_t>(m, 1));
  const double entries = static_cast<double>(w.factor_entries);
  // A factor beyond the caches streams from memory at every sweep: its visits cost more
  // the larger it is (a 490 MB factor about twice a 12 MB one, per entry).
  const double bytes = 16.0 * entries;
  const double streaming = 1.0 + std::max(0.0, std::log2(bytes / kCachedFactorBytes)) / 4.0;
  const double solve = 2.0 * entries * (4.0 + 2.0 * mm) * streaming;
  const double product = 2.0 * static_cast<double>(w.matrix_entries) * (1.0 + mm);
  const double vectors = 10.0 * static_cast<double>(w.n) * mm;
  return {static_cast<double>(w.factor_ops) + solve, solve + product + vectors};
}

std::size_t break_even(const StepCosts& c) {
  if (!(c.refactor > 0.0) || !(c.iteration > 0.0) || !std::isfinite(c.refactor) || !std::isfinite(c.iteration))
    return 0;
  const double b = std::floor(c.refactor / c.iteration);
  return b >= 1e15 ? std::size_t{1'000'000'000'000'000} : static_cast<std::size_t>(b);
}

double distance(double f0, double f) {
  if (f0 == 0.0 || !std::isfinite(f0) || !std::isfinite(f)) return kInf;
  return std::abs(f * f - f0 * f0) / (f0 * f0);
}

double Policy::expected_iterations(const Attempt& a, double d) {
  if (!(a.distance > 0.0) || a.iterations == 0) return 0.0;  // nothing learnt about the rate
  // A converged attempt's last step overshoots the tolerance by a varying amount: its
  // rate is taken as the tolerance's, an upper bound that does not depend on the overshoot.
  const double reached = a.converged ? kTolerance : std::max(a.residual, kResidualFloor);
  const double rate = std::pow(reached, 1.0 / static_cast<double>(a.iterations));
  // Whole steps; a count that rounding lifts just above an integer stays that integer.
  return std::ceil(steps_at(rate * std::sqrt(d / a.distance)) - 1e-9);
}

Decision Policy::decide(const FactorWork& work, std::size_t m, double d, std::size_t cap) const {
  Decision out;
  out.budget = std::min(break_even(costs_(work, m)), cap);
  if (out.budget < kMinBudget || !std::isfinite(d)) return out;
  if (last_) {
    out.expected = expected_iterations(*last_, d);
    if (!(out.expected <= kExpectedShare * static_cast<double>(out.budget))) return out;
  } else {
    // Nothing learnt yet: a probe of half the budget, which a frequency worth iterating
    // should pass and which otherwise costs half a refactorisation.
    out.budget = std::max(kMinBudget, out.budget / 2);
  }
  out.iterate = true;
  return out;
}

bool Policy::hopeless(std::size_t k, double residual, std::size_t budget) {
  if (k < 2) return false;
  const double rate = std::pow(std::max(residual, kResidualFloor), 1.0 / static_cast<double>(k));
  return steps_at(rate) > kProjectionSlack * static_cast<double>(budget);
}

}  // namespace quellon::fd::reuse
