#pragma once
// What a factorisation will cost before any numeric work: the factor's panel entries,
// its arithmetic, its critical path, and a model of the peak memory that the input
// program, the numeric run, the forest traversal and the solve allocate. The front end
// refuses a factorisation whose predicted peak does not fit the machine; the driver
// reports the plan in its statistics.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "sparse-solver/numeric/settings.hpp"
#include "sparse-solver/symbolic/analysis.hpp"
#include "sparse-solver/symbolic/cost_model.hpp"

namespace kestrix {

// The memory model of one factorisation (bytes unless stated).
struct MemoryEstimate {
  std::uint64_t threads = 0;  // the threads the factorisation runs with (factor_threads)
  std::uint64_t nrhs = 0;     // right-hand sides solved at once
  std::uint64_t analysis_bytes = 0;
  std::uint64_t input_program_bytes = 0;  // 0 once the analysis holds the program
  std::uint64_t factor_bytes = 0;
  std::uint64_t factor_peak_bytes = 0;
  std::uint64_t rhs_bytes = 0;  // the staged right-hand sides and solve workspace
  std::uint64_t workspace_bytes = 0;

  // max(analysis + input program + factor + rhs + workspace, analysis + factor peak).
  std::uint64_t predicted_peak() const;
};

// The plan of an analysis for one scalar type, cached in the analysis.
struct StoragePlan {
  std::uint64_t scalar_bytes = 0;
  std::uint64_t factor_entries = 0;  // sum of c_j r_j over the supernodes
  std::uint64_t factor_bytes = 0;
  std::uint64_t value_bytes = 0;
  std::uint64_t panel_bytes = 0;
  std::uint64_t peak_bytes = 0;     // predicted peak with the default settings, one rhs
  std::uint64_t total_work = 0;     // sum of c_j r_j^2
  std::uint64_t critical_path = 0;  // the heaviest root-to-leaf path of that work
  std::uint64_t max_level_width = 0;

  bool operator==(const StoragePlan&) const = default;
};

namespace memory {

// The sums over the assembly tree that the plan and the thread choice read: factor
// entries (sum c_j r_j), work (sum c_j r_j^2) and its heaviest root-to-leaf path.
struct TreeWork {
  std::uint64_t factor_entries = 0, total = 0, critical_path = 0;
};

// What the thread choice knows of a factorisation of this analysis in scalars of
// `scalar_bytes` (8 real, 16 complex); builds the schedule when needed.
FactorStatistics factor_statistics(SymbolicAnalysis& analysis, std::uint64_t scalar_bytes);

// The threads a factorisation runs with: Fixed k as asked (the online CPUs for 0),
// Auto the cost model's choice of at most k (for 0: of the threads the shared pool may
// run, which QUELLON_NUM_THREADS sets), Current the caller's pool.
std::size_t factor_threads(const SymbolicAnalysis& analysis, const LdltSettings& settings,
                           const FactorStatistics& stats);

// The memory model for these settings and right-hand-side count, at the threads the
// factorisation will run with; builds the analysis' schedule when it is not built yet.
template <class T>
MemoryEstimate estimate_peak(SymbolicAnalysis& analysis, const LdltSettings& settings, std::uint64_t nrhs);

// Panel entries of the factor of a finer system in which column j of the analysed
// pattern stands for weights[j] columns (weights by input index): over the supernodes,
// the weighted column count times the weighted row count (own columns included). A
// coarse stand-in for a system too large to analyse yet. Builds the schedule when needed.
double weighted_panel_entries(SymbolicAnalysis& analysis, std::span<const double> weights);

namespace detail {

TreeWork tree_work(SymbolicAnalysis& analysis);

// The most workspace (bytes) that tasks running at once may hold over the assembly
// forest, `ws` per supernode, with `threads` workers: profiles of at most 2T+1 entries
// merged bottom-up, entry k the most that k tasks of a subtree hold together.
std::uint64_t concurrent_workspace(std::span<const Supernode> supernodes, const std::vector<std::uint64_t>& ws,
                                   std::uint64_t threads);

}  // namespace detail
}  // namespace memory

namespace schedule {

// The cached plan for T, computed on first use (two threads may compute it at once;
// one result is kept).
template <class T>
StoragePlan storage_plan(SymbolicAnalysis& analysis);

}  // namespace schedule

extern template MemoryEstimate memory::estimate_peak<double>(SymbolicAnalysis&, const LdltSettings&, std::uint64_t);
extern template MemoryEstimate memory::estimate_peak<std::complex<double>>(SymbolicAnalysis&, const LdltSettings&,
                                                                          std::uint64_t);
extern template StoragePlan schedule::storage_plan<double>(SymbolicAnalysis&);
extern template StoragePlan schedule::storage_plan<std::complex<double>>(SymbolicAnalysis&);

}  // namespace kestrix
