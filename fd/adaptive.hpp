#pragma once
// The adaptive reduced-model sweep: a few sample frequencies solved in full give a
// reduced model from which every frequency of the list is evaluated. The sweep driver
// (ProblemFD::sweep) hands over here after it has built the SweepSystem, checked the
// AdaptiveSettings and found a band with two distinct ends; the frequencies then go
// through the same extraction, progress callback and early stop as the full sweep.
#include <span>
#include <vector>

#include "common/result.hpp"
#include "fd/sparam.hpp"
#include "fd/sweep.hpp"

namespace quellon::fd {

struct ProblemFD;

// What the adaptive sweep hands back: one FrequencySolution per frequency handled
// (its S-matrices went to the extraction), the positions of those frequencies in the
// list, ascending (a prefix of the list, unless the sweep was stopped while it sampled:
// then the samples that are frequencies of the list, as solved in full), and the
// frequencies solved in full, in solve order (the result's full_solve_frequencies).
struct AdaptiveOutcome {
  std::vector<FrequencySolution> solutions;
  std::vector<std::size_t> positions;
  std::vector<double> samples;
};

namespace adaptive {

// Runs the adaptive sweep over `frequencies` (f_min < f_max, both finite) with the
// problem's AdaptiveSettings. Failures carry the sweep's messages ("adaptive sweep:
// ...") or the front end's.
Result<AdaptiveOutcome> run(const ProblemFD& problem, SweepSystem& system, SparamExtraction& extraction,
                            std::span<const double> frequencies, double f_min, double f_max);

}  // namespace adaptive
}  // namespace quellon::fd
