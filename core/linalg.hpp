#pragma once
// SparseLdlt: the sparse direct solver as the rest of the system uses it. A caller
// hands it an assembled symmetric system as triplets (both triangles or the lower one,
// repeated positions summed), gets a factorisation to solve with for one or many
// right-hand sides, and refactors it cheaply when only the values change. Real for
// the port-mode eigen-solves, complex (symmetric, never conjugated) for the sweep.
//
// Errors are message strings: "kestrix matrix build: ", "kestrix analyze: ",
// "kestrix factor: ", "kestrix solve: ", "kestrix solve_many: " followed by the
// solver error's text, or "kestrix: " for the front end's own refusals. A
// factorisation whose estimated peak exceeds what the process may still take (the
// least of MemAvailable, the cgroup memory limit and the address-space limit) is
// refused before any numeric work. A caller's stop request (set_stop) ends the
// analysis, the factorisation or a solve at its next step with "...: Interrupted".
// Progress and warnings go to standard error as "  kestrix: ..." lines.
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/host_probe.hpp"
#include "sparse-solver/numeric/settings.hpp"
#include "sparse-solver/sparse/csc.hpp"
#include "sparse-solver/sparse/triplet_cache.hpp"

namespace kestrix {
template <class T>
class LdltSolver;  // sparse-solver/numeric/ldlt/solver.hpp
struct SymbolicAnalysis;  // sparse-solver/symbolic/analysis.hpp
}  // namespace kestrix

namespace quellon {

template <class T>
class SparseLdlt {
 public:
  // The storage plan's figures for callers that budget work on an old factor.
  struct Estimate {
    std::uint64_t total_work = 0;      // operations of the factorisation
    std::uint64_t factor_entries = 0;  // panel entries of the factor
  };
  // What the last analysis planned for: the right-hand-side count (at least 1) and the
  // bytes staged by a batched solve of that many.
  struct Planned {
    std::uint64_t nrhs = 1;
    std::uint64_t rhs_bytes = 0;
  };
  // The machine's memory as the memory check reads it (replaceable in tests).
  using Probe = std::function<kestrix::SystemProbe()>;

  SparseLdlt();
  ~SparseLdlt();
  SparseLdlt(SparseLdlt&&) noexcept;
  SparseLdlt& operator=(SparseLdlt&&) noexcept;

  // Right-hand sides the caller means to solve at once (enters the memory check only).
  void set_nrhs(std::size_t k) { nrhs_ = k; }
  // Operations the caller can afford: a factorisation whose plan needs more is refused
  // after the analysis, before any numeric work (0, the default, sets no limit).
  void set_work_limit(std::uint64_t ops) { work_limit_ = ops; }
  std::size_t nrhs() const { return nrhs_; }
  // The caller's stop request, looked at by every later call between its steps. A
  // stopped factorize leaves the previous factorisation as it was; a stopped refactor
  // leaves none (solves are refused until a factorisation succeeds).
  void set_stop(std::stop_token stop) { stop_ = std::move(stop); }
  // Told the count of supernodes factored so far by every later factorisation, after
  // each one (from the solver's worker threads).
  void set_progress(std::function<void(std::uint64_t)> progress) { progress_ = std::move(progress); }

  // Triplets -> matrix -> analysis -> memory check -> factorisation. A failure leaves
  // the previous factorisation usable.
  Result<void, std::string> factorize(std::size_t n, std::span<const std::size_t> rows,
                                      std::span<const std::size_t> cols, std::span<const T> values);

  // New values: the analysis is kept when the matrix has the analysed pattern, else the
  // system is analysed anew; a failed numeric refactorisation falls back to factorize.
  Result<void, std::string> refactor(std::size_t n, std::span<const std::size_t> rows,
                                     std::span<const std::size_t> cols, std::span<const T> values);

  // The plan's figures for the pattern of n x n triplets (both triangles or the lower
  // one), from the analysis alone: what a factorisation would cost, before any numbers.
  static Result<Estimate, std::string> estimate_pattern(std::size_t n, std::span<const std::size_t> rows,
                                                        std::span<const std::size_t> cols);

  // One right-hand side of length n.
  Result<std::vector<T>, std::string> solve(std::span<const T> rhs) const;

  // Several right-hand sides of length n, one blocked solve when staging them fits in
  // half the available memory; every length is checked before anything is solved.
  Result<std::vector<std::vector<T>>, std::string> solve_many(std::span<const std::vector<T>> rhs) const
    requires std::is_same_v<T, std::complex<double>>;

  // The lower-triangle matrix of triplets through the pattern cache.
  Result<kestrix::CscMatrix<T>, std::string> build_matrix(std::size_t n, std::span<const std::size_t> rows,
                                                          std::span<const std::size_t> cols,
                                                          std::span<const T> values);

  std::size_t n() const { return n_; }
  const std::optional<Estimate>& estimate() const { return estimate_; }
  const std::optional<Planned>& planned() const { return planned_; }
  // The numeric factor (for iterations preconditioned by it); null before the first
  // factorisation.
  const kestrix::LdltSolver<T>* solver() const { return solver_.get(); }
  const kestrix::SymbolicAnalysis* analysis() const;

  void set_probe(Probe probe) { probe_ = std::move(probe); }

 private:
  struct Analysed;

  std::optional<Estimate> estimate_;
  std::optional<Planned> planned_;
  std::unique_ptr<kestrix::LdltSolver<T>> solver_;
  std::unique_ptr<Analysed> analysed_;  // the analysis, its settings and the analysed pattern
  std::optional<kestrix::TripletCache<T>> pattern_cache_;
  std::size_t n_ = 0;
  std::size_t nrhs_ = 1;
  std::uint64_t work_limit_ = 0;
  std::stop_token stop_;
  std::function<void(std::uint64_t)> progress_;
  Probe probe_;
};

namespace kestrix_env {

// The ordering that QUELLON_KESTRIX_ORDERING fixes ("amd", "amf", "metis", "rcm" in
// any letter case), or Auto; for another value also the line that reports it.
struct OrderingFromEnv {
  kestrix::OrderingChoice choice = kestrix::OrderingChoice::Auto;
  std::string unknown_line;  // empty unless the value names no ordering
};
OrderingFromEnv ordering_from_env();
OrderingFromEnv ordering_from_value(const char* value);

}  // namespace kestrix_env

// A front-end failure as an Error for callers that report Errors: the memory refusal
// of factorize is of kind Memory, every other failure of kind Runtime.
Error solver_failure(std::string message);

extern template class SparseLdlt<double>;
extern template class SparseLdlt<std::complex<double>>;

}  // namespace quellon
