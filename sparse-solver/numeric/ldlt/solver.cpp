/*
 * Carries a matrix through scaling, numeric factorisation and solve planning, then answers
 * right-hand sides from the stored result. The static factor step does the numeric work for both
 * entry points: a first factorisation gives it a temporary pool and nothing to reuse, a
 * refactorisation lends it the arrays taken out of the current layout. Solves read the panels from
 * the layout, and D, the pivot order and the scaling from the solver's other members. They may
 * overlap, since they change only the counters and the workspace list, each under its mutex. A
 * refactorisation replaces the factor without a lock, so callers must keep it apart from running
 * solves.
 */
#include "sparse-solver/numeric/ldlt/solver.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <chrono>
#include <optional>
#include <utility>

#include "common/host.hpp"
#include "common/internal_error.hpp"
#include "sparse-solver/log.hpp"
#include "sparse-solver/memory.hpp"
#include "sparse-solver/numeric/ldlt/factor_run.hpp"
#include "sparse-solver/numeric/ldlt/factor_structure.hpp"
#include "sparse-solver/numeric/ldlt/input_program.hpp"
#include "sparse-solver/numeric/supernodal/solve_sweeps.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/scaling/infnorm.hpp"
#include "sparse-solver/scaling/scaling.hpp"
#include "sparse-solver/sparse/scalar.hpp"
#include "sparse-solver/symbolic/cost_model.hpp"

namespace kestrix {

using quellon::Result;
using Clock = std::chrono::steady_clock;

namespace ldlt {

supernodal::SolveSettings solve_settings(const NumericTuning& t) {
  // The values are matched by position, so their order must follow the fields of SolveSettings.
  return {t.solve_subtree_divisor, t.solve_block_cols, t.solve_sub_block_cols, t.solve_big_node_entries,
          t.solve_parallel_min_entries};
}

}  // namespace ldlt

namespace {

bool has_structure(const SymbolicAnalysis& a) { return !a.empty() && !a.supernodes.empty(); }

template <class T>
Result<std::vector<double>, SolverError> scaling_of(const CscMatrix<T>& a, const Scaling& choice) {
  switch (choice.kind) {
    case Scaling::Kind::Identity:
      // An empty list stands for no scaling; the factor step relies on this to skip the
      // multiplications.
      return std::vector<double>{};
    case Scaling::Kind::OnePassInfNorm:
      return infnorm::one_pass(a);
    default:
      break;
  }
  // A complex matrix is replaced by a real one with the same pattern and the entries' magnitudes,
  // from which the real scale factors are computed.
  if constexpr (is_complex_v<T>) {
    CscMatrix<double> m;
    m.n = a.n;
    m.col_ptr = a.col_ptr;
    m.row_idx = a.row_idx;
    m.values.resize(a.values.size());
    for (std::size_t k = 0; k < a.values.size(); ++k) m.values[k] = magnitude(a.values[k]);
    return scaling::compute_scaling(m, choice);
  } else {
    return scaling::compute_scaling(a, choice);
  }
}

// nnz(L) of the packed factor: unit diagonal included, exact zeros left out.
template <class T>
std::uint64_t factor_nnz(const NumericFactor<T>& f) {
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < f.supernodes(); ++s) {
    const std::uint64_t w = f.col_ptr[s + 1] - f.col_ptr[s], h = f.row_offsets[s + 1] - f.row_offsets[s];
    // A supernode of w columns and h rows below them stores a w by h rectangle and a triangle with
    // its diagonal: w = 3, h = 5 gives 15 + 6 = 21.
    total += w * h + w * (w + 1) / 2;
  }
  // The min keeps the unsigned difference from wrapping below zero.
  return total - std::min(total, f.zero_count);
}

template <class T>
std::uint64_t layout_bytes(const supernodal::SolveLayout<T>& l) {
  // Counts list entries by size, not capacity, at 4 bytes per index.
  std::uint64_t u32 = l.col_ptr.size() + l.off_rows.size() + l.reduce_map.size() + l.spare_index.size() +
                      l.top_index.size();
  for (const auto& st : l.subtrees) u32 += st.nodes.size() + st.ancestor_columns.size();
  for (const auto& lv : l.levels) u32 += lv.size();
  for (const auto& c : l.top_ancestor_columns) u32 += c.size();
  return sizeof(T) * l.values.size() + 4 * u32;
}

template <class T>
NumericFactor<T> empty_factor(Index n) {
  NumericFactor<T> f;
  f.n = n;
  // One offset of 0 in each list is the M + 1 form for M = 0, so supernodes() returns 0.
  f.value_offsets = {0};
  f.row_offsets = {0};
  f.col_ptr = {0};
  return f;
}

// The permutation and scaling of a solve's rows, spread over the current pool when
// there are enough of them; every row is copied on its own, so the split changes nothing.
template <class F>
void in_row_chunks(std::size_t n, F&& body) {
  constexpr std::size_t kRows = 16384;
  // Below 32768 rows the body runs once on the calling thread. Above that the chunk count is
  // rounded up and the last chunk cut at n: 40000 rows give 3 chunks, the last from 32768 to
  // 40000. Chunks may run at the same time, so a body must write to separate places for separate
  // rows.
  if (n < 2 * kRows) return body(std::size_t{0}, n);
  tbb::parallel_for(std::size_t{0}, (n + kRows - 1) / kRows,
                    [&](std::size_t c) { body(c * kRows, std::min(n, (c + 1) * kRows)); });
}

// Whether the layout was planned for exactly this supernodal structure.
template <class T>
bool same_structure(const supernodal::SolveLayout<T>& l, const NumericFactor<T>& f) {
  // Numerical values are not compared, since they are what a kept layout has replaced.
  return l.n == f.n && l.col_ptr == f.col_ptr && l.row_offsets == f.row_offsets && l.value_offsets == f.value_offsets &&
         l.off_rows == f.off_rows;
}

}  // namespace

template <class T>
Result<FactorOutput<T>, SolverError> LdltSolver<T>::factor(SymbolicAnalysis& analysis, const CscMatrix<T>& a,
                                                           const LdltSettings& settings, FactorReuse<T> reuse,
                                                           FactorPool<T>& pool) {
  QUELLON_TRY_STATUS(a.validate());
  const StoragePlan plan = schedule::storage_plan<T>(analysis);
  const std::size_t threads =
      memory::factor_threads(analysis, settings, memory::factor_statistics(analysis, plan.scalar_bytes));
  FactorOutput<T> out;
  // From here on the copy with the resolved thread count drives the scaling and the factorisation,
  // and it is handed back for planning the solve.
  out.settings = settings.with_threads(threads);
  out.stats.warnings = out.settings.validate();
  for (const std::string& w : out.stats.warnings)
    if (log::enabled(LogLevel::Warning)) log::write(LogLevel::Warning, fmt::format("ldlt settings: {}", w));

  const auto scale_start = Clock::now();
  auto scaled = scaling_of(a, out.settings.scaling);
  if (!scaled.ok()) return quellon::fail(std::move(scaled).error());
  std::vector<double> scaling = std::move(scaled).value();
  const double scale_ms = log::elapsed_ms(scale_start);

  const auto factor_start = Clock::now();
  // Compares the order and the entry count only; that the row indices are the analysed ones is up
  // to the caller.
  if (analysis.matrix_n != a.n || analysis.matrix_nnz != a.nnz())
    return quellon::fail(SolverError::invalid_input("factor_numeric: matrix does not match the analyzed pattern"));

  if (!has_structure(analysis)) {
    out.factor = empty_factor<T>(a.n);
  } else {
    const std::size_t stack = settings::worker_stack_bytes(settings::forest_height(std::span<const Supernode>(analysis.supernodes)));
    // The first factorisation with this analysis builds the program from the matrix at hand and
    // later ones find it there, so its build time falls into the first factor phase.
    const InputProgram& program = analysis.input_program.get_or_init(
        [&] { return InputProgram::build(a.n, a.col_ptr, a.row_idx, analysis.iperm); });
    const FactorStructure st{analysis.n, analysis.perm, analysis.iperm, analysis.supernodes, &analysis.schedule()};
    // The input is read in place through the program: no permuted copy of its values.
    std::vector<double> by_elimination;
    // The scaling goes by input index but ProgramValues reads it by elimination index, and perm[e]
    // is the input index eliminated at e. Without a scaling the list stays empty, which
    // ProgramValues takes as none.
    if (!scaling.empty()) {
      by_elimination.resize(a.n);
      for (std::size_t e = 0; e < a.n; ++e) by_elimination[e] = scaling[analysis.perm[e]];
    }
    // This holds only spans, so the matrix, the program and by_elimination must stay alive and
    // unchanged until the factorisation returns.
    const ProgramValues<T> values(a.values, program.source, by_elimination);
    auto f = ldlt::factor_in_pool<T>(st, program, values, out.settings, stack, std::move(reuse), pool);
    if (!f.ok()) return quellon::fail(std::move(f).error());
    out.factor = std::move(f).value();
  }
  // Ones are filled in only after the factorisation, which has thus skipped the scaling, while
  // solve can multiply by the scaling without a test.
  if (scaling.empty()) scaling.assign(a.n, 1.0);
  out.scaling = std::move(scaling);
  const double factor_ms = log::elapsed_ms(factor_start);

  FactorStats& st = out.stats;
  const AnalysisSummary sum = summary(analysis, settings.ordering_settings.choice);
  st.requested = sum.requested;
  st.ordering = sum.ordering_used;
  st.supernodes = sum.supernode_count;
  st.max_front = sum.max_front;
  st.levels = sum.level_count;
  st.scaling = to_text(out.settings.scaling);
  st.schedule = "LeftLooking";
  st.n = a.n;
  st.nnz_a = analysis.matrix_nnz;
  st.nnz_l = factor_nnz(out.factor);
  st.threads = threads;
  st.perturbed = out.factor.perturbed;
  std::uint64_t twos = 0;
  // Bit 0 marks only the first column of a 2x2 pivot, so each pair counts once.
  for (const std::uint8_t k : out.factor.kind) twos += k & 1u;
  st.pivots2x2 = twos;
  st.est_peak = plan.peak_bytes;
  st.plan = plan;
  const NumericFactor<T>& f = out.factor;
  const std::uint64_t factor_bytes = sizeof(T) * (f.values.size() + f.d_diag.size() + f.d_sub.size()) +
                                     4 * (f.off_rows.size() + f.col_ptr.size());
  // Each phase lists its name, milliseconds, work and bytes.
  st.phases = {{"analyze", analysis.analysis_ms, 0, 0},
               {"scale", scale_ms, 0, 0},
               {"factor", factor_ms, plan.total_work, factor_bytes}};
  if (log::enabled(LogLevel::Info)) log::write(LogLevel::Info, fmt::format("ldlt factor: {}", st.line()));
  return out;
}

template <class T>
Result<std::unique_ptr<LdltSolver<T>>, SolverError> LdltSolver<T>::factor_with_layout(SymbolicAnalysis& analysis,
                                                                                     const CscMatrix<T>& a,
                                                                                     const LdltSettings& settings) {
  // This pool ends with the call; the solver's own factor_pool_ is first used by refactor.
  FactorPool<T> pool;
  auto out = factor(analysis, a, settings, std::nullopt, pool);
  if (!out.ok()) return quellon::fail(std::move(out).error());
  FactorOutput<T>& o = out.value();
  // The constructor is private, so make_unique could not reach it.
  std::unique_ptr<LdltSolver> solver(new LdltSolver());
  const auto start = Clock::now();
  // The layout is planned from o.factor, so this must come before the factor is moved into the
  // solver.
  solver->layout_ = supernodal::solve_layout(o.factor, ldlt::solve_settings(o.settings.numeric_tuning));
  o.stats.phases.push_back({"solve-layout", log::elapsed_ms(start), 0, layout_bytes(solver->layout_)});
  solver->stats_ = std::move(o.stats);
  solver->factor_ = std::move(o.factor);
  solver->scaling_ = std::move(o.scaling);
  solver->valid_ = true;
  return solver;
}

template <class T>
Result<void, SolverError> LdltSolver<T>::refactor(SymbolicAnalysis& analysis, const CscMatrix<T>& a,
                                                  const LdltSettings& settings) {
  // Cleared first because the next lines take the panels out of the layout: from here on the old
  // factor cannot serve a solve, whatever the outcome.
  valid_ = false;
  FactorReuse<T> reuse(std::in_place, std::move(layout_.values), std::move(layout_.spare_index));
  // A moved-from member has no guaranteed content, so both are reset to empty. The layout's
  // structure lists stay, so even after a failed attempt a later refactorisation can still match
  // them and keep the plan.
  layout_.values = {};
  layout_.spare_index = {};
  auto out = factor(analysis, a, settings, std::move(reuse), factor_pool_);
  if (!out.ok()) return quellon::fail(std::move(out).error());
  FactorOutput<T>& o = out.value();
  NumericFactor<T>& f = o.factor;
  // With an equal structure only the panels are swapped in. The new off_rows duplicates the
  // layout's own list, so it is parked in spare_index as the buffer to lend next time, and the
  // factor's other structure lists are dropped.
  if (same_structure(layout_, f)) {
    layout_.values = std::move(f.values);
    layout_.spare_index = std::move(f.off_rows);
    f.values = {};
    f.off_rows = {};
    f.col_ptr = {};
    f.row_offsets = {};
    f.value_offsets = {};
  } else {
    const auto start = Clock::now();
    layout_ = supernodal::solve_layout(f, ldlt::solve_settings(o.settings.numeric_tuning));
    o.stats.phases.push_back({"solve-layout", log::elapsed_ms(start), 0, layout_bytes(layout_)});
  }
  stats_ = std::move(o.stats);
  factor_ = std::move(f);
  scaling_ = std::move(o.scaling);
  valid_ = true;
  return {};
}

template <class T>
Result<std::vector<T>, SolverError> LdltSolver<T>::solve(std::span<const T> rhs, std::size_t nrhs,
                                                          std::stop_token stop) const {
  const std::size_t n = factor_.n;
  if (rhs.size() != nrhs * n) return quellon::fail(SolverError::dimension_mismatch(nrhs * n, rhs.size()));
  if (!valid_)
    return quellon::fail(SolverError::invalid_input("the last refactorization failed; refactor before solving"));
  const auto start = Clock::now();
  const std::vector<Index>& perm = factor_.pivot_perm;
  // Solves A x = b as x = S P^T (L D L^T)^-1 P S b. The work array keeps the right-hand sides of
  // one row side by side, unlike rhs: with n = 3, nrhs = 2 and perm[0] = 2, row 0 takes rhs[2] and
  // rhs[5], both times scaling_[2], into w[0] and w[1].
  std::vector<T> w(n * nrhs);
  in_row_chunks(n, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::size_t p = perm[i];
      const double s = scaling_[p];
      for (std::size_t k = 0; k < nrhs; ++k) w[i * nrhs + k] = rhs[p + k * n] * s;
    }
  });
  if (n > 0 && nrhs > 0) {
    const supernodal::DiagonalPart<T> d{factor_.d_diag, factor_.d_sub, factor_.kind, factor_.n};
    std::unique_ptr<supernodal::SolveWorkspace<T>> ws;
    {
      // The lock covers only the list, not the solve, so concurrent solves run side by side, each
      // with a workspace of its own.
      std::lock_guard lock(workspace_mutex_);
      if (!workspaces_.empty()) {
        ws = std::move(workspaces_.back());
        workspaces_.pop_back();
      }
    }
    if (!ws) ws = std::make_unique<supernodal::SolveWorkspace<T>>();
    auto r = nrhs == 1 ? supernodal::solve<T>(layout_, d, w, *ws, stop)
                       : supernodal::solve_block<T>(layout_, d, nrhs, w, *ws, stop);
    {
      // Given back before the result is checked, so a stopped or failed solve returns its
      // workspace too.
      std::lock_guard lock(workspace_mutex_);
      workspaces_.push_back(std::move(ws));
    }
    if (!r.ok()) return quellon::fail(std::move(r).error());
  }
  std::vector<T> x(n * nrhs);
  // Undoes the permutation and scales by S a second time, not by its inverse. The pivot order is a
  // permutation, so no two chunks write the same element of x.
  in_row_chunks(n, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::size_t p = perm[i];
      const double s = scaling_[p];
      for (std::size_t k = 0; k < nrhs; ++k) x[p + k * n] = w[i * nrhs + k] * s;
    }
  });
  const double ms = log::elapsed_ms(start);
  {
    // Only solves that succeeded reach the counters, and the time was taken before waiting for the
    // lock.
    std::lock_guard lock(solve_mutex_);
    solve_stats_.rhs_solved += nrhs;
    solve_stats_.solve_calls += 1;
    solve_stats_.solve_ms += ms;
  }
  if (log::enabled(LogLevel::Debug))
    log::write(LogLevel::Debug, fmt::format("{} solve: n={} rhs={} refine_steps={} {:.3f} ms", "ldlt", n, nrhs, 0, ms));
  return x;
}

template <class T>
SolveStats LdltSolver<T>::solve_stats() const {
  // Copies under the lock, so the three counters belong together even while solves are running.
  std::lock_guard lock(solve_mutex_);
  return solve_stats_;
}

// The member definitions are in this source file, so another scalar type needs an instantiation
// here and its extern declaration in the header.
template class LdltSolver<double>;
template class LdltSolver<cplx>;

}  // namespace kestrix
