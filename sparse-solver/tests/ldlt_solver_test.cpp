// The factorisation driver (LdltSolver), its statistics line and the storage plan.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <random>
#include <stop_token>
#include <vector>

#include "sparse-solver/memory.hpp"
#include "sparse-solver/numeric/ldlt/solver.hpp"
#include "sparse-solver/scaling/infnorm.hpp"
#include "sparse-solver/tests/support/backward_error.hpp"
#include "sparse-solver/tests/support/hand_analysis.hpp"
#include "sparse-solver/tests/support/model_matrices.hpp"
#include "sparse-solver/tests/support/ordering_patterns.hpp"

namespace kestrix {
namespace {

using cd = std::complex<double>;

template <class T>
SymbolicAnalysis analyse_csc(const CscMatrix<T>& a, const LdltSettings& s = {}) {
  auto r = analysis::analyze_in_pool(a.n, a.col_ptr, a.row_idx, s);
  if (!r.ok()) throw std::runtime_error(to_text(r.error()));
  return std::move(r).value();
}

template <class T>
std::unique_ptr<LdltSolver<T>> factored(SymbolicAnalysis& an, const CscMatrix<T>& a, const LdltSettings& s = {}) {
  auto r = LdltSolver<T>::factor_with_layout(an, a, s);
  if (!r.ok()) throw std::runtime_error(to_text(r.error()));
  return std::move(r).value();
}

using testing::backward_error;

template <class T>
std::vector<T> random_vector(std::mt19937_64& rng, std::size_t n) {
  std::vector<T> v(n);
  for (T& x : v) x = testing::random_scalar<T>(rng);
  return v;
}

// The matrix of a pattern with random complex symmetric values and a diagonal that
// makes it indefinite (a shifted operator crossing many resonances).
CscMatrix<cd> nedelec_like(int cells, std::mt19937_64& rng) {
  const testing::Pattern p = testing::nedelec_edges(cells, cells, cells);
  std::vector<std::size_t> r, c;
  std::vector<cd> v;
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t j = 0; j < p.n; ++j) {
    r.push_back(j), c.push_back(j), v.push_back(cd(4.0 * u(rng), 0.05 * u(rng)));
    for (auto k = p.xadj[j]; k < p.xadj[j + 1]; ++k) {
      const auto i = static_cast<std::size_t>(p.adjncy[static_cast<std::size_t>(k)]);
      if (i > j) r.push_back(i), c.push_back(j), v.push_back(cd(u(rng), 0.01 * u(rng)));
    }
  }
  return testing::from_lower_triplets(p.n, r, c, v);
}

// --- the driver -------------------------------------------------------------------------

TEST(LdltSolver, SolvesIndefiniteComplexSystemsToBackwardErrorBelow1e12At1And8Threads) {
  std::mt19937_64 rng(7);
  std::vector<std::pair<const char*, CscMatrix<cd>>> cases;
  // 3D Helmholtz, shifts below, across and far above the lowest resonances.
  for (const double shift : {0.3, 1.37, 4.9})
    cases.emplace_back("helmholtz", testing::grid_laplacian<cd>(14, 13, 12, cd(shift, 1e-3)));
  cases.emplace_back("nedelec", nedelec_like(6, rng));
  for (auto& [name, a] : cases) {
    for (const std::size_t threads : {1u, 8u}) {
      LdltSettings s;
      s.threads = ThreadCount::fixed(threads);
      SymbolicAnalysis an = analyse_csc(a, s);
      auto solver = factored(an, a, s);
      EXPECT_EQ(solver->stats().threads, threads);
      for (const std::size_t nrhs : {1u, 3u}) {
        const std::vector<cd> b = random_vector<cd>(rng, a.n * nrhs);
        auto x = solver->solve(b, nrhs);
        ASSERT_TRUE(x.ok()) << to_text(x.error());
        for (std::size_t k = 0; k < nrhs; ++k) {
          const std::vector<cd> xk(x.value().begin() + k * a.n, x.value().begin() + (k + 1) * a.n);
          const std::vector<cd> bk(b.begin() + k * a.n, b.begin() + (k + 1) * a.n);
          EXPECT_LT(backward_error(a, xk, bk), 1e-12) << name << " threads " << threads << " rhs " << k;
        }
      }
    }
  }
}

// A complex symmetric system of 50k+ unknowns whose large supernodes take every parallel
// path (tiled descendant updates, parallel product blocks, row chunks of the rows below):
// the factor and the solution have the same bits, and the inertia the same counts, on 1,
// 2 and 8 threads, whatever kernels the library picks (CI runs this again under two of
// them).
TEST(LdltSolver, HeavyThreadCountsGiveTheSameBits) {
  std::mt19937_64 rng(5);
  const CscMatrix<cd> a = nedelec_like(20, rng);
  ASSERT_GE(a.n, 50000u);
  const std::vector<cd> b = random_vector<cd>(rng, a.n);
  std::unique_ptr<LdltSolver<cd>> first;
  std::vector<cd> first_x;
  for (const std::size_t threads : {1u, 2u, 8u}) {
    LdltSettings s;
    s.threads = ThreadCount::fixed(threads);
    SymbolicAnalysis an = analyse_csc(a, s);
    auto solver = factored(an, a, s);
    auto x = solver->solve(b, 1);
    ASSERT_TRUE(x.ok()) << to_text(x.error());
    if (!first) {
      EXPECT_LT(backward_error(a, x.value(), b), 1e-12);
      first = std::move(solver);
      first_x = std::move(x).value();
      continue;
    }
    EXPECT_EQ(solver->stats().nnz_l, first->stats().nnz_l) << threads << " threads";
    EXPECT_EQ(solver->positive(), first->positive()) << threads << " threads";
    EXPECT_EQ(solver->negative(), first->negative()) << threads << " threads";
    EXPECT_TRUE(solver->layout().values == first->layout().values) << threads << " threads: factor values";
    EXPECT_TRUE(x.value() == first_x) << threads << " threads: solution";
  }
}

// The driver's factor of its own analysis and scaling: P S A S P^T = L D L^T. The
// second matrix is the first with rows and columns rescaled by factors from 0.1 to 10,
// so S differs from row to row.
TEST(LdltSolver, ScaledFactorReconstructsOnOneAndEightThreads) {
  std::mt19937_64 rng(13);
  const CscMatrix<cd> plain = testing::grid_laplacian<cd>(30, 30, 1, cd(0.7, 0.05));
  CscMatrix<cd> rescaled = plain;
  std::vector<double> w(plain.n);
  for (double& x : w) x = std::pow(10.0, testing::random_scalar<double>(rng));
  for (std::size_t c = 0; c < plain.n; ++c)
    for (std::size_t k = plain.col_ptr[c]; k < plain.col_ptr[c + 1]; ++k) rescaled.values[k] *= w[c] * w[plain.row_idx[k]];
  for (const CscMatrix<cd>* a : {&plain, static_cast<const CscMatrix<cd>*>(&rescaled)}) {
    for (const std::size_t threads : {1u, 8u}) {
      LdltSettings s;
      s.threads = ThreadCount::fixed(threads);
      SymbolicAnalysis an = analyse_csc(*a, s);
      FactorPool<cd> pool;
      auto out = LdltSolver<cd>::factor(an, *a, s, std::nullopt, pool);
      ASSERT_TRUE(out.ok()) << to_text(out.error());
      EXPECT_EQ(out->stats.threads, threads);
      EXPECT_LT(testing::factor_error(*a, out->factor, &out->scaling), 1e-12)
          << (a == &plain ? "plain" : "rescaled") << ", " << threads << " threads";
    }
  }
}

TEST(LdltSolver, RealSystemAndRefactorEqualAFreshFactor) {
  std::mt19937_64 rng(3);
  CscMatrix<double> a = testing::grid_laplacian<double>(12, 11, 10, 2.21);
  SymbolicAnalysis an = analyse_csc(a);
  auto solver = factored(an, a);
  const std::vector<double> b = random_vector<double>(rng, a.n);
  EXPECT_LT(backward_error(a, solver->solve(b, 1).value(), b), 1e-12);

  // New values of the same pattern.
  CscMatrix<double> a2 = a;
  for (double& v : a2.values) v *= 1.0 + 0.3 * testing::random_scalar<double>(rng);
  ASSERT_TRUE(solver->refactor(an, a2, LdltSettings{}).ok());
  SymbolicAnalysis an2 = analyse_csc(a2);
  auto fresh = factored(an2, a2);
  const std::vector<double> x1 = solver->solve(b, 1).value(), x2 = fresh->solve(b, 1).value();
  EXPECT_LT(backward_error(a2, x1, b), 1e-12);
  for (std::size_t i = 0; i < a.n; ++i) EXPECT_NEAR(x1[i], x2[i], 1e-10 * (1 + std::abs(x2[i])));
}

TEST(LdltSolver, RefusesAMatrixOfAnotherOrderOrEntryCount) {
  const CscMatrix<double> a = testing::grid_laplacian<double>(5, 4, 1, 0.5);
  SymbolicAnalysis an = analyse_csc(a);
  const CscMatrix<double> other_n = testing::grid_laplacian<double>(5, 5, 1, 0.5);
  const CscMatrix<double> other_nnz = testing::grid_laplacian<double>(20, 1, 1, 0.5);  // n = 20, fewer entries
  for (const CscMatrix<double>* m : std::initializer_list<const CscMatrix<double>*>{&other_n, &other_nnz}) {
    FactorPool<double> pool;
    auto r = LdltSolver<double>::factor(an, *m, LdltSettings{}, std::nullopt, pool);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(to_text(r.error()), "InvalidInput(\"factor_numeric: matrix does not match the analyzed pattern\")");
  }
}

TEST(LdltSolver, EmptyAnalysisGivesAnEmptyFactorAndZeroCounts) {
  CscMatrix<cd> a;
  a.col_ptr = {0};
  SymbolicAnalysis an = analyse_csc(a);
  auto s = factored(an, a);
  EXPECT_TRUE(s->solve({}, 1).ok());
  const std::string line = s->stats().line();
  EXPECT_EQ(line.rfind("LeftLooking n=0 nnz(A)=0 nnz(L)=0 fill=0.00 threads=", 0), 0u) << line;
  EXPECT_NE(line.find("ordering=Auto pivots2x2=0 analyze="), std::string::npos) << line;
  EXPECT_EQ(line.find("supernodes="), std::string::npos);
  EXPECT_NE(line.find(" est_peak=0MB"), std::string::npos);
}

TEST(LdltSolver, ScalingVariantsAndTheirStoredFactors) {
  // diag(4, 9) with one coupling of 0: one pass gives 1/2 and 1/3.
  const CscMatrix<double> d = testing::from_lower_triplets<double>(2, {0, 1}, {0, 1}, {4.0, 9.0});
  SymbolicAnalysis an = analyse_csc(d);
  auto s = factored(an, d);
  ASSERT_EQ(s->scaling().size(), 2u);
  EXPECT_DOUBLE_EQ(s->scaling()[0], 0.5);
  EXPECT_DOUBLE_EQ(s->scaling()[1], 1.0 / 3.0);
  EXPECT_EQ(s->stats().scaling, "OnePassInfNorm");
  EXPECT_NEAR(s->solve(std::vector<double>{8.0, 27.0}, 1).value()[1], 3.0, 1e-15);

  // A zero row keeps factor 1 (it fails as singular, but the scaling itself is sound).
  const CscMatrix<cd> z = testing::from_lower_triplets<cd>(2, {0, 1}, {0, 1}, {cd(0, 2), cd(0)});
  EXPECT_EQ(infnorm::one_pass(z), (std::vector<double>{1.0 / std::sqrt(2.0), 1.0}));

  LdltSettings id;
  id.scaling = Scaling::of(Scaling::Kind::Identity);
  SymbolicAnalysis an2 = analyse_csc(d, id);
  auto s2 = factored(an2, d, id);
  EXPECT_EQ(std::vector<double>(s2->scaling().begin(), s2->scaling().end()), (std::vector<double>{1.0, 1.0}));
  EXPECT_NEAR(s2->solve(std::vector<double>{8.0, 27.0}, 1).value()[0], 2.0, 1e-15);

  // MC64 on a complex matrix goes through the magnitude copy.
  LdltSettings mc;
  mc.scaling = Scaling::of(Scaling::Kind::Mc64Symmetric);
  const CscMatrix<cd> h = testing::grid_laplacian<cd>(6, 5, 4, cd(1.1, 0.2));
  SymbolicAnalysis an3 = analyse_csc(h, mc);
  auto s3 = factored(an3, h, mc);
  std::mt19937_64 rng(5);
  const std::vector<cd> b = random_vector<cd>(rng, h.n);
  EXPECT_LT(backward_error(h, s3->solve(b, 1).value(), b), 1e-13);
}

TEST(LdltSolver, FailedRefactorRefusesSolvesUntilTheNextSuccess) {
  const CscMatrix<double> a = testing::grid_laplacian<double>(6, 6, 1, 0.7);
  SymbolicAnalysis an = analyse_csc(a);
  auto s = factored(an, a);
  CscMatrix<double> zero = a;
  std::fill(zero.values.begin(), zero.values.end(), 0.0);
  auto bad = s->refactor(an, zero, LdltSettings{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, SolverError::Kind::NumericallyRankDeficient);
  EXPECT_FALSE(s->valid());
  const std::vector<double> b(a.n, 1.0);
  auto refused = s->solve(b, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(to_text(refused.error()), "InvalidInput(\"the last refactorization failed; refactor before solving\")");
  ASSERT_TRUE(s->refactor(an, a, LdltSettings{}).ok());
  EXPECT_LT(backward_error(a, s->solve(b, 1).value(), b), 1e-13);
}

// A stop request: the analysis, a solve and a refactorisation asked to stop fail with
// Interrupted, whether the request comes before the work or part-way through it (from
// the progress hook after k supernodes: no supernode starts after it, so only those
// already under way on the other threads finish). A stopped solve leaves the factor
// usable; a stopped refactorisation leaves none, and the next one without the request
// gives the answer of a fresh factor.
TEST(LdltSolver, AStopRequestInterruptsAndTheSolverRecovers) {
  std::mt19937_64 rng(9);
  const CscMatrix<cd> a = testing::grid_laplacian<cd>(26, 25, 24, cd(2.3, 0.01));
  SymbolicAnalysis an = analyse_csc(a);
  auto solver = factored(an, a);
  const std::vector<cd> b = random_vector<cd>(rng, a.n);
  std::stop_source asked;
  asked.request_stop();
  LdltSettings stopped;
  stopped.stop = asked.get_token();

  auto analysed = analysis::analyze_in_pool(a.n, a.col_ptr, a.row_idx, stopped);
  ASSERT_FALSE(analysed.ok());
  EXPECT_EQ(analysed.error(), SolverError::interrupted());
  for (const std::size_t nrhs : {1u, 2u}) {
    auto cut = solver->solve(random_vector<cd>(rng, a.n * nrhs), nrhs, asked.get_token());
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), SolverError::interrupted());
  }
  EXPECT_TRUE(solver->valid());
  EXPECT_LT(backward_error(a, solver->solve(b, 1).value(), b), 1e-12);

  CscMatrix<cd> a2 = a;
  for (cd& v : a2.values) v *= cd(1.0 + 0.3 * testing::random_scalar<double>(rng), 0.02);
  auto before = solver->refactor(an, a2, stopped);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), SolverError::interrupted());
  EXPECT_FALSE(solver->valid());
  EXPECT_FALSE(solver->solve(b, 1).ok());
  const std::uint64_t count = an.supernodes.size();
  ASSERT_GT(count, 100u);
  // The last k leaves as many supernodes as there are threads: one that no thread has
  // started yet, which a factorisation deaf to the stop would factor.
  for (const std::uint64_t threads : {1u, 2u})
    for (const std::uint64_t k : {std::uint64_t{1}, count / 2, count - threads}) {
      SCOPED_TRACE(fmt::format("{} threads, k = {}", threads, k));
      std::stop_source later;
      std::atomic<std::uint64_t> finished{0};
      LdltSettings s;
      s.threads = ThreadCount::fixed(threads);
      s.stop = later.get_token();
      s.progress = [&](std::uint64_t done) {
        finished.fetch_add(1);
        if (done == k) later.request_stop();
      };
      auto part = solver->refactor(an, a2, s);
      ASSERT_FALSE(part.ok());
      EXPECT_EQ(part.error(), SolverError::interrupted());
      EXPECT_LE(finished.load(), k + threads - 1);
      EXPECT_FALSE(solver->valid());
      EXPECT_FALSE(solver->solve(b, 1).ok());
    }
  ASSERT_TRUE(solver->refactor(an, a2, LdltSettings{}).ok());
  SymbolicAnalysis an2 = analyse_csc(a2);
  auto fresh = factored(an2, a2);
  const std::vector<cd> x1 = solver->solve(b, 1).value(), x2 = fresh->solve(b, 1).value();
  EXPECT_LT(backward_error(a2, x1, b), 1e-12);
  for (std::size_t i = 0; i < a.n; ++i) EXPECT_LT(std::abs(x1[i] - x2[i]), 1e-9 * (1 + std::abs(x2[i])));
}

TEST(LdltSolver, SolveChecksTheLengthAndCountsItsCalls) {
  const CscMatrix<cd> a = testing::grid_laplacian<cd>(5, 5, 1, cd(0.5, 0.1));
  SymbolicAnalysis an = analyse_csc(a);
  auto s = factored(an, a);
  auto r = s->solve(std::vector<cd>(3 * a.n - 1), 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SolverError::dimension_mismatch(3 * a.n, 3 * a.n - 1));
  EXPECT_TRUE(s->solve(std::vector<cd>(a.n, 1.0), 1).ok());
  EXPECT_TRUE(s->solve(std::vector<cd>(a.n, 2.0), 1).ok());
  EXPECT_EQ(s->solve_stats().rhs_solved, 2u);
  EXPECT_EQ(s->solve_stats().solve_calls, 2u);
}

TEST(LdltSolver, StatisticsOfAFactorisation) {
  const CscMatrix<cd> a = testing::grid_laplacian<cd>(10, 9, 8, cd(2.0, 0.0));
  LdltSettings s;
  s.ordering_settings.choice = OrderingChoice::Amd;
  s.threads = ThreadCount::fixed(2);
  SymbolicAnalysis an = analyse_csc(a, s);
  auto solver = factored(an, a, s);
  const FactorStats& st = solver->stats();
  EXPECT_EQ(st.n, a.n);
  EXPECT_EQ(st.nnz_a, a.nnz());
  EXPECT_EQ(st.ordering, "Amd");
  EXPECT_EQ(st.requested, "Amd");
  EXPECT_EQ(st.threads, 2u);
  EXPECT_EQ(st.schedule, "LeftLooking");
  ASSERT_EQ(st.phases.size(), 4u);
  EXPECT_STREQ(st.phases[3].name, "solve-layout");
  EXPECT_EQ(st.phases[2].work, st.plan.total_work);
  // nnz(L) lies between that of the ordering's own columns and the stored panels.
  EXPECT_GE(st.nnz_l, an.nnz_l - std::min(an.nnz_l, a.n));
  EXPECT_LE(st.nnz_l, st.plan.factor_entries);
  EXPECT_EQ(st.est_peak, st.plan.peak_bytes);
  // The shift makes the matrix indefinite: the inertia adds up.
  EXPECT_EQ(solver->positive() + solver->negative(), a.n);
  EXPECT_GT(solver->negative(), 0u);
}

// --- the statistics line ---------------------------------------------------------------

TEST(FactorStatsLine, PiecesAndFormats) {
  FactorStats st;
  st.schedule = "LeftLooking";
  st.n = 1000;
  st.nnz_a = 3000;
  st.nnz_l = 10000;
  st.threads = 4;
  st.ordering = "Amd";
  st.requested = "Auto";
  st.supernodes = 12;
  st.max_front = 40;
  st.levels = 5;
  st.pivots2x2 = 3;
  st.perturbed = 2;
  st.est_peak = 2'600'000;
  st.phases = {{"analyze", 1.5, 0, 0}, {"scale", 0.04, 0, 0}, {"factor", 10.0, 50'000'000, 0}};
  EXPECT_EQ(st.line(),
            "LeftLooking n=1000 nnz(A)=3000 nnz(L)=10000 fill=3.33 threads=4 ordering=Amd (requested Auto) "
            "supernodes=12 max_front=40 levels=5 perturbed=2 pivots2x2=3 analyze=1.5ms scale=0.0ms factor=10.0ms "
            "factor=0.10MDOF/s 5.0GF/s est_peak=3MB");
  st.requested = "Amd";
  st.phases = {{"factor", 0.0, 10, 0}};
  st.pivots2x2.reset();
  st.est_peak.reset();
  EXPECT_EQ(st.line(),
            "LeftLooking n=1000 nnz(A)=3000 nnz(L)=10000 fill=3.33 threads=4 ordering=Amd supernodes=12 max_front=40 "
            "levels=5 perturbed=2 factor=0.0ms");
}

// --- the storage plan -----------------------------------------------------------------------

TEST(StoragePlan, WithoutStructureOnlyTheScalarSize) {
  CscMatrix<double> a;
  a.col_ptr = {0};
  SymbolicAnalysis an = analyse_csc(a);
  const StoragePlan p = schedule::storage_plan<cd>(an);
  EXPECT_EQ(p, StoragePlan{.scalar_bytes = 16});
  const MemoryEstimate e = memory::estimate_peak<cd>(an, LdltSettings{}.with_threads(3), 5);
  EXPECT_EQ(e.threads, 3u);
  EXPECT_EQ(e.nrhs, 5u);
  EXPECT_EQ(e.predicted_peak(), 0u);
}

TEST(StoragePlan, OnePlanPerScalarTypeCachedInTheAnalysis) {
  const CscMatrix<double> a = testing::grid_laplacian<double>(8, 8, 8, 0.0);
  SymbolicAnalysis an = analyse_csc(a);
  const StoragePlan real = schedule::storage_plan<double>(an);
  const StoragePlan cplx = schedule::storage_plan<cd>(an);
  EXPECT_EQ(schedule::storage_plan<double>(an), real);
  EXPECT_EQ(an.storage_plans.entries.size(), 2u);
  EXPECT_EQ(real.scalar_bytes, 8u);
  EXPECT_EQ(cplx.scalar_bytes, 16u);
  EXPECT_EQ(real.factor_entries, cplx.factor_entries);
  EXPECT_EQ(cplx.value_bytes, 16 * cplx.factor_entries);
  EXPECT_GT(cplx.peak_bytes, real.peak_bytes);
  // Work and entries from the supernodes' own front sizes.
  std::uint64_t e = 0, w = 0;
  for (const Supernode& s : an.supernodes) e += s.ncols * s.nrows, w += s.ncols * s.nrows * s.nrows;
  EXPECT_EQ(real.factor_entries, e);
  EXPECT_EQ(real.total_work, w);
  EXPECT_LE(real.critical_path, real.total_work);
  EXPECT_GE(real.max_level_width, 1u);
}

TEST(StoragePlan, ProfileMergeOfConcurrentTasks) {
  // Two leaves (10, 20) under a root (5), one thread: the root profile is [0, 20, 30].
  std::vector<Supernode> three(3);
  three[2].children = {0, 1};
  EXPECT_EQ(memory::detail::concurrent_workspace(three, {10, 20, 5}, 1), 30u);
  // One supernode: its own workspace at any thread count.
  EXPECT_EQ(memory::detail::concurrent_workspace(std::vector<Supernode>(1), {77}, 4), 77u);
  // A chain never runs two tasks at once.
  std::vector<Supernode> chain(3);
  chain[1].children = {0};
  chain[2].children = {1};
  EXPECT_EQ(memory::detail::concurrent_workspace(chain, {5, 9, 7}, 8), 9u);
  // Four leaves of 10 under a root, two threads: at most 2T + 1 = 5 entries, all four leaves.
  std::vector<Supernode> star(5);
  star[4].children = {0, 1, 2, 3};
  EXPECT_EQ(memory::detail::concurrent_workspace(star, {10, 10, 10, 10, 1}, 2), 40u);
}

TEST(StoragePlan, EstimateTermsFollowTheirInputs) {
  const CscMatrix<cd> a = testing::grid_laplacian<cd>(9, 8, 7, cd(1.0, 0.1));
  SymbolicAnalysis an = analyse_csc(a);
  const LdltSettings one = LdltSettings{}.with_threads(1), eight = LdltSettings{}.with_threads(8);
  const MemoryEstimate e1 = memory::estimate_peak<cd>(an, one, 1);
  const MemoryEstimate e3 = memory::estimate_peak<cd>(an, one, 3);
  const MemoryEstimate e8 = memory::estimate_peak<cd>(an, eight, 1);
  EXPECT_EQ(e1.input_program_bytes, 12 * a.nnz() + 16 * a.n + 16);
  EXPECT_EQ(e3.rhs_bytes, 3 * e1.rhs_bytes);
  EXPECT_GT(e8.workspace_bytes, e1.workspace_bytes);
  EXPECT_EQ(e1.factor_bytes, e8.factor_bytes);
  // After a factorisation the analysis holds the input program: no longer predicted.
  auto s = factored(an, a);
  const MemoryEstimate after = memory::estimate_peak<cd>(an, one, 1);
  EXPECT_EQ(after.input_program_bytes, 0u);
  EXPECT_GT(after.analysis_bytes, e1.analysis_bytes);
}

}  // namespace
}  // namespace kestrix
