/*
 * Assembles triplets into a sparse matrix, factorises it with the kestrix LDLT solver and solves
 * for one or many right-hand sides. A full factorisation analyses the pattern, compares the
 * predicted memory and work with their limits, and only then computes numbers; refactorisation
 * reuses the stored analysis while the pattern stays the same and otherwise falls back to the full
 * path. Solves need an earlier successful factorisation. Failures travel as text, which
 * solver_failure finally sorts into error kinds by its opening words.
 */
#include "core/linalg.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/diagnostics.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"
#include "sparse-solver/log.hpp"
#include "sparse-solver/memory.hpp"
#include "sparse-solver/numeric/ldlt/solver.hpp"
#include "sparse-solver/symbolic/analysis.hpp"

namespace quellon {

using kestrix::CscMatrix;
using kestrix::LdltSettings;
using kestrix::LdltSolver;
using kestrix::SymbolicAnalysis;

// What a refactorisation needs from the last successful factorisation. It is filled as a local
// object and installed in one move, so analysis, settings and pattern always belong together.
template <class T>
struct SparseLdlt<T>::Analysed {
  SymbolicAnalysis analysis;
  LdltSettings settings;
  // The lower-triangle pattern that was analysed; a refactorisation compares with it.
  std::vector<std::size_t> col_ptr;
  std::vector<std::size_t> row_idx;
};

namespace {

// One whole line on standard error.
void line(const std::string& text) {
  diagnostics::write("  kestrix: " + text + "\n");
}

// Decimal megabytes: 2,500,000,000 bytes print as 2500 MB.
double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Shared by the refusal in factorize and the test in solver_failure. The message must begin with
// exactly this text, or a memory refusal would be reported as a runtime error.
constexpr std::string_view kMemoryRefusal = "kestrix: estimated factorisation peak ";

// Compares the sizes first, because memcmp reads as many elements as the stored arrays hold. Equal
// counts alone are not enough: two patterns can have the same number of entries in different
// places.
template <class T>
bool same_pattern(const CscMatrix<T>& a, const std::vector<std::size_t>& col_ptr,
                  const std::vector<std::size_t>& row_idx) {
  return a.col_ptr.size() == col_ptr.size() && a.row_idx.size() == row_idx.size() &&
         std::memcmp(a.col_ptr.data(), col_ptr.data(), col_ptr.size() * sizeof(std::size_t)) == 0 &&
         std::memcmp(a.row_idx.data(), row_idx.data(), row_idx.size() * sizeof(std::size_t)) == 0;
}

}  // namespace

namespace kestrix_env {

// A null or ill-formed value leaves the default choice without a message. Otherwise letter case is
// ignored, so "METIS" selects MetisND, but spaces are not trimmed, so " amd" is unknown. An
// unknown name also keeps the default and hands back a line for the caller to print.
OrderingFromEnv ordering_from_value(const char* value) {
  OrderingFromEnv out;
  if (value == nullptr || !utf8::valid(value)) return out;
  std::string v(value);
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  using kestrix::OrderingChoice;
  if (v == "amd") {
    out.choice = OrderingChoice::Amd;
  } else if (v == "amf") {
    out.choice = OrderingChoice::Amf;
  } else if (v == "metis") {
    out.choice = OrderingChoice::MetisND;
  } else if (v == "rcm") {
    out.choice = OrderingChoice::Rcm;
  } else {
    out.unknown_line = fmt::format("unknown QUELLON_KESTRIX_ORDERING={}, ignoring", v);
  }
  return out;
}

OrderingFromEnv ordering_from_env() { return ordering_from_value(std::getenv("QUELLON_KESTRIX_ORDERING")); }

}  // namespace kestrix_env

// Holds a callable instead of a reading, so each memory check sees the memory free at that moment.
template <class T>
SparseLdlt<T>::SparseLdlt() : probe_([] { return kestrix::host::probe(); }) {}
// The destructor and the move operations are defaulted here, where Analysed is a complete type,
// because destroying or replacing the owned object needs its definition.
template <class T>
SparseLdlt<T>::~SparseLdlt() = default;
template <class T>
SparseLdlt<T>::SparseLdlt(SparseLdlt&&) noexcept = default;
template <class T>
SparseLdlt<T>& SparseLdlt<T>::operator=(SparseLdlt&&) noexcept = default;

// Null until a factorisation has succeeded. The pointer refers to owned storage and is no longer
// valid once a later full factorisation replaces the analysis.
template <class T>
const SymbolicAnalysis* SparseLdlt<T>::analysis() const {
  return analysed_ ? &analysed_->analysis : nullptr;
}

template <class T>
Result<CscMatrix<T>, std::string> SparseLdlt<T>::build_matrix(std::size_t n, std::span<const std::size_t> rows,
                                                              std::span<const std::size_t> cols,
                                                              std::span<const T> values) {
  // The spans are parallel arrays, with values[i] belonging at (rows[i], cols[i]), so unequal
  // lengths are refused before anything is read.
  if (rows.size() != cols.size() || rows.size() != values.size())
    return fail(fmt::format("kestrix matrix build: {} rows, {} columns and {} values given; one of each per triplet",
                            rows.size(), cols.size(), values.size()));
  return kestrix::build_matrix<T>(pattern_cache_, n, rows, cols, values, stop_);
}

// Builds, validates, analyses, checks memory and work, factorises, and then installs the result.
// The order, analysis and solver members change only at the end, so a failure on the way leaves an
// earlier factorisation in place for solve.
template <class T>
Result<void, std::string> SparseLdlt<T>::factorize(std::size_t n, std::span<const std::size_t> rows,
                                                   std::span<const std::size_t> cols, std::span<const T> values) {
  // A stop requested before the call fails it as the analysis does, without a build.
  if (stop_.stop_requested()) return fail("kestrix analyze: " + kestrix::to_text(kestrix::SolverError::interrupted()));
  auto built = build_matrix(n, rows, cols, values);
  if (!built.ok()) return fail(std::move(built).error());
  const CscMatrix<T> a = std::move(built).value();

  LdltSettings settings;
  settings.stop = stop_;
  settings.progress = progress_;
  // Read on each full factorisation, so a changed environment value takes effect at the next one,
  // while a refactorisation that reuses its analysis keeps the old ordering.
  const kestrix_env::OrderingFromEnv env = kestrix_env::ordering_from_env();
  settings.ordering_settings.choice = env.choice;
  if (!env.unknown_line.empty()) line(env.unknown_line);

  if (auto ok = a.validate(); !ok.ok()) return fail("kestrix analyze: " + kestrix::to_text(ok.error()));
  auto fresh = std::make_unique<Analysed>();
  {
    auto analysed = kestrix::analysis::analyze_in_pool(a.n, a.col_ptr, a.row_idx, settings);
    if (!analysed.ok()) return fail("kestrix analyze: " + kestrix::to_text(analysed.error()));
    fresh->analysis = std::move(analysed).value();
  }
  SymbolicAnalysis& an = fresh->analysis;
  if (kestrix::log::enabled(kestrix::LogLevel::Info)) {
    const kestrix::AnalysisSummary s = kestrix::summary(an, settings.ordering_settings.choice);
    const std::string requested = s.requested == s.ordering_used ? "" : fmt::format(" (requested {})", s.requested);
    kestrix::log::write(kestrix::LogLevel::Info,
                        fmt::format("ldlt analyze: n={} nnz(A)={} ordering={}{} supernodes={} max_front={} levels={} "
                                    "{:.1f} ms",
                                    a.n, a.nnz(), s.ordering_used, requested, s.supernode_count, s.max_front,
                                    s.level_count, an.analysis_ms));
  }

  // Memory check: the predicted peak against what the process may still take.
  const kestrix::MemoryEstimate est = kestrix::memory::estimate_peak<T>(an, settings, nrhs_);
  const std::uint64_t peak = est.predicted_peak();
  const kestrix::SystemProbe machine = probe_();
  const kestrix::StoragePlan plan = kestrix::schedule::storage_plan<T>(an);
  const std::string summary =
      fmt::format("factor nnz {}, est. peak {:.0f} MB at {} threads, {} rhs (RAM {:.0f} MB, {:.0f} MB free)",
                  text::exponent(static_cast<double>(plan.factor_entries), 2), mb(peak), est.threads, est.nrhs,
                  mb(machine.total_ram), mb(machine.available_ram));
  // A total of zero means the probe could not read the memory, and the run goes on with a warning
  // instead of being refused. Otherwise a predicted peak of 12 GB with 8 GB available stops here,
  // before any numeric work.
  if (machine.total_ram == 0) {
    line(fmt::format("WARNING system memory could not be read, memory check skipped ({})", summary));
  } else if (peak > machine.available_ram) {
    return fail(fmt::format("{}{:.0f} MB exceeds the {:.0f} MB this process may still take (the least of "
                            "MemAvailable, the cgroup memory limit and the address-space limit), refine the mesh "
                            "less, or run on a bigger machine ({})",
                            kMemoryRefusal, mb(peak), mb(machine.available_ram), summary));
  }
  // A limit of zero means no limit, and work equal to the limit still passes. As this follows the
  // memory check, a matrix that breaks both limits is reported as a memory refusal.
  if (work_limit_ > 0 && plan.total_work > work_limit_)
    return fail(fmt::format("kestrix: the factorisation needs {} operations, more than the {} the caller allows ({})",
                            text::exponent(static_cast<double>(plan.total_work), 2),
                            text::exponent(static_cast<double>(work_limit_), 2), summary));
  // Stored before the numeric phase, so the figures are there even if the factorisation itself
  // then fails.
  estimate_ = Estimate{plan.total_work, plan.factor_entries};
  line(fmt::format("{}, {}, est. {} flops", kestrix::to_text(settings.ordering_settings.choice), summary,
                   text::exponent(static_cast<double>(plan.total_work), 2)));

  auto solver = LdltSolver<T>::factor_with_layout(an, a, settings);
  if (!solver.ok()) return fail("kestrix factor: " + kestrix::to_text(solver.error()));
  std::unique_ptr<LdltSolver<T>> s = std::move(solver).value();
  // Perturbed pivots do not fail the call; the factor is kept and the caller learns of them only
  // through this line.
  if (s->perturbed() > 0)
    line(fmt::format("WARNING {} perturbed pivots (near-singular system?), residuals may degrade", s->perturbed()));

  // The pattern is copied into the local object before any member is touched, so running out of
  // memory during the copies leaves the previous state whole. The moves that follow keep order,
  // analysis and solver in step.
  fresh->settings = std::move(settings);
  fresh->col_ptr = a.col_ptr;
  fresh->row_idx = a.row_idx;
  n_ = n;
  analysed_ = std::move(fresh);
  solver_ = std::move(s);
  // An expected count of zero right-hand sides is recorded as one.
  planned_ = Planned{std::max<std::uint64_t>(nrhs_, 1), est.rhs_bytes};
  return {};
}

// Runs the build and the symbolic analysis alone, with no numeric factorisation and no memory or
// work check. It uses its own cache and settings, so a factorisation already held is left as it
// is.
template <class T>
Result<typename SparseLdlt<T>::Estimate, std::string> SparseLdlt<T>::estimate_pattern(
    std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols) {
  if (rows.size() != cols.size())
    return fail(fmt::format("kestrix matrix build: {} rows and {} columns given; one of each per triplet", rows.size(),
                            cols.size()));
  // The analysis takes only the column pointers and row indices, so the values are placeholders
  // needed to build the matrix.
  const std::vector<T> ones(rows.size(), T(1.0));
  std::optional<kestrix::TripletCache<T>> cache;
  auto built = kestrix::build_matrix<T>(cache, n, rows, cols, ones);
  if (!built.ok()) return fail(std::move(built).error());
  const CscMatrix<T> a = std::move(built).value();
  if (auto ok = a.validate(); !ok.ok()) return fail("kestrix analyze: " + kestrix::to_text(ok.error()));
  LdltSettings settings;
  settings.ordering_settings.choice = kestrix_env::ordering_from_env().choice;
  auto analysed = kestrix::analysis::analyze_in_pool(a.n, a.col_ptr, a.row_idx, settings);
  if (!analysed.ok()) return fail("kestrix analyze: " + kestrix::to_text(analysed.error()));
  SymbolicAnalysis an = std::move(analysed).value();
  const kestrix::StoragePlan plan = kestrix::schedule::storage_plan<T>(an);
  return Estimate{plan.total_work, plan.factor_entries};
}

// Tries the cheap numeric path first. A missing analysis, another order, another pattern or a
// numeric failure each lead to a full factorize; only a failed matrix build or an interruption
// returns an error directly.
template <class T>
Result<void, std::string> SparseLdlt<T>::refactor(std::size_t n, std::span<const std::size_t> rows,
                                                  std::span<const std::size_t> cols, std::span<const T> values) {
  if (!analysed_ || n_ != n) return factorize(n, rows, cols, values);
  auto built = build_matrix(n, rows, cols, values);
  if (!built.ok()) return fail(std::move(built).error());
  const CscMatrix<T> a = std::move(built).value();
  // Another pattern with the same order (even the same entry count) is analysed anew.
  if (!same_pattern(a, analysed_->col_ptr, analysed_->row_idx)) return factorize(n, rows, cols, values);
  // The stored settings still carry the stop token and progress hook of an earlier call, so both
  // are renewed; the ordering stays the one the analysis was made with.
  analysed_->settings.stop = stop_;
  analysed_->settings.progress = progress_;
  // A stopped refactorisation is not retried from the analysis.
  const auto interrupted = [](const kestrix::SolverError& e) {
    return e.kind == kestrix::SolverError::Kind::Interrupted;
  };
  // With an analysis but no factor, a new factor is made from the stored analysis; otherwise the
  // existing one is refilled with the new values.
  if (!solver_) {
    auto made = LdltSolver<T>::factor_with_layout(analysed_->analysis, a, analysed_->settings);
    if (!made.ok() && interrupted(made.error())) return fail("kestrix factor: " + kestrix::to_text(made.error()));
    if (!made.ok()) return factorize(n, rows, cols, values);
    solver_ = std::move(made).value();
  } else if (auto ok = solver_->refactor(analysed_->analysis, a, analysed_->settings); !ok.ok()) {
    if (interrupted(ok.error())) return fail("kestrix factor: " + kestrix::to_text(ok.error()));
    return factorize(n, rows, cols, values);
  }
  if (solver_->perturbed() > 0)
    line(fmt::format("WARNING {} perturbed pivots on refactorize", solver_->perturbed()));
  return {};
}

template <class T>
Result<std::vector<T>, std::string> SparseLdlt<T>::solve(std::span<const T> rhs) const {
  if (!solver_) return fail(std::string("kestrix: solve before factorize"));
  if (rhs.size() != n_) return fail(fmt::format("kestrix: RHS length {} ≠ n = {}", rhs.size(), n_));
  auto x = solver_->solve(rhs, 1, stop_);
  if (!x.ok()) return fail("kestrix solve: " + kestrix::to_text(x.error()));
  return std::move(x).value();
}

// Solves all right-hand sides as one block where memory allows, and otherwise one after another.
// Results keep the input order, and an empty input gives an empty result even before any
// factorisation.
template <class T>
Result<std::vector<std::vector<T>>, std::string> SparseLdlt<T>::solve_many(std::span<const std::vector<T>> rhs) const
  requires std::is_same_v<T, std::complex<double>>
{
  const std::size_t k = rhs.size();
  std::vector<std::vector<T>> out;
  if (k == 0) return out;
  const auto one_by_one = [&]() -> Result<std::vector<std::vector<T>>, std::string> {
    for (const std::vector<T>& b : rhs) {
      auto x = solve(b);
      if (!x.ok()) return fail(std::move(x).error());
      out.push_back(std::move(x).value());
    }
    // `out` is captured by reference and so is not moved implicitly; without std::move all
    // solutions would be copied.
    return std::move(out);
  };
  // Without a solver, the single path is taken so that solve supplies its "solve before factorize"
  // error.
  if (k == 1 || !solver_) return one_by_one();
  for (const std::vector<T>& b : rhs)
    if (b.size() != n_) return fail(fmt::format("kestrix: RHS length {} ≠ n = {}", b.size(), n_));
  // For 100 right-hand sides of length 1,000,000 this is 4.8e9 bytes, so the block path needs at
  // least 9.6 GB available.
  const std::uint64_t staging = 48 * static_cast<std::uint64_t>(k) * n_;
  const kestrix::SystemProbe machine = probe_();
  // Unknown memory (a probe that reads nothing) does not force the slow path.
  if (machine.total_ram != 0 && staging > machine.available_ram / 2) {
    line(fmt::format("batched solve would stage ~{:.0f} MB (>{:.0f} MB free/2), solving {} RHS sequentially",
                     mb(staging), mb(machine.available_ram), k));
    return one_by_one();
  }
  std::vector<T> block;
  block.reserve(k * n_);
  // Right-hand sides are laid end to end, which depends on the length check above: with n = 3,
  // number 2 fills entries 6 to 8, and the solutions are cut out at the same offsets.
  for (const std::vector<T>& b : rhs) block.insert(block.end(), b.begin(), b.end());
  auto x = solver_->solve(block, k, stop_);
  if (!x.ok()) return fail("kestrix solve_many: " + kestrix::to_text(x.error()));
  const std::vector<T>& all = x.value();
  out.resize(k);
  for (std::size_t j = 0; j < k; ++j)
    out[j].assign(all.begin() + static_cast<std::ptrdiff_t>(j * n_),
                  all.begin() + static_cast<std::ptrdiff_t>((j + 1) * n_));
  return out;
}

Error solver_failure(std::string message) {
  // The kind is determined before the message is moved from. A refusal for too much work does not
  // have the memory prefix and so becomes a runtime error.
  const ErrorKind kind = message.starts_with(kMemoryRefusal) ? ErrorKind::Memory : ErrorKind::Runtime;
  return Error{kind, std::move(message), 0};
}

// The member templates are defined in this source file, so other files can link only against these
// two instantiations. The constraint on solve_many leaves it out of the double one.
template class SparseLdlt<double>;
template class SparseLdlt<std::complex<double>>;

}  // namespace quellon
