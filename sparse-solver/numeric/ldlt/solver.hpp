#pragma once
// LdltSolver: the numeric half of the sparse solver. It scales a lower-triangle matrix
// whose pattern a SymbolicAnalysis describes, factors it as P S A S P^T = L D L^T with
// supernodal panels and Bunch-Kaufman pivots, plans the solve and solves for one or
// many right-hand sides. The caller owns the analysis, the matrix and the settings
// and passes them to every factorisation; a refactorisation lends the old factor's
// storage to the new one.
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/numeric/factor_reuse.hpp"
#include "sparse-solver/numeric/ldlt/factor_stats.hpp"
#include "sparse-solver/numeric/ldlt/factor_task.hpp"
#include "sparse-solver/numeric/ldlt/numeric_factor.hpp"
#include "sparse-solver/numeric/settings.hpp"
#include "sparse-solver/numeric/supernodal/solve_layout.hpp"
#include "sparse-solver/numeric/supernodal/solve_sweeps.hpp"
#include "sparse-solver/solver_error.hpp"
#include "sparse-solver/sparse/csc.hpp"
#include "sparse-solver/symbolic/analysis.hpp"

namespace kestrix {

// What a factorisation hands over: its statistics, the factor, the scaling and the
// settings with the thread count resolved.
template <class T>
struct FactorOutput {
  FactorStats stats;
  NumericFactor<T> factor;
  std::vector<double> scaling;
  LdltSettings settings;
};

// Counters of the solves made with one factor.
struct SolveStats {
  std::uint64_t rhs_solved = 0;
  std::uint64_t solve_calls = 0;
  double solve_ms = 0.0;
};

namespace ldlt {

// The solve settings that the numeric tuning carries.
supernodal::SolveSettings solve_settings(const NumericTuning& tuning);

}  // namespace ldlt

template <class T>
class LdltSolver {
 public:
  // Check, scale and factor `a` with the analysis of its pattern; `reuse` lends storage,
  // `pool` supplies dense work buffers.
  static quellon::Result<FactorOutput<T>, SolverError> factor(SymbolicAnalysis& analysis, const CscMatrix<T>& a,
                                                             const LdltSettings& settings, FactorReuse<T> reuse,
                                                             FactorPool<T>& pool);

  // A first factorisation with its solve layout.
  static quellon::Result<std::unique_ptr<LdltSolver>, SolverError> factor_with_layout(SymbolicAnalysis& analysis,
                                                                                      const CscMatrix<T>& a,
                                                                                      const LdltSettings& settings);

  // New values of the analysed pattern: the old factor's storage and work buffers are
  // reused, the solve layout kept when the factor's structure is unchanged. On failure
  // the solver stays invalid and every solve is refused until a factorisation succeeds.
  quellon::Result<void, SolverError> refactor(SymbolicAnalysis& analysis, const CscMatrix<T>& a,
                                              const LdltSettings& settings);

  // `rhs` holds nrhs right-hand sides of length n one after the other; the result has
  // the same shape. Several solves may run at once. A stop request seen between the
  // solve's steps fails it with Interrupted; the factor stays usable.
  quellon::Result<std::vector<T>, SolverError> solve(std::span<const T> rhs, std::size_t nrhs,
                                                     std::stop_token stop = {}) const;

  const FactorStats& stats() const { return stats_; }
  SolveStats solve_stats() const;
  bool valid() const { return valid_; }
  std::size_t n() const { return factor_.n; }
  std::uint64_t perturbed() const { return factor_.perturbed; }
  // Inertia of the factored (scaled) matrix: counts of positive, negative and zero pivots.
  std::uint64_t positive() const { return factor_.positive; }
  std::uint64_t negative() const { return factor_.negative; }
  std::span<const double> scaling() const { return scaling_; }
  const supernodal::SolveLayout<T>& layout() const { return layout_; }

 private:
  LdltSolver() = default;

  FactorStats stats_;
  NumericFactor<T> factor_;  // D, the pivot order and the counts; the panels live in layout_
  std::vector<double> scaling_;
  supernodal::SolveLayout<T> layout_;
  mutable std::mutex solve_mutex_;
  mutable SolveStats solve_stats_;
  // Solve workspaces kept for later solves, so that their buffers are allocated and
  // zeroed once: a solve takes one (or makes one) and gives it back.
  mutable std::mutex workspace_mutex_;
  mutable std::vector<std::unique_ptr<supernodal::SolveWorkspace<T>>> workspaces_;
  FactorPool<T> factor_pool_;
  bool valid_ = false;
};

extern template class LdltSolver<double>;
extern template class LdltSolver<std::complex<double>>;

}  // namespace kestrix
