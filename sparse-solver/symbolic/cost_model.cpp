/*
 * Chooses how many threads a factorisation gets. With a calibration, factor_threads turns the
 * operation counts into a one-thread time and a critical-path time, then tries a fixed list of
 * larger counts and keeps the last one that gains enough. Without one, default_factor_threads
 * judges the assembly tree by its largest front, its widest level and the summed work from
 * front_work.
 */
#include "sparse-solver/symbolic/cost_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrix::cost_model {
namespace {

// Sum of ncols * nrows^2 over the supernodes, saturating: a huge factorisation must
// never look cheap.
std::uint64_t front_work(const SymbolicAnalysis& a) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  for (const Supernode& s : a.supernodes) {
    const unsigned __int128 w = static_cast<unsigned __int128>(s.ncols) * s.nrows * s.nrows;
    // Comparing with the room left avoids wraparound; once total is kMax the room is 0, so it
    // stays there.
    total = w >= kMax - total ? kMax : total + static_cast<std::uint64_t>(w);
  }
  return total;
}

}  // namespace

std::size_t default_factor_threads(const SymbolicAnalysis& a, std::size_t cap) {
  const std::size_t t = std::max<std::size_t>(cap, 1);
  if (a.empty()) return std::min<std::size_t>(t, 2);
  Index front = 0;
  for (const Supernode& s : a.supernodes) front = std::max(front, s.nrows);
  Index width = 0;
  for (const auto& level : a.levels) width = std::max<Index>(width, level.size());
  if (front < 512 && (width < 128 || a.levels.empty())) return std::min<std::size_t>(t, 2);
  // A single 600 by 600 front gives 216,000,000 and gets at most 4 threads; at 700 the work is
  // 343,000,000 and the whole cap is allowed.
  if (front_work(a) < 300000000) return std::min<std::size_t>(t, 4);
  return t;
}

std::size_t factor_threads(const SymbolicAnalysis& a, const FactorStatistics& stats, std::size_t cap,
                           const MachineCalibration& machine) {
  if (!machine.calibration) return default_factor_threads(a, cap == 0 ? machine.physical_cpus : cap);
  const Calibration& cal = *machine.calibration;
  const std::size_t c = std::max<std::size_t>(cap == 0 ? machine.physical_cpus : cap, 1);
  const double rate = stats.element_bytes > 15 ? cal.rate_complex : cal.rate_real;
  // NaN is tested apart because std::max(NaN, 1e-6) returns NaN; the floor keeps the divisions by
  // r finite.
  const double r = (std::isnan(rate) ? 1e-6 : std::max(rate, 1e-6)) * 1e9;
  const double w = stats.total_ops, crit = stats.critical_path_ops;
  const double t1 = 1000.0 * std::max(crit / r, w / r);
  // The work term all but vanishes here, leaving the critical path as the time no thread count can
  // beat.
  const double t_inf = 1000.0 * std::max(crit / r, w / (r * std::numeric_limits<double>::max()));
  double best = std::max(t1, t_inf);
  std::size_t choice = 1;
  const double q = 0.755 * std::min(std::max(crit, 1.0) / std::max(w, 1.0), 1.0) - 0.4621 +
                   0.0358 * std::log(std::max(static_cast<double>(stats.max_front), 1.0));
  const double tmax = static_cast<double>(cal.threads_max);
  for (const std::size_t p : {2, 4, 6, 8, 12, 16, 20, 24, 32}) {
    if (p > c) continue;
    const double pd = static_cast<double>(p);
    double s;
    // Linear between 1 at one thread, speedup_4 at four and speedup_max at threads_max. With
    // speedup_4 = 3, two threads give 1 + 2 * 1 / 3, about 1.67. The last branch has 4 < p <
    // threads_max, so its divisor is positive.
    if (p >= cal.threads_max) s = cal.speedup_max;
    else if (p <= 4) s = 1.0 + (cal.speedup_4 - 1.0) * (pd - 1.0) / 3.0;
    else s = cal.speedup_4 + (cal.speedup_max - cal.speedup_4) * (pd - 4.0) / (tmax - 4.0);
    const double tp = 1000.0 * std::max(crit / r, w / (r * std::max(s, 1e-6)));
    const double x = std::clamp(q - 0.0791 * std::log(pd), -0.7, 0.7);
    const double predicted = std::max(std::exp(-x) * tp, t_inf);
    // The comparison is with the last accepted time: from 100, a prediction of 98 is passed over,
    // and 96 at the next count is taken.
    if (predicted < 0.97 * best) {
      best = predicted;
      choice = p;
    }
  }
  return choice;
}

std::size_t factor_threads(const SymbolicAnalysis& a, const FactorStatistics& stats, std::size_t cap) {
  return factor_threads(a, stats, cap, calibration::machine());
}

}  // namespace kestrix::cost_model
