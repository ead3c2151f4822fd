/*
 * Runs a numeric factorisation from checked input to packed result, either on the caller's thread
 * pool or in one picked by thread count and stack size. The pivot perturbation is fixed first,
 * then one shared context is filled with the store, the per-supernode records and the D arrays.
 * The forest traversal drives callbacks that all work on that context, so it must be complete
 * before the walk starts. Only a successful walk reaches the packing step, which moves the store
 * and the D arrays out of the context.
 */
#include "sparse-solver/numeric/ldlt/factor_run.hpp"

#include <tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <optional>

#include "common/host.hpp"
#include "common/internal_error.hpp"
#include "sparse-solver/numeric/ldlt/traversal.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::ldlt {

using quellon::Result;

namespace {

// `largest()` gives the largest |value|; only Auto asks for it.
template <class F>
bunch_kaufman::Perturbation perturbation_from(const PivotPerturbation& setting, F&& largest) {
  switch (setting.kind) {
    case PivotPerturbation::Kind::Off:
      return {false, 0.0};
    case PivotPerturbation::Kind::Auto:
      // The floor of 1 keeps delta from shrinking with small input: a largest value of 0.01, or no
      // entries at all, gives 2^-52, while 8 gives 2^-49.
      return {true, std::max(largest(), 1.0) * 0x1p-52};
    case PivotPerturbation::Kind::Fixed:
      break;
  }
  const double v = setting.value;
  // NaN needs its own test because NaN < 0 is false. A value floored to 0 still returns true in
  // the first field, unlike Off.
  return {true, std::isnan(v) || v < 0 ? 0.0 : v};
}

// The largest |value| that the assembly adds, each formed as it does.
template <class T>
double largest_magnitude(const InputProgram& program, const ProgramValues<T>& values) {
  double m = 0;
  for (std::size_t c = 0; c < program.n; ++c)
    for (std::size_t t = program.col_ptr[c]; t < program.col_ptr[c + 1]; ++t)
      m = std::max(m, magnitude(values.at(t, program.rows[t], c)));
  return m;
}

}  // namespace

template <class T>
bunch_kaufman::Perturbation perturbation_for(const PivotPerturbation& setting, std::span<const T> values) {
  return perturbation_from(setting, [&] {
    double m = 0;
    for (const T& v : values) m = std::max(m, magnitude(v));
    return m;
  });
}

template <class T>
Result<NumericFactor<T>, SolverError> factor_numeric(const FactorStructure& st, const InputProgram& program,
                                                     ProgramValues<T> values, const LdltSettings& settings,
                                                     FactorReuse<T> reuse, FactorPool<T>& pool) {
  QUELLON_ASSERT(st.schedule && program.n == st.n && values.size() == program.rows.size() &&
                     (values.scaling.empty() || values.scaling.size() == st.n) &&
                     st.perm.size() == st.n && st.schedule->row_ptr.size() == st.supernode_count() + 1,
                 "numeric factorisation: analysis, program and values disagree");
  const NodeSettings node = node_settings(settings);
  const bunch_kaufman::Perturbation perturbation =
      perturbation_from(settings.pivoting.perturbation, [&] { return largest_magnitude(program, values); });
  FactorContext<T> cx(st, program, values, node, perturbation, pool);
  NodeCounters counters = schedule::node_counters(st);
  // Only col_start is moved out; counters.readers is still read below.
  cx.col_start = std::move(counters.col_start);
  // Atomics can be neither copied nor moved, so the vector is built at its final size and filled
  // in place. Relaxed stores are enough because the traversal has not started yet.
  std::vector<std::atomic<std::uint64_t>> readers(st.supernode_count());
  for (Index s = 0; s < readers.size(); ++s) readers[s].store(counters.readers[s], std::memory_order_relaxed);
  store::allocate(cx.store, st, std::move(reuse));
  cx.records.assign(st.supernode_count(), NodeRecord{});
  cx.final_position.assign(st.n, NONE);
  cx.columns.d_diag.assign(st.n, T(0));
  cx.columns.d_sub.assign(st.n, T(0));
  cx.columns.kind.assign(st.n, 0);
  cx.columns.pivot_perm.assign(st.n, 0);

  // A task waits only for its own inner parallel work, so it never runs another node
  // task nested on its stack.
  std::atomic<std::uint64_t> factored{0};
  const forest::NodeTaskFn task = [&](Index s) {
    auto r = tbb::this_task_arena::isolate([&] { return node::factor_supernode(cx, s); });
    // fetch_add returns the old count, so the first success reports 1. Failed nodes are not
    // counted. Tasks finishing together get distinct counts, but their calls may arrive out of
    // order.
    if (r.ok() && settings.progress) settings.progress(factored.fetch_add(1, std::memory_order_relaxed) + 1);
    return r;
  };
  const forest::FinaliseFn finalise = [&cx](Index v) { node::finalise_panel(cx, v); };
  node::plan_early_updates(cx);
  const forest::ChildDoneFn child_done = [&cx](Index c) {
    tbb::this_task_arena::isolate([&] { node::child_finished(cx, c); });
  };
  // The callbacks refer to locals of this function, so no task may outlive this call, on the error
  // path either.
  auto walked = forest::traverse(st, readers, task, finalise, child_done);
  if (!walked.ok()) return quellon::fail(std::move(walked).error());

  // The store and columns are moved from here on; the counters read below are separate members of
  // cx.
  NumericFactor<T> f = store::pack(std::move(cx.store), st, cx.records, std::move(cx.columns));
  f.perturbed = cx.perturbed.load();
  f.positive = cx.positive.load();
  f.negative = cx.negative.load();
  f.zero = cx.zero.load();
  return f;
}

template <class T>
Result<NumericFactor<T>, SolverError> factor_in_pool(const FactorStructure& st, const InputProgram& program,
                                                     ProgramValues<T> values, const LdltSettings& settings,
                                                     std::size_t stack_bytes, FactorReuse<T> reuse, FactorPool<T>& pool) {
  // Moves `reuse` out, so it may run only once; each path below calls it a single time.
  const auto run = [&] { return factor_numeric<T>(st, program, values, settings, std::move(reuse), pool); };
  if (settings.threads.mode == ThreadCount::Mode::Current) return run();
  const std::size_t threads = settings.threads.count != 0 ? settings.threads.count : quellon::host::cpu_count();
  // The floor of 1 covers a CPU count of 0.
  const PoolHandle handle = settings::thread_pool_for(std::max<std::size_t>(threads, 1), stack_bytes);
  // The optional carries the result out of the lambda, which must have finished before `out` is
  // dereferenced.
  std::optional<Result<NumericFactor<T>, SolverError>> out;
  settings::run_in_pool(handle, [&] { out.emplace(run()); });
  return std::move(*out);
}

// The templates are defined in this file and declared extern in the header, so another scalar type
// needs an entry in both places.
template bunch_kaufman::Perturbation perturbation_for<double>(const PivotPerturbation&, std::span<const double>);
template bunch_kaufman::Perturbation perturbation_for<cplx>(const PivotPerturbation&, std::span<const cplx>);
template Result<NumericFactor<double>, SolverError> factor_numeric<double>(const FactorStructure&, const InputProgram&,
                                                                           ProgramValues<double>, const LdltSettings&,
                                                                           FactorReuse<double>, FactorPool<double>&);
template Result<NumericFactor<cplx>, SolverError> factor_numeric<cplx>(const FactorStructure&, const InputProgram&,
                                                                       ProgramValues<cplx>, const LdltSettings&,
                                                                       FactorReuse<cplx>, FactorPool<cplx>&);
template Result<NumericFactor<double>, SolverError> factor_in_pool<double>(const FactorStructure&, const InputProgram&,
                                                                           ProgramValues<double>, const LdltSettings&,
                                                                           std::size_t, FactorReuse<double>,
                                                                           FactorPool<double>&);
template Result<NumericFactor<cplx>, SolverError> factor_in_pool<cplx>(const FactorStructure&, const InputProgram&,
                                                                       ProgramValues<cplx>, const LdltSettings&,
                                                                       std::size_t, FactorReuse<cplx>, FactorPool<cplx>&);

}  // namespace kestrix::ldlt
