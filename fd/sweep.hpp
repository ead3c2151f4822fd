#pragma once
// The full frequency sweep: the frequency-free matrices are assembled once (the
// SweepSystem, an AssemblyCache), then every frequency is assembled, optionally
// dumped, solved for all driven ports at once and read at the ports. A frequency
// close to the last factored one is solved by COCG preconditioned by that factor;
// otherwise the factor is refreshed (analysed once, refactored after).
#include <complex>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "fd/assembly.hpp"
#include "fd/sparam.hpp"

namespace quellon::fd {

struct ProblemFD;
struct AdaptiveSettings;

// The solutions of one frequency: one vector over every DOF per driven port
// (constrained entries 0).
struct FrequencySolution {
  std::vector<std::vector<std::complex<double>>> vectors;
  std::size_t n_dofs = 0;
};

// The frequency-free state of a sweep: the assembly cache over the free DOFs.
using SweepSystem = AssemblyCache;

namespace sweep {

// The SweepSystem of a problem, with the material tensors taken at `f0_hz` and the
// dispersive and conducting parts kept apart for per-frequency scaling; prints the
// assembly line.
Result<SweepSystem> prepare_system(const ProblemFD& problem, double f0_hz);

// The text form of adaptive settings ("AdaptiveSettings { tol: 0.0, max_samples: 20,
// memory: 2 }") and their check: tol > 0 (not NaN), max_samples >= 2, memory >= 1.
std::string adaptive_settings_text(const AdaptiveSettings& a);
Status check_adaptive(const AdaptiveSettings& a);

// The COCG iterations allowed per right-hand side on the last factor: the storage
// plan's budget floor(0.5 E / (35 R m)), capped where iterating would cost more than
// refactoring (about total_work / (8 factor_entries m) solves).
std::size_t cocg_budget(std::uint64_t rhs_bytes, std::uint64_t planned_nrhs, std::size_t m,
                        std::uint64_t total_work, std::uint64_t factor_entries);

// Solves every frequency of `frequencies` in order (indices are positions in it),
// reading each at the ports through `extraction`; stops early when its callback
// answers false. Front-end and dump failures end the call with their message.
Result<std::vector<FrequencySolution>> solve_frequencies(SweepSystem& system, std::span<const double> frequencies,
                                                         SparamExtraction& extraction);

}  // namespace sweep
}  // namespace quellon::fd
