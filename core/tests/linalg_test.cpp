// The sparse solver's front end: triplets in, factorisation, refactorisation, solves,
// the ordering from the environment and the memory check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <random>
#include <stop_token>
#include <vector>

#include "common/host.hpp"
#include "common/tests/support/scoped_env.hpp"
#include "core/linalg.hpp"
#include "sparse-solver/memory.hpp"
#include "sparse-solver/numeric/ldlt/solver.hpp"
#include "sparse-solver/symbolic/analysis.hpp"
#include "sparse-solver/tests/support/model_matrices.hpp"

namespace quellon {
namespace {

using cd = std::complex<double>;
using kestrix::CscMatrix;
using kestrix::OrderingChoice;
using test_support::ScopedEnv;

// Both triangles of a lower-triangle matrix as triplets, the diagonal split in two
// halves (the front end keeps the lower ones and sums repeats).
template <class T>
struct Triplets {
  // The order of the matrix; the arrays below run in parallel, one entry of each per triplet.
  std::size_t n = 0;
  std::vector<std::size_t> rows, cols;
  std::vector<T> vals;
};

// A diagonal value 4 at (0, 0) and a coupling -1 at (1, 0) become (0, 0, 2) twice, (1, 0, -1) and
// (0, 1, -1). If the front end added the two triangles together or kept just one half of the
// diagonal, it would solve another matrix, and residual(), which works on the original CSC matrix,
// would show it.
template <class T>
Triplets<T> triplets_of(const CscMatrix<T>& a) {
  Triplets<T> t;
  t.n = a.n;
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t k = a.col_ptr[c]; k < a.col_ptr[c + 1]; ++k) {
      const std::size_t r = a.row_idx[k];
      if (r == c) {
        for (int half = 0; half < 2; ++half) t.rows.push_back(r), t.cols.push_back(c), t.vals.push_back(a.values[k] * 0.5);
      } else {
        t.rows.push_back(r), t.cols.push_back(c), t.vals.push_back(a.values[k]);
        t.rows.push_back(c), t.cols.push_back(r), t.vals.push_back(a.values[k]);
      }
    }
  return t;
}

template <class T>
Result<void, std::string> factorize(SparseLdlt<T>& s, const Triplets<T>& t) {
  return s.factorize(t.n, t.rows, t.cols, t.vals);
}
template <class T>
Result<void, std::string> refactor(SparseLdlt<T>& s, const Triplets<T>& t) {
  return s.refactor(t.n, t.rows, t.cols, t.vals);
}

// The relative residual |Ax - b| / |b| in the 2-norm; std::norm is the squared magnitude, for real
// and complex values alike. b must not be zero: 0 / 0 gives NaN, which fails every EXPECT_LT.
template <class T>
double residual(const CscMatrix<T>& a, const std::vector<T>& x, const std::vector<T>& b) {
  std::vector<T> ax(a.n);
  a.symmetric_matvec(x, ax);
  double num = 0, den = 0;
  for (std::size_t i = 0; i < a.n; ++i) num += std::norm(ax[i] - b[i]), den += std::norm(b[i]);
  return std::sqrt(num / den);
}

// Draws from the caller's generator, so with a fixed seed the values depend on the order of the
// calls in a test.
template <class T>
std::vector<T> random_vector(std::mt19937_64& rng, std::size_t n) {
  std::vector<T> v(n);
  for (T& x : v) x = kestrix::testing::random_scalar<T>(rng);
  return v;
}

// A made-up memory reading for set_probe, which lets a test place the memory limit to the byte,
// whatever the host has.
kestrix::SystemProbe machine(std::uint64_t total, std::uint64_t available) {
  kestrix::SystemProbe p;
  p.total_ram = total;
  p.available_ram = available;
  return p;
}

TEST(SparseLdltOrdering, EnvironmentValues) {
  struct Case {
    const char* value;
    OrderingChoice choice;
    const char* line;
  };
  // Names match in any letter case but are not trimmed, so " amd" is unknown. The message quotes
  // the value in lower case, and an empty value counts as unknown, unlike an unset one. In the
  // last case the hex escape ends at the i; a following hex digit would be taken into it.
  const Case cases[] = {
      {nullptr, OrderingChoice::Auto, ""},
      {"MeTiS", OrderingChoice::MetisND, ""},
      {"AMD", OrderingChoice::Amd, ""},
      {"amf", OrderingChoice::Amf, ""},
      {"Rcm", OrderingChoice::Rcm, ""},
      {" amd", OrderingChoice::Auto, "unknown QUELLON_KESTRIX_ORDERING= amd, ignoring"},
      {"NESTED", OrderingChoice::Auto, "unknown QUELLON_KESTRIX_ORDERING=nested, ignoring"},
      {"", OrderingChoice::Auto, "unknown QUELLON_KESTRIX_ORDERING=, ignoring"},
      {"m\xffis", OrderingChoice::Auto, ""},  // not UTF-8: as if unset
  };
  for (const Case& c : cases) {
    const auto r = kestrix_env::ordering_from_value(c.value);
    EXPECT_EQ(r.choice, c.choice) << (c.value ? c.value : "(unset)");
    // The bare text: the two leading spaces and "kestrix: " appear only in what the front end
    // prints, as the next test checks.
    EXPECT_EQ(r.unknown_line, c.line);
  }
}

TEST(SparseLdltOrdering, FixesTheAnalysisOrReportsTheIgnoredValue) {
  const auto t = triplets_of(kestrix::testing::grid_laplacian<cd>(9, 8, 7, cd(0.5, 0.1)));
  {
    ScopedEnv env("QUELLON_KESTRIX_ORDERING", "MeTiS");
    SparseLdlt<cd> s;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(factorize(s, t).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.analysis()->ordering, OrderingChoice::MetisND);
    // rfind(text, 0) == 0 tests for a prefix. The numbers that follow depend on the matrix and the
    // machine, so just the fixed part is compared.
    EXPECT_EQ(err.rfind("  kestrix: MetisND, factor nnz ", 0), 0u) << err;
    EXPECT_EQ(err.find("unknown"), std::string::npos);
  }
  {
    ScopedEnv env("QUELLON_KESTRIX_ORDERING", " amd");
    SparseLdlt<cd> s;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(factorize(s, t).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("  kestrix: unknown QUELLON_KESTRIX_ORDERING= amd, ignoring\n  kestrix: Auto, factor nnz ", 0),
              0u)
        << err;
    // The requested ordering is checked here, not the one used, because Auto leaves the final
    // choice to the analysis.
    EXPECT_EQ(s.analysis()->requested, OrderingChoice::Auto);
  }
}

TEST(SparseLdlt, SolvesTripletSystemsRealAndComplex) {
  std::mt19937_64 rng(11);
  ScopedEnv env("QUELLON_KESTRIX_ORDERING", std::nullopt);
  const CscMatrix<cd> a = kestrix::testing::grid_laplacian<cd>(16, 15, 14, cd(2.3, 1e-3));
  SparseLdlt<cd> s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(factorize(s, triplets_of(a)).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // "  kestrix: Auto, factor nnz 1.23e5, est. peak 12 MB at 8 threads, 1 rhs (RAM ... MB free), est. 4.56e7 flops"
  EXPECT_EQ(err.rfind("  kestrix: Auto, factor nnz ", 0), 0u) << err;
  EXPECT_NE(err.find(" rhs (RAM "), std::string::npos) << err;
  EXPECT_NE(err.find(" MB free), est. "), std::string::npos) << err;
  EXPECT_EQ(s.n(), a.n);
  const std::vector<cd> b = random_vector<cd>(rng, a.n);
  EXPECT_LT(residual(a, s.solve(b).value(), b), 1e-12);
  ASSERT_TRUE(s.estimate().has_value());
  // The stored lower triangle is the floor for the factor's size; elimination on a 3D grid adds
  // fill on top of it.
  EXPECT_GT(s.estimate()->factor_entries, a.nnz());

  const CscMatrix<double> r = kestrix::testing::grid_laplacian<double>(20, 19, 1, 0.9);
  SparseLdlt<double> sr;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(factorize(sr, triplets_of(r)).ok());
  ::testing::internal::GetCapturedStderr();
  const std::vector<double> br = random_vector<double>(rng, r.n);
  EXPECT_LT(residual(r, sr.solve(br).value(), br), 1e-13);
}

// The predicted peak against what the process may still take (available memory, not
// a share of the total): a peak equal to it passes, one byte more is refused, whatever
// the total.
TEST(SparseLdlt, MemoryCheckAgainstTheAvailableMemoryAndOneByteMore) {
  const CscMatrix<cd> a = kestrix::testing::grid_laplacian<cd>(10, 10, 10, cd(1.0, 0.2));
  const auto t = triplets_of(a);
  ScopedEnv env("QUELLON_KESTRIX_ORDERING", "amd");
  // The peak that the front end predicts: a fresh analysis with its default settings.
  kestrix::LdltSettings settings;
  // Ordering, settings and the 2 right-hand sides must match what the front end uses below. Any
  // difference would shift the predicted peak, and the one-byte limit would no longer be hit.
  settings.ordering_settings.choice = OrderingChoice::Amd;
  auto an = kestrix::analysis::analyze_in_pool(a.n, a.col_ptr, a.row_idx, settings);
  ASSERT_TRUE(an.ok());
  const std::uint64_t peak = kestrix::memory::estimate_peak<cd>(an.value(), settings, 2).predicted_peak();

  SparseLdlt<cd> s;
  s.set_nrhs(2);
  s.set_probe([&] { return machine(4 * peak, peak); });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(factorize(s, t).ok());
  ::testing::internal::GetCapturedStderr();

  // A machine with plenty of memory in total but little of it free refuses.
  SparseLdlt<cd> refused;
  refused.set_nrhs(2);
  // A terabyte in total, but one byte less available than the peak: a check against a share of the
  // total would let this pass.
  refused.set_probe([&] { return machine(std::uint64_t{1} << 40, peak - 1); });
  const auto r = factorize(refused, t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("kestrix: estimated factorisation peak ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(" MB this process may still take (the least of MemAvailable, the cgroup memory limit and "
                           "the address-space limit), refine the mesh less, or run on a bigger machine (factor nnz "),
            std::string::npos)
      << r.error();
  EXPECT_NE(r.error().find(" 2 rhs (RAM "), std::string::npos);
  // A refusal comes before any numeric work, so a fresh object ends up with neither a solver nor
  // an estimate.
  EXPECT_EQ(refused.solver(), nullptr);
  EXPECT_FALSE(refused.estimate().has_value());
  // Callers that report Errors see the refusal as a memory failure, others as runtime.
  EXPECT_EQ(solver_failure(r.error()).kind, ErrorKind::Memory);
  EXPECT_EQ(solver_failure("kestrix factor: NumericallyRankDeficient").kind, ErrorKind::Runtime);
}

TEST(SparseLdlt, UnreadableMemorySkipsTheCheckWithAWarning) {
  const auto t = triplets_of(kestrix::testing::grid_laplacian<double>(8, 8, 1, 0.5));
  SparseLdlt<double> s;
  // Zeros stand for an unreadable reading. Taken as a real figure, 0 bytes available would refuse
  // every factorisation, so this case must lead to a warning instead.
  s.set_probe([] { return machine(0, 0); });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(factorize(s, t).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("  kestrix: WARNING system memory could not be read, memory check skipped (factor nnz "),
            std::string::npos)
      << err;
  EXPECT_TRUE(s.solve(std::vector<double>(64, 1.0)).ok());
}

TEST(SparseLdlt, SolveManyEdgeCases) {
  SparseLdlt<cd> empty;
  // An empty list succeeds even before a factorisation, while the single solve below fails with an
  // empty vector, since that still counts as one right-hand side.
  EXPECT_TRUE(empty.solve_many({}).value().empty());
  const std::vector<std::vector<cd>> one{{cd(1)}};
  EXPECT_EQ(empty.solve_many(one).error(), "kestrix: solve before factorize");
  EXPECT_EQ(empty.solve(std::vector<cd>{}).error(), "kestrix: solve before factorize");

  const CscMatrix<cd> a = kestrix::testing::grid_laplacian<cd>(7, 6, 5, cd(0.9, 0.1));
  SparseLdlt<cd> s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(factorize(s, triplets_of(a)).ok());
  ::testing::internal::GetCapturedStderr();
  const std::size_t n = a.n;
  // Here n = 7 * 6 * 5 = 210 and the middle vector has 209 entries. The valid vector ahead of it
  // must not be solved first: all lengths are checked before any work, so rhs_solved stays 0.
  const std::vector<std::vector<cd>> short_second{std::vector<cd>(n, 1.0), std::vector<cd>(n - 1, 1.0),
                                                  std::vector<cd>(n, 1.0)};
  const auto r = s.solve_many(short_second);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "kestrix: RHS length " + std::to_string(n - 1) + " ≠ n = " + std::to_string(n));
  EXPECT_EQ(s.solver()->solve_stats().rhs_solved, 0u);
  EXPECT_EQ(s.solve(std::vector<cd>(n + 1)).error(),
            "kestrix: RHS length " + std::to_string(n + 1) + " ≠ n = " + std::to_string(n));
}

TEST(SparseLdlt, SolveManyStagesOnceOrSolvesOneByOne) {
  std::mt19937_64 rng(2);
  const CscMatrix<cd> a = kestrix::testing::grid_laplacian<cd>(9, 9, 9, cd(3.1, 0.01));
  const auto t = triplets_of(a);
  std::vector<std::vector<cd>> b;
  for (int k = 0; k < 4; ++k) b.push_back(random_vector<cd>(rng, a.n));

  SparseLdlt<cd> batched;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(factorize(batched, t).ok());
  ::testing::internal::GetCapturedStderr();
  const auto xb = batched.solve_many(b).value();
  EXPECT_EQ(batched.solver()->solve_stats().solve_calls, 1u);
  EXPECT_EQ(batched.solver()->solve_stats().rhs_solved, 4u);

  // 48 k n bytes staged: with less than twice that free the solves go one by one.
  SparseLdlt<cd> tight;
  // With k = 4 and n = 729 this is 139968 bytes.
  const std::uint64_t staging = 48 * 4 * a.n;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(factorize(tight, t).ok());
  ::testing::internal::GetCapturedStderr();
  // Set after the factorisation, so that the small figure bears on the staging decision alone.
  // Half of 2 * 139968 - 2 is 139967, one byte short of the need, which forces four single solves.
  tight.set_probe([&] { return machine(std::uint64_t{1} << 40, 2 * staging - 2); });
  ::testing::internal::CaptureStderr();
  const auto xs = tight.solve_many(b).value();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "  kestrix: batched solve would stage ~0 MB (>0 MB free/2), solving 4 RHS sequentially\n");
  EXPECT_EQ(tight.solver()->solve_stats().solve_calls, 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_LT(residual(a, xb[k], b[k]), 1e-12);
    // The tolerance is relative to each entry; the 1e-15 term keeps it from vanishing where the
    // entry is close to zero.
    for (std::size_t i = 0; i < a.n; ++i) EXPECT_NEAR(std::abs(xb[k][i] - xs[k][i]), 0.0, 1e-12 * std::abs(xs[k][i]) + 1e-15);
  }
}

TEST(SparseLdlt, SingularSystemFailsAndKeepsTheEarlierFactorisation) {
  const CscMatrix<double> a = kestrix::testing::grid_laplacian<double>(6, 6, 1, 0.3);
  SparseLdlt<double> s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(factorize(s, triplets_of(a)).ok());
  const std::uint64_t entries_before = s.estimate()->factor_entries;
  CscMatrix<double> singular = kestrix::testing::grid_laplacian<double>(5, 5, 1, 0.0);
  // Only the values become zero. The pattern of the 25 unknowns stays, so the analysis succeeds
  // and the failure arises in the numeric factorisation.
  for (double& v : singular.values) v = 0.0;
  const auto r = factorize(s, triplets_of(singular));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "kestrix factor: NumericallyRankDeficient");
  // The solver must report the singular matrix as an error, not replace pivots and carry on.
  EXPECT_EQ(err.find("perturbed"), std::string::npos);
  // The 36-unknown factorisation still solves; the estimate is the new one already.
  EXPECT_EQ(s.n(), 36u);
  const std::vector<double> b(36, 1.0);
  EXPECT_LT(residual(a, s.solve(b).value(), b), 1e-13);
  // After such a failure estimate() describes the failed matrix, while n() and solve() still
  // belong to the held factor. Code that reads both must not assume that they match.
  EXPECT_NE(s.estimate()->factor_entries, entries_before);
}

TEST(SparseLdlt, RefactorOnAnEmptyFrontEndIsAFactorisation) {
  const auto t = triplets_of(kestrix::testing::grid_laplacian<cd>(6, 6, 6, cd(1.5, 0.0)));
  SparseLdlt<cd> s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(refactor(s, t).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The summary line shows that the full path ran, analysis included; a true refactorisation
  // prints nothing, as the next test checks.
  EXPECT_NE(err.find(", factor nnz "), std::string::npos) << err;
  EXPECT_TRUE(s.estimate().has_value());
  EXPECT_TRUE(s.planned().has_value());
}

TEST(SparseLdlt, RefactorKeepsTheAnalysisAndMatchesAFreshFactor) {
  std::mt19937_64 rng(4);
  CscMatrix<cd> a = kestrix::testing::grid_laplacian<cd>(11, 10, 9, cd(1.7, 0.05));
  SparseLdlt<cd> s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(factorize(s, triplets_of(a)).ok());
  ::testing::internal::GetCapturedStderr();
  const kestrix::SymbolicAnalysis* first = s.analysis();
  // Scales each stored entry by its own factor and leaves the positions alone, so the old analysis
  // still fits while the old numeric factor does not.
  for (cd& v : a.values) v *= cd(1.0 + 0.2 * kestrix::testing::random_scalar<double>(rng), 0.01);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(refactor(s, triplets_of(a)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no summary line on a refactorisation
  // Equal pointers mean that the same analysis object is still held, not an equal copy.
  EXPECT_EQ(s.analysis(), first);
  SparseLdlt<cd> fresh;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(factorize(fresh, triplets_of(a)).ok());
  ::testing::internal::GetCapturedStderr();
  const std::vector<cd> b = random_vector<cd>(rng, a.n);
  const auto x1 = s.solve(b).value(), x2 = fresh.solve(b).value();
  EXPECT_LT(residual(a, x1, b), 1e-12);
  // Compares entry by entry with a fresh factorisation, which catches old values left in the
  // reused storage; the 1 + |x| scale makes the bound absolute for small entries.
  for (std::size_t i = 0; i < a.n; ++i) EXPECT_LT(std::abs(x1[i] - x2[i]), 1e-10 * (1 + std::abs(x2[i])));
}

// The front end under a stop request (set_stop): a factorisation stopped in its
// analysis or its numeric work says so and keeps the factorisation held before; a
// stopped refactorisation leaves none (solves refused); a stopped solve leaves the
// factor as it was. Without the request the same object then factors to the right
// answer. Requested from the progress hook after k supernodes, the stop lets only the
// supernodes already under way on the other threads finish.
TEST(SparseLdlt, AStoppedFactorisationLeavesASoundSolver) {
  std::mt19937_64 rng(21);
  const CscMatrix<cd> small = kestrix::testing::grid_laplacian<cd>(7, 6, 5, cd(1.3, 0.02));
  const CscMatrix<cd> large = kestrix::testing::grid_laplacian<cd>(28, 27, 26, cd(2.1, 0.01));
  const std::vector<cd> b = random_vector<cd>(rng, small.n), b_large = random_vector<cd>(rng, large.n);
  SparseLdlt<cd> s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(factorize(s, triplets_of(small)).ok());
  std::stop_source asked;
  // A stop source cannot be reset, so this token reports a stop for good. It serves every case
  // that must be cut off at the very start.
  asked.request_stop();
  s.set_stop(asked.get_token());

  auto analysed = factorize(s, triplets_of(large));
  ASSERT_FALSE(analysed.ok());
  // The message names the stage that was cut: analyze here, factor once the numeric work has
  // begun.
  EXPECT_EQ(analysed.error(), "kestrix analyze: Interrupted");
  auto cut = s.solve_many(std::vector<std::vector<cd>>{b, b});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "kestrix solve_many: Interrupted");
  // A default token never reports a stop, so this lifts the request.
  s.set_stop({});
  EXPECT_LT(residual(small, s.solve(b).value(), b), 1e-12);  // the factorisation held before

  const std::uint64_t threads = host::cpu_count();
  std::atomic<std::uint64_t> finished{0}, stop_at{0};
  std::stop_source later;
  // Prepares one round and has to run before each factorisation that is to be stopped or counted.
  // It needs a new stop_source each time because a used one stays stopped, and the solver must be
  // handed the new token.
  const auto stop_after = [&](std::uint64_t k) {
    later = std::stop_source();
    finished = 0;
    stop_at = k;
    s.set_stop(later.get_token());
  };
  // May run on several threads at once, hence the atomic counters. The stop is requested by the
  // call whose count equals stop_at, so it is asked for at a known point.
  s.set_progress([&](std::uint64_t done) {
    finished.fetch_add(1);
    if (done == stop_at.load()) later.request_stop();
  });
  stop_after(3);
  auto part = factorize(s, triplets_of(large));
  ASSERT_FALSE(part.ok());
  EXPECT_EQ(part.error(), "kestrix factor: Interrupted");
  // The third supernode asks for the stop, and at most threads - 1 others are still under way:
  // with 8 threads no more than 3 + 7 = 10 finish, below 11.
  EXPECT_LT(finished.load(), 3 + threads);
  s.set_stop({});
  EXPECT_LT(residual(small, s.solve(b).value(), b), 1e-12);  // the factorisation held before
  stop_after(0);  // never: the counts start at 1
  ASSERT_TRUE(factorize(s, triplets_of(large)).ok());
  EXPECT_LT(residual(large, s.solve(b_large).value(), b_large), 1e-12);
  const std::uint64_t count = s.analysis()->supernodes.size();
  // Enough supernodes for the stops at count / 2 and count - 1 further down to fall well inside
  // the work.
  ASSERT_GT(count, 100u);
  // An undisturbed run calls the hook exactly once per supernode.
  EXPECT_EQ(finished.load(), count);

  s.set_stop(asked.get_token());
  auto refactored = refactor(s, triplets_of(large));
  ASSERT_FALSE(refactored.ok());
  // The stage is factor, although the stop was requested beforehand: the pattern is unchanged, so
  // a refactorisation skips the analysis that was cut off in the first case.
  EXPECT_EQ(refactored.error(), "kestrix factor: Interrupted");
  // Unlike a stopped factorisation, a stopped refactorisation gives up the old factor, so a solve
  // must fail rather than use half-overwritten values.
  EXPECT_FALSE(s.solve(b_large).ok());
  // One stop halfway and one with a single supernode left. Even the late one has to end as
  // Interrupted and never pass as a complete factor.
  for (const std::uint64_t k : {count / 2, count - 1}) {
    stop_after(k);
    auto stopped = refactor(s, triplets_of(large));
    ASSERT_FALSE(stopped.ok()) << "k = " << k;
    EXPECT_EQ(stopped.error(), "kestrix factor: Interrupted");
    EXPECT_LT(finished.load(), k + threads);
    EXPECT_FALSE(s.solve(b_large).ok());
  }
  s.set_stop({});
  ASSERT_TRUE(refactor(s, triplets_of(large)).ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_LT(residual(large, s.solve(b_large).value(), b_large), 1e-12);
}

TEST(SparseLdlt, RefactorWithAnotherPatternOfTheSameSizeAnalysesAnew) {
  // Order 40 and 79 entries both: a tridiagonal matrix, then one whose last coupling
  // (39, 38) moved to the corner (39, 0).
  const std::size_t n = 40;
  const auto matrix = [&](bool corner, double shift) {
    std::vector<std::size_t> r, c;
    std::vector<double> v;
    for (std::size_t j = 0; j < n; ++j) {
      r.push_back(j), c.push_back(j), v.push_back(2.0 + shift + 0.01 * static_cast<double>(j));
      // The comma operator puts all three pushes under the if. For n = 40 the corner case applies
      // at j = 38, where row 39 gets column 0 instead of 38.
      if (j + 1 < n) r.push_back(j + 1), c.push_back(corner && j + 2 == n ? 0 : j), v.push_back(-1.0);
    }
    return kestrix::testing::from_lower_triplets<double>(n, r, c, v);
  };
  const CscMatrix<double> a1 = matrix(false, 0.0), a2 = matrix(true, 0.5);
  // With equal order and equal entry counts, a check of sizes alone would wrongly reuse the old
  // analysis; only comparing the positions tells the two matrices apart.
  ASSERT_EQ(a1.nnz(), a2.nnz());
  SparseLdlt<double> s;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(factorize(s, triplets_of(a1)).ok());
  const kestrix::SymbolicAnalysis* first = s.analysis();
  ASSERT_TRUE(refactor(s, triplets_of(a2)).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(s.analysis(), first);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);  // two summary lines: two analyses
  const std::vector<double> b(n, 1.0);
  EXPECT_LT(residual(a2, s.solve(b).value(), b), 1e-13);
}

TEST(SparseLdlt, PlannedRightHandSidesAndStagingBytes) {
  const auto t = triplets_of(kestrix::testing::grid_laplacian<cd>(8, 7, 6, cd(1.0, 0.1)));
  SparseLdlt<cd> one, four;
  four.set_nrhs(4);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(factorize(one, t).ok());
  ASSERT_TRUE(factorize(four, t).ok());
  SparseLdlt<cd> zero;
  // Zero right-hand sides are planned as one, as the check on zero.planned() below shows.
  zero.set_nrhs(0);
  ASSERT_TRUE(factorize(zero, t).ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(one.planned()->nrhs, 1u);
  EXPECT_EQ(four.planned()->nrhs, 4u);
  EXPECT_EQ(zero.planned()->nrhs, 1u);
  // R (W + 2n) 16 bytes: linear in R, at least the two staged copies of the vectors.
  EXPECT_EQ(four.planned()->rhs_bytes, 4 * one.planned()->rhs_bytes);
  // For n = 8 * 7 * 6 = 336 the two copies of 16-byte complex values take 10752 bytes.
  EXPECT_GE(one.planned()->rhs_bytes, 2 * 16 * t.n);
}

TEST(SparseLdlt, MatrixBuildErrors) {
  SparseLdlt<double> s;
  // Row 3 is outside a matrix of order 3, whose last index is 2.
  const std::vector<std::size_t> r{0, 3}, c{0, 0};
  const std::vector<double> v{1.0, 2.0};
  const auto bad_row = s.factorize(3, r, c, v);
  ASSERT_FALSE(bad_row.ok());
  EXPECT_EQ(bad_row.error().rfind("kestrix matrix build: InvalidInput(", 0), 0u) << bad_row.error();
  const std::vector<double> short_values{1.0};
  const auto uneven = s.factorize(3, r, c, short_values);
  ASSERT_FALSE(uneven.ok());
  // Row 3 is still out of range here, but the uneven lengths are reported first: the entries
  // cannot be paired up before the counts agree.
  EXPECT_EQ(uneven.error(), "kestrix matrix build: 2 rows, 2 columns and 1 values given; one of each per triplet");
  // Neither failed build leaves a solver behind.
  EXPECT_EQ(s.solver(), nullptr);
}

}  // namespace
}  // namespace quellon
