#include "fd/adaptive.hpp"

#include <algorithm>
#include <cstdio>

#include "fd/simulation.hpp"

namespace quellon::fd::adaptive {

// The reduced-model sweep is not built yet: every frequency is solved in full, so the
// result is the full sweep's (its samples are the frequencies handled).
Result<AdaptiveOutcome> run(const ProblemFD&, SweepSystem& system, SparamExtraction& extraction,
                            std::span<const double> frequencies, double, double) {
  std::fputs("  adaptive sweep not available yet: every frequency is solved in full\n", stderr);
  QUELLON_TRY(solutions, sweep::solve_frequencies(system, frequencies, extraction));
  AdaptiveOutcome out;
  const std::size_t h = std::min(solutions.size(), frequencies.size());
  out.samples.assign(frequencies.begin(), frequencies.begin() + static_cast<std::ptrdiff_t>(h));
  out.solutions = std::move(solutions);
  return out;
}

}  // namespace quellon::fd::adaptive
