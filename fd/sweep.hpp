#pragma once
// The full frequency sweep: the frequency-free matrices are assembled once (the
// SweepSystem, an AssemblyCache), then every frequency is assembled, optionally
// dumped, solved for all driven ports at once and read at the ports. A frequency
// close enough to the last factored one is solved by COCG preconditioned by that
// factor; otherwise the factor is refreshed (analysed once, refactored after). Which
// of the two is decided from work counts (reuse_policy), never from a clock.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "fd/assembly.hpp"
#include "fd/reuse_policy.hpp"
#include "fd/sparam.hpp"

namespace quellon::fd {

struct ProblemFD;
struct AdaptiveSettings;

// How a frequency was solved: by COCG on the factor of an earlier frequency, or by a
// factorisation (the first, or a refactorisation), which an attempt of COCG that gave
// up may have preceded.
struct SolvePath {
  bool iterated = false;
  bool attempted = false;      // COCG was tried on this frequency
  std::size_t iterations = 0;  // COCG steps of the solve, or of the attempt given up
};

// The solutions of one frequency: one vector over every DOF per driven port
// (constrained entries 0), and the path that solved them.
struct FrequencySolution {
  std::vector<std::vector<std::complex<double>>> vectors;
  std::size_t n_dofs = 0;
  SolvePath path;
};

// The frequency-free state of a sweep: the assembly cache over the free DOFs.
using SweepSystem = AssemblyCache;

namespace sweep {

// The stages of a sweep's set-up whose work grows with the mesh, in their order.
enum class SetupStage : std::uint8_t { ElementMatrices, ConductivityMatrices, Cache };

// Told, after each block of a stage's work (the BlockProgress of tet_assembly and of
// AssemblyCache::create), the stage and its blocks done so far. Empty: not called.
using SetupProgress = std::function<void(SetupStage, std::uint64_t)>;

// The SweepSystem of a problem, with the material tensors taken at `f0_hz` and the
// dispersive and conducting parts kept apart for per-frequency scaling; prints the
// assembly line. A stop requested during the set-up fails it within a block of each
// thread, and no later stage starts.
Result<SweepSystem> prepare_system(const ProblemFD& problem, double f0_hz, const std::stop_token& stop = {},
                                   const SetupProgress& progress = {});

// The text form of adaptive settings ("AdaptiveSettings { tol: 0.0, max_samples: 20,
// memory: 2 }") and their check: tol > 0 (not NaN), max_samples >= 2, memory >= 1.
std::string adaptive_settings_text(const AdaptiveSettings& a);
Status check_adaptive(const AdaptiveSettings& a);

// The storage plan's allowance of COCG steps per right-hand side on the last factor:
// floor(0.5 E / (35 R m)) with the staged bytes E and right-hand sides R it planned for.
std::size_t cocg_budget(std::uint64_t rhs_bytes, std::uint64_t planned_nrhs, std::size_t m);

// Solves every frequency of `frequencies` in order (indices are positions in it),
// reading each at the ports through `extraction`; stops early when its callback
// answers false. `costs` prices refactoring against COCG steps. Front-end and dump
// failures end the call with their message.
Result<std::vector<FrequencySolution>> solve_frequencies(SweepSystem& system, std::span<const double> frequencies,
                                                         SparamExtraction& extraction,
                                                         const reuse::CostModel& costs = reuse::work_costs);

}  // namespace sweep
}  // namespace quellon::fd
