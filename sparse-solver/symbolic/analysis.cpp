/*
 * Turns the stored lower triangle of a symmetric matrix into the record the numeric factorisation
 * works from. analyze_in_pool obtains a thread pool and runs analyze in it; analyze calls drive
 * for the permutation, supernodes and permuted pattern, then adds the levels and moves the results
 * into the record. drive takes one of three routes: a given ordering on short stored columns, a
 * single candidate, or the race. The schedule is built later from the pattern, which is then
 * released.
 */
#include "sparse-solver/symbolic/analysis.hpp"

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <chrono>

#include "common/internal_error.hpp"
#include "sparse-solver/log.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/sparse/symmetric_pattern.hpp"
#include "sparse-solver/symbolic/column_counts.hpp"
#include "sparse-solver/symbolic/ordering_graph.hpp"
#include "sparse-solver/symbolic/supervariables.hpp"

namespace kestrix {

// The first call consumes `pattern`: code that needs the permuted pattern must read it before
// then, since afterwards it is empty. Later calls return the schedule held in the cell.
const LeftLookingSchedule& SymbolicAnalysis::schedule() {
  return schedule_cell.get_or_init([&] {
    log::DebugTimer timer("analysis: schedule");
    LeftLookingSchedule s = schedule::left_looking_schedule(supernodes, pattern.colptr, pattern.rowidx, n);
    // The schedule holds all that factorisations need of the pattern, which would
    // otherwise stay resident beside the factor.
    pattern = PermutedPattern{};
    timer.finish();
    return s;
  });
}

AnalysisSummary summary(const SymbolicAnalysis& analysis, OrderingChoice requested) {
  AnalysisSummary s;
  s.requested = to_text(requested);
  if (analysis.empty()) {
    s.ordering_used = s.requested;
    return s;
  }
  s.ordering_used = to_text(analysis.ordering);
  s.amalgamation = to_text(analysis.amalgamation_mode);
  s.supernode_count = analysis.supernodes.size();
  for (const Supernode& sn : analysis.supernodes) s.max_front = std::max(s.max_front, sn.nrows);
  s.level_count = analysis.levels.size();
  return s;
}

// Counts 8 bytes per Index and asks the cells for the parts built on first use. Once schedule()
// has run, the pattern's lists add nothing and the schedule's own bytes appear instead. The
// storage plans are not counted.
std::uint64_t storage_bytes(const SymbolicAnalysis& a) {
  if (a.empty()) return 0;
  std::uint64_t bytes = 8 * (a.perm.capacity() + a.iperm.capacity() + a.pattern.colptr.capacity() +
                             a.pattern.rowidx.capacity());
  bytes += sizeof(Supernode) * a.supernodes.capacity();
  for (const Supernode& s : a.supernodes) bytes += 8 * s.children.capacity();
  bytes += sizeof(std::vector<Index>) * a.levels.capacity();
  for (const auto& level : a.levels) bytes += 8 * level.capacity();
  return bytes + a.input_program.bytes() + a.schedule_cell.bytes();
}

namespace analysis {

std::vector<std::vector<Index>> levels_of(std::span<const Supernode> supernodes) {
  const Index count = supernodes.size();
  std::vector<Index> height(count, 0);
  Index top = 0;
  // One pass is enough because children precede parents: height[c] is final when the parent reads
  // it, whereas a child placed later would still read as 0. With children {0,1} for supernode 2
  // and {2,3} for supernode 4, the heights are 0,0,1,0,2 and the levels {0,1,3}, {2}, {4}.
  for (Index s = 0; s < count; ++s) {
    Index h = 0;
    for (const Index c : supernodes[s].children) {
      QUELLON_ASSERT(c < count, "analysis levels: child index out of range");
      h = std::max(h, height[c] + 1);
    }
    height[s] = h;
    top = std::max(top, h);
  }
  std::vector<std::vector<Index>> levels(count == 0 ? 0 : top + 1);
  for (Index s = 0; s < count; ++s) levels[height[s]].push_back(s);
  return levels;
}

namespace {

// Whether a given permutation is analysed from the stored columns alone: the pattern
// of A is then never formed, only its offsets. That needs short columns in 32-bit
// entries (the pattern has at most twice the stored ones) and the sequential fill of
// the finish.
bool analysed_from_stored_columns(Index n, Index stored) {
  const auto threads = static_cast<Index>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // Twice the stored count bounds the full pattern, as a diagonal entry has no mirror. With n =
  // 1000, 3000 stored entries give 6000, under the limit of 7 per column; 3500 give 7000 and take
  // the other route.
  return column_counts::suits_stored_columns(n, 2 * stored) && !amd::fills_in_parallel(2 * stored, threads);
}

quellon::Result<FinishedAnalysis, SolverError> drive_given(Index n, std::span<const Index> col_ptr,
                                                           std::span<const Index> row_idx,
                                                           std::span<const Index> given, OrderingChoice choice,
                                                           const SupernodeSettings& supernode_settings) {
  log::DebugTimer pattern_timer("analysis: symmetric pattern");
  std::vector<Index> colptr = csc::symmetric_offsets(n, col_ptr, row_idx);
  pattern_timer.finish();
  // Has to come before from_stored_columns, where a repeated or out-of-range entry trips an
  // assertion; here a bad ordering goes back to the caller as an error.
  QUELLON_TRY_STATUS(ordering_graph::check_given(n, given));
  // from_stored_columns takes both vectors over: the offsets are moved so it can free them early,
  // the ordering is copied because the span belongs to the caller.
  CandidateSymbolic candidate = ordering_graph::candidate_of(
      column_counts::from_stored_columns(n, col_ptr, row_idx, std::move(colptr),
                                         std::vector<Index>(given.begin(), given.end())),
      choice);
  return race::finish(std::move(candidate), supernode_settings);
}

}  // namespace

quellon::Result<FinishedAnalysis, SolverError> drive(Index n, std::span<const Index> col_ptr,
                                                     std::span<const Index> row_idx,
                                                     const OrderingSettings& ordering_settings,
                                                     const SupernodeSettings& supernode_settings,
                                                     std::stop_token stop) {
  if (stop.stop_requested()) return quellon::fail(SolverError::interrupted());
  if (ordering_settings.given_ordering && analysed_from_stored_columns(n, row_idx.size()))
    return drive_given(n, col_ptr, row_idx, *ordering_settings.given_ordering, ordering_settings.choice,
                       supernode_settings);
  log::DebugTimer pattern_timer("analysis: symmetric pattern");
  SymmetricPattern pattern = csc::symmetric_pattern(n, col_ptr, row_idx);
  pattern_timer.finish();
  OrderingContext context(pattern, ordering_settings, stop);

  const auto& given = ordering_settings.given_ordering;
  if (ordering_settings.choice != OrderingChoice::Auto || given) {
    std::optional<std::span<const Index>> given_span;
    if (given) given_span = std::span<const Index>(*given);
    auto candidate = ordering_graph::run_candidate(context, given_span, ordering_settings.choice, ordering_settings.seed);
    if (!candidate.ok()) return quellon::fail(std::move(candidate).error());
    // Last look at the stop token on this route: the finish is not passed one.
    if (stop.stop_requested()) return quellon::fail(SolverError::interrupted());
    // Nothing reads the pattern after the finish, which may reuse its row list.
    return race::finish(std::move(candidate).value(), std::move(pattern), supernode_settings);
  }

  QUELLON_TRY_STATUS(race::check_candidates(ordering_settings));
  {
    // Asking for the graph ahead of the race gives its cost a timer of its own and reports a
    // failure as invalid input before the race starts.
    log::DebugTimer graph_timer("analysis: ordering graph");
    const auto& graph = context.graph();
    graph_timer.finish();
    if (!graph.ok()) return quellon::fail(SolverError::invalid_input(graph.error()));
  }
  const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  auto winner = race::run(context, threads);
  if (!winner.ok()) return quellon::fail(std::move(winner).error());
  log::DebugTimer finish_timer("analysis: finish");
  FinishedAnalysis out = race::finish(std::move(winner).value(), pattern, supernode_settings);
  finish_timer.finish();
  return out;
}

quellon::Result<SymbolicAnalysis, SolverError> analyze(Index n, std::span<const Index> col_ptr,
                                                       std::span<const Index> row_idx, const LdltSettings& settings) {
  SymbolicAnalysis out;
  out.matrix_n = n;
  out.matrix_nnz = row_idx.size();
  out.requested = settings.ordering_settings.choice;
  if (n == 0) return out;
  log::DebugTimer timer(fmt::format("analysis: symbolic {}", to_text(settings.ordering_settings.choice)));
  auto body = drive(n, col_ptr, row_idx, settings.ordering_settings, settings.supernode_settings, settings.stop);
  timer.finish();
  if (!body.ok()) return quellon::fail(std::move(body).error());
  FinishedAnalysis& f = body.value();
  // The levels are read from the supernodes, so this has to precede the move of f.supernodes
  // below.
  out.levels = levels_of(f.supernodes);
  out.perm = std::move(f.perm);
  out.iperm = std::move(f.iperm);
  out.supernodes = std::move(f.supernodes);
  out.pattern = std::move(f.pattern);
  out.n = f.n;
  out.nnz_l = f.nnz_l;
  out.amalgamation_mode = f.amalgamation_mode;
  out.ordering = f.ordering;
  return out;
}

quellon::Result<SymbolicAnalysis, SolverError> analyze_in_pool(Index n, std::span<const Index> col_ptr,
                                                               std::span<const Index> row_idx,
                                                               const LdltSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t threads = settings::hardware_threads(settings.threads);
  const PoolHandle pool = settings::thread_pool_for(threads, settings::worker_stack_bytes(n));
  std::optional<quellon::Result<SymbolicAnalysis, SolverError>> result;
  // The task captures locals by reference and fills `result`, which is dereferenced straight
  // after, so run_in_pool must not return before the task has finished. The optional lets the
  // Result be constructed inside the task.
  settings::run_in_pool(pool, [&] { result.emplace(analyze(n, col_ptr, row_idx, settings)); });
  // The clock started before the pool was obtained, so that step counts towards the time; a failed
  // analysis has no record to hold one.
  if (result->ok()) result->value().analysis_ms = log::elapsed_ms(start);
  return std::move(*result);
}

}  // namespace analysis
}  // namespace kestrix
