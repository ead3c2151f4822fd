#pragma once
// The symbolic analysis of a symmetric sparsity pattern: everything the numeric
// LDL^T factorisation needs before it touches a value. The front end analyses each
// pattern once (analysis::analyze_in_pool) and keeps the record for every
// refactorisation of that pattern; the record is read-only afterwards except for the
// parts the factorisation builds on first use (the input program, the left-looking
// schedule, the storage plans).
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/index.hpp"
#include "sparse-solver/numeric/settings.hpp"
#include "sparse-solver/ordering/amd.hpp"
#include "sparse-solver/solver_error.hpp"
#include "sparse-solver/symbolic/once_cell.hpp"
#include "sparse-solver/symbolic/race.hpp"
#include "sparse-solver/symbolic/schedule.hpp"
#include "sparse-solver/symbolic/supernode.hpp"

namespace kestrix {

// Built by the numeric factorisation, which defines them (with a storage_bytes
// overload for the input program).
struct InputProgram;
struct StoragePlan;

// The numeric factorisation's storage plans, one per scalar type, computed on first
// use; the mutex guards only the lookup and the insertion.
struct StoragePlanCache {
  struct Entry {
    std::uint64_t scalar_bytes = 0;
    bool complex = false;
    std::shared_ptr<const StoragePlan> plan;
  };
  std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();
  std::vector<Entry> entries;
};

// The analysis of an n x n pattern; the analysis of a 0 x 0 matrix is empty (no
// permutation, no supernodes) and only reports matrix_n and matrix_nnz.
struct SymbolicAnalysis {
  std::vector<Index> perm;   // elimination index -> input index
  std::vector<Index> iperm;  // input index -> elimination index
  std::vector<Supernode> supernodes;  // assembly order: children before parents
  PermutedPattern pattern;            // full pattern of P A P^T, rows ascending; released once
                                      // the schedule is built from it
  Index n = 0;
  Index nnz_l = 0;  // nnz(L) of the ordering, before amalgamation
  AmalgamationMode amalgamation_mode = AmalgamationMode::Adjacency;
  OrderingChoice ordering = OrderingChoice::Auto;
  // levels[h]: the supernodes of height h (0 for a leaf), ascending.
  std::vector<std::vector<Index>> levels;
  OnceCell<InputProgram> input_program;
  OnceCell<LeftLookingSchedule> schedule_cell;
  Index matrix_n = 0;
  Index matrix_nnz = 0;  // stored lower-triangle entries of the analysed matrix
  OrderingChoice requested = OrderingChoice::Auto;
  double analysis_ms = 0.0;  // the analysis' own time
  StoragePlanCache storage_plans;

  bool empty() const { return matrix_n == 0; }
  // The left-looking schedule, built on first use (timed at Debug as
  // "analysis: schedule").
  const LeftLookingSchedule& schedule();
};

// What the front end logs of an analysis and the factorisation reports.
struct AnalysisSummary {
  std::string requested;
  std::string ordering_used;
  std::string amalgamation;  // empty for an empty analysis
  std::string scaling;       // filled in by the factorisation's report
  std::string schedule;      // likewise
  Index supernode_count = 0;
  Index max_front = 0;
  Index level_count = 0;
  Index spare = 0;
};

AnalysisSummary summary(const SymbolicAnalysis& analysis, OrderingChoice requested);

// Bytes reserved by the record's lists (by capacity), the parts built on first use
// included once they exist; 0 for an empty analysis.
std::uint64_t storage_bytes(const SymbolicAnalysis& analysis);

namespace analysis {

// The analysis in a solver pool of the settings' thread count with worker stacks of
// 32 KiB per column (16 MiB .. 8 GiB); on the calling thread when no pool starts.
quellon::Result<SymbolicAnalysis, SolverError> analyze_in_pool(Index n, std::span<const Index> col_ptr,
                                                               std::span<const Index> row_idx,
                                                               const LdltSettings& settings);

// The same on the current thread and pool.
quellon::Result<SymbolicAnalysis, SolverError> analyze(Index n, std::span<const Index> col_ptr,
                                                       std::span<const Index> row_idx, const LdltSettings& settings);

// The pipeline: symmetric pattern, the fixed candidate or the race, finish. A stop
// request seen before the finish fails it with Interrupted.
quellon::Result<FinishedAnalysis, SolverError> drive(Index n, std::span<const Index> col_ptr,
                                                     std::span<const Index> row_idx,
                                                     const OrderingSettings& ordering_settings,
                                                     const SupernodeSettings& supernode_settings,
                                                     std::stop_token stop = {});

// levels[h] lists the supernodes of height h; a child index at or above the
// supernode count is an internal error.
std::vector<std::vector<Index>> levels_of(std::span<const Supernode> supernodes);

}  // namespace analysis
}  // namespace kestrix
