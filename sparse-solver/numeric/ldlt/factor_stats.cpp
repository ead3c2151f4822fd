/*
 * Builds the one-line log text of a finished factorisation from counters its caller has filled in.
 * Core sizes come first, optional parts follow when they are nonzero or set, then the phase times
 * in run order and a speed taken from the last factor phase.
 */
#include "sparse-solver/numeric/ldlt/factor_stats.hpp"

#include <fmt/format.h>

#include <string_view>

namespace kestrix {

std::string FactorStats::line() const {
  // An empty input reports fill 0.00 instead of dividing by zero; 200 input and 500 factor entries
  // give 2.50.
  const double fill = nnz_a == 0 ? 0.0 : static_cast<double>(nnz_l) / static_cast<double>(nnz_a);
  std::string out = fmt::format("{} n={} nnz(A)={} nnz(L)={} fill={:.2f} threads={} ordering={}", schedule, n, nnz_a,
                                nnz_l, fill, threads, ordering);
  if (!requested.empty() && requested != ordering) out += fmt::format(" (requested {})", requested);
  if (supernodes != 0) out += fmt::format(" supernodes={} max_front={} levels={}", supernodes, max_front, levels);
  if (btf_blocks != 0) out += fmt::format(" btf_blocks={}", btf_blocks);
  if (perturbed != 0) out += fmt::format(" perturbed={}", perturbed);
  // Tests presence, not value, so a measured count of 0 is still printed.
  if (pivots2x2) out += fmt::format(" pivots2x2={}", *pivots2x2);
  for (const PhaseTiming& p : phases) out += fmt::format(" {}={:.1f}ms", p.name, p.ms);
  // Searches backwards for the latest factor phase and stops there, even if its time is 0 and no
  // speed is printed.
  for (auto it = phases.rbegin(); it != phases.rend(); ++it) {
    const std::string_view name = it->name;
    if (name != "factor" && name != "klu-factor" && name != "klu-refactor") continue;
    if (it->ms > 0) {
      const double t = it->ms * 0.001;
      // With n = 2000000, 500 ms and 1e10 operations, t is 0.5 s, giving 4.00MDOF/s and 20.0GF/s.
      const double rate = static_cast<double>(n) / t / 1e6;
      const double gflops = static_cast<double>(it->work) / t / 1e9;
      if (rate > 0) out += fmt::format(" factor={:.2f}MDOF/s {:.1f}GF/s", rate, gflops);
    }
    break;
  }
  if (est_peak) out += fmt::format(" est_peak={:.0f}MB", static_cast<double>(*est_peak) / 1e6);
  return out;
}

}  // namespace kestrix
