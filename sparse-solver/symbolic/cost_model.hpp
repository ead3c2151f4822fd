#pragma once
// The thread count of a numeric factorisation left to the solver: predicted times
// from the machine's calibration for 1, 2, 4, ... threads, a larger count taken only
// when it is predicted at least 3 % faster; without a calibration a rule on the size
// and shape of the assembly tree.
#include <cstddef>
#include <cstdint>

#include "sparse-solver/symbolic/analysis.hpp"
#include "sparse-solver/symbolic/calibration.hpp"

namespace kestrix {

// What the factorisation knows of its cost before it runs.
struct FactorStatistics {
  std::uint64_t element_bytes = 8;  // 8 real, 16 complex
  double total_ops = 0.0;
  double critical_path_ops = 0.0;
  std::uint64_t max_front = 0;      // rows of the largest front
};

namespace cost_model {

// Thread count >= 1, at most `cap` (0: the physical CPU count). Uses the process's
// calibration when there is one, else default_factor_threads.
std::size_t factor_threads(const SymbolicAnalysis& analysis, const FactorStatistics& stats, std::size_t cap);

// The same with a given machine calibration.
std::size_t factor_threads(const SymbolicAnalysis& analysis, const FactorStatistics& stats, std::size_t cap,
                           const MachineCalibration& machine);

// Without a calibration: 2 threads for small or narrow trees, 4 for moderate work,
// else all of them (T = max(cap, 1)).
std::size_t default_factor_threads(const SymbolicAnalysis& analysis, std::size_t cap);

}  // namespace cost_model
}  // namespace kestrix
