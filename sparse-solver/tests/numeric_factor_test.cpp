#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "common/thread_pool.hpp"
#include "sparse-solver/numeric/ldlt/factor_run.hpp"
#include "sparse-solver/numeric/ldlt/input_program.hpp"
#include "sparse-solver/numeric/ldlt/traversal.hpp"
#include "sparse-solver/tests/support/hand_analysis.hpp"
#include "sparse-solver/tests/support/model_matrices.hpp"

namespace kestrix {
namespace {

using cd = std::complex<double>;
using testing::HandAnalysis;

template <class T>
quellon::Result<NumericFactor<T>, SolverError> factor(const CscMatrix<T>& a, const HandAnalysis& an, std::size_t threads,
                                                      LdltSettings s = {}, FactorReuse<T> reuse = {},
                                                      FactorPool<T>* pool = nullptr) {
  const InputProgram prog = InputProgram::build(a.n, a.col_ptr, a.row_idx, an.iperm);
  const std::vector<T> vals = permute_input<T>(prog, a.col_ptr, a.row_idx, a.values, std::nullopt);
  s.threads = ThreadCount::fixed(threads);
  FactorPool<T> own;
  return ldlt::factor_in_pool<T>(an.view(), prog, vals, s, 16 << 20, std::move(reuse), pool ? *pool : own);
}

template <class T>
HandAnalysis analyse_amd(const CscMatrix<T>& a, const SupernodeSettings& s = {}) {
  return testing::analyse(a.n, a.col_ptr, a.row_idx, testing::amd_order(a.n, a.col_ptr, a.row_idx), s);
}

TEST(InputProgram, EntriesLandInTheLowerTriangleOfTheElimination) {
  // 3x3 with entries (0,0) (2,0) (1,1) (2,2); q reverses the order: (2,0) -> column 0, row 2.
  const std::vector<std::size_t> cp{0, 2, 3, 4}, ri{0, 2, 1, 2};
  const InputProgram p = InputProgram::build(3, cp, ri, std::vector<Index>{2, 1, 0});
  EXPECT_EQ(p.col_ptr, (std::vector<std::uint64_t>{0, 2, 3, 4}));
  EXPECT_EQ(p.rows, (std::vector<std::uint32_t>{0, 2, 1, 2}));
  EXPECT_EQ(p.source, (std::vector<std::uint64_t>{3, 1, 2, 0}));
  const std::vector<double> v{1, 2, 3, 4};
  EXPECT_EQ(permute_input<double>(p, cp, ri, v, std::nullopt), (std::vector<double>{4, 2, 3, 1}));
  const std::vector<double> s{0.5, 1, 2};
  EXPECT_EQ(permute_input<double>(p, cp, ri, v, std::span<const double>(s)), (std::vector<double>{16, 2, 3, 0.25}));
  // A diagonal matrix under the identity: source is the identity.
  const std::vector<std::size_t> dc{0, 1, 2}, dr{0, 1};
  EXPECT_EQ(InputProgram::build(2, dc, dr, std::vector<Index>{0, 1}).source, (std::vector<std::uint64_t>{0, 1}));
}

TEST(NumericFactor, ShiftedTridiagonalInertia) {
  // tridiag(-1, 2, -1) - I of order 100: eigenvalues 1 - 2 cos(k pi / 101), 33 negative.
  // Grouped into one front (supernodes up to 128 columns), Bunch-Kaufman pivots it whole.
  const CscMatrix<double> a = testing::grid_laplacian<double>(100, 1, 1, 1.0);
  SupernodeSettings wide;
  wide.small_width = 128;
  const HandAnalysis one = testing::analyse(100, a.col_ptr, a.row_idx, testing::identity_perm(100), wide);
  ASSERT_EQ(one.supernodes.size(), 1u);
  for (std::size_t threads : {1, 4}) {
    auto f = factor(a, one, threads);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->negative, 33u);
    EXPECT_EQ(f->positive, 67u);
    EXPECT_EQ(f->zero, 0u);
    EXPECT_EQ(f->perturbed, 0u);
    EXPECT_LT(testing::factor_error(a, *f), 1e-12);
  }
  // The complex instance counts by real parts.
  const CscMatrix<cd> c = testing::grid_laplacian<cd>(100, 1, 1, cd(1.0, 1e-3));
  auto fc = factor(c, testing::analyse(100, c.col_ptr, c.row_idx, testing::identity_perm(100), wide), 2);
  ASSERT_TRUE(fc.ok());
  EXPECT_EQ(fc->negative, 33u);
  EXPECT_EQ(fc->positive, 67u);
  // Pivots never leave a supernode: in 16-column supernodes along the chain, the
  // leading minor of order 32 is singular and its zero pivot falls on the last column
  // of the second supernode, where no interchange can reach it.
  const HandAnalysis chain = testing::analyse(100, a.col_ptr, a.row_idx, testing::identity_perm(100));
  auto natural = factor(a, chain, 1);
  ASSERT_FALSE(natural.ok());
  EXPECT_EQ(natural.error(), SolverError::numerically_rank_deficient());
}

TEST(NumericFactor, LaplacianWithComplexShiftReconstructs) {
  const CscMatrix<cd> a = testing::grid_laplacian<cd>(30, 30, 1, cd(0.7, 0.05));
  for (const auto& an : {analyse_amd(a), testing::analyse(a.n, a.col_ptr, a.row_idx, testing::identity_perm(a.n))}) {
    for (std::size_t threads : {1, 8}) {
      auto f = factor(a, an, threads);
      ASSERT_TRUE(f.ok());
      EXPECT_LT(testing::factor_error(a, *f), 1e-12) << threads << " threads";
      EXPECT_EQ(f->positive + f->negative + f->zero, a.n);
    }
  }
}

// Indefinite matrices with tiny diagonals need 2x2 pivots and interchanges inside supernodes.
TEST(NumericFactor, IndefiniteRandomMatricesReconstruct) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 6; ++trial) {
    const CscMatrix<cd> a = testing::random_sparse<cd>(rng, 300, 4, trial % 2 ? 1e-3 : 1.0);
    SupernodeSettings relaxed;
    relaxed.relax_min_n = 0;
    relaxed.relaxed = RelaxedAmalgamation{32, 8};
    for (const auto& an : {analyse_amd(a), analyse_amd(a, relaxed)}) {
      LdltSettings s;
      s.numeric_tuning.pivot_block_cols = 8;  // several blocks per front
      auto f = factor(a, an, 4, s);
      ASSERT_TRUE(f.ok());
      EXPECT_LT(testing::factor_error(a, *f), 1e-11) << "trial " << trial;
      std::uint64_t two = 0;
      for (auto k : f->kind) two += k;
      if (trial % 2) {
        EXPECT_GT(two, 0u);
      }
    }
  }
}

// The solver reads the input in place, through the program's source map, and scales
// each value as it is added; a permuted, scaled copy of the values must give the same
// factor bit for bit (the Auto perturbation included), on any thread count.
TEST(NumericFactor, InPlaceScaledInputEqualsThePermutedCopy) {
  std::mt19937_64 rng(11);
  const auto check = [&](const auto& a) {
    using T = typename std::decay_t<decltype(a.values)>::value_type;
    const HandAnalysis an = analyse_amd(a);
    const InputProgram prog = InputProgram::build(a.n, a.col_ptr, a.row_idx, an.iperm);
    std::uniform_real_distribution<double> u(0.25, 4.0);
    std::vector<double> scale(a.n), by_elimination(a.n);
    for (double& x : scale) x = u(rng);
    for (Index e = 0; e < a.n; ++e) by_elimination[e] = scale[an.perm[e]];
    const std::vector<T> copy = permute_input<T>(prog, a.col_ptr, a.row_idx, a.values, std::span<const double>(scale));
    LdltSettings s;
    s.pivoting.perturbation = {PivotPerturbation::Kind::Auto, 0};
    for (const std::size_t threads : {1, 4}) {
      s.threads = ThreadCount::fixed(threads);
      FactorPool<T> p1, p2;
      auto want = ldlt::factor_in_pool<T>(an.view(), prog, copy, s, 16 << 20, {}, p1);
      const ProgramValues<T> in_place(std::span<const T>(a.values), prog.source, by_elimination);
      auto got = ldlt::factor_in_pool<T>(an.view(), prog, in_place, s, 16 << 20, {}, p2);
      ASSERT_TRUE(want.ok() && got.ok());
      EXPECT_EQ(want->values, got->values) << threads << " threads";
      EXPECT_EQ(want->d_diag, got->d_diag);
      EXPECT_EQ(want->d_sub, got->d_sub);
      EXPECT_EQ(want->pivot_perm, got->pivot_perm);
      EXPECT_EQ(want->perturbed, got->perturbed);
    }
  };
  check(testing::random_sparse<cd>(rng, 300, 4, 1e-3));
  check(testing::random_sparse<double>(rng, 250, 5, 1.0));
  check(testing::grid_laplacian<cd>(9, 8, 5, cd(1.5, 0.1)));
}

TEST(NumericFactor, SingularMatrixFailsWithoutAFactor) {
  // Rows 1 and 2 agree after the first elimination step: the third pivot is exactly 0.
  const std::vector<std::size_t> r{0, 1, 2, 1, 2, 2, 3}, c{0, 0, 0, 1, 1, 2, 3};
  const std::vector<double> v{4, 2, 2, 3, 3, 3, 5};
  const CscMatrix<double> a = testing::from_lower_triplets<double>(4, r, c, v);
  const HandAnalysis an = testing::analyse(4, a.col_ptr, a.row_idx, testing::identity_perm(4));
  for (std::size_t threads : {1, 4}) {
    auto f = factor(a, an, threads);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), SolverError::numerically_rank_deficient());
  }
  // With Auto perturbation the same matrix factors, reporting the perturbed pivot.
  LdltSettings s;
  s.pivoting.perturbation.kind = PivotPerturbation::Kind::Auto;
  auto p = factor(a, an, 1, s);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->perturbed, 1u);
  EXPECT_EQ(p->zero, 0u);
}

// An unknown whose row and column are stored but all zero stays zero through every
// update: its supernode, somewhere inside the tree, meets a zero column. On 8 threads
// the other subtrees are under way when it fails; the error still comes back alone.
TEST(NumericFactor, ZeroColumnInsideTheTreeFailsOnEightThreads) {
  CscMatrix<cd> a = testing::grid_laplacian<cd>(12, 12, 6, cd(0.4, 0.01));
  const std::size_t dead = 6 + 12 * (6 + 12 * 3);
  for (std::size_t c = 0; c < a.n; ++c)
    for (std::size_t k = a.col_ptr[c]; k < a.col_ptr[c + 1]; ++k)
      if (c == dead || a.row_idx[k] == dead) a.values[k] = cd(0);
  const HandAnalysis an = analyse_amd(a);
  for (int run = 0; run < 5; ++run) {
    auto f = factor(a, an, 8);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), SolverError::numerically_rank_deficient());
  }
}

TEST(NumericFactor, InterruptStopsBeforeAnyWork) {
  const CscMatrix<double> a = testing::grid_laplacian<double>(10, 10, 1, 0.0);
  LdltSettings s;
  std::stop_source stop;
  stop.request_stop();
  s.stop = stop.get_token();
  auto f = factor(a, analyse_amd(a), 2, s);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), SolverError::interrupted());
}

TEST(NumericFactor, PerturbationSizes) {
  const std::vector<double> zeros(5, 0.0), vals{1.0, -8.0, 3.0};
  auto p = ldlt::perturbation_for<double>({PivotPerturbation::Kind::Auto, 0}, zeros);
  EXPECT_TRUE(p.perturb);
  EXPECT_EQ(p.delta, 0x1p-52);
  EXPECT_EQ(ldlt::perturbation_for<double>({PivotPerturbation::Kind::Auto, 0}, vals).delta, 8 * 0x1p-52);
  p = ldlt::perturbation_for<double>({PivotPerturbation::Kind::Fixed, -3.0}, vals);
  EXPECT_TRUE(p.perturb);
  EXPECT_EQ(p.delta, 0.0);
  EXPECT_EQ(ldlt::perturbation_for<double>({PivotPerturbation::Kind::Fixed, std::nan("")}, vals).delta, 0.0);
  EXPECT_FALSE(ldlt::perturbation_for<double>({}, vals).perturb);
  const std::vector<cd> c{cd(3, 4)};
  EXPECT_EQ(ldlt::perturbation_for<cd>({PivotPerturbation::Kind::Auto, 0}, c).delta, 5 * 0x1p-52);
}

TEST(NumericFactor, RefactorWithLentStorageEqualsAFreshFactor) {
  const CscMatrix<cd> a = testing::grid_laplacian<cd>(12, 12, 3, cd(1.5, 0.1));
  const HandAnalysis an = analyse_amd(a);
  FactorPool<cd> pool;
  auto first = factor(a, an, 4, {}, {}, &pool);
  ASSERT_TRUE(first.ok());
  // Lend the first factor's arrays (full of old numbers) to a factorisation of other values.
  CscMatrix<cd> b = a;
  for (cd& v : b.values) v *= cd(0.5, 0.25);
  auto fresh = factor(b, an, 4);
  FactorReuse<cd> reuse = std::make_pair(std::move(first->values), std::move(first->off_rows));
  auto lent = factor(b, an, 4, {}, std::move(reuse), &pool);
  ASSERT_TRUE(fresh.ok() && lent.ok());
  EXPECT_EQ(fresh->values, lent->values);
  EXPECT_EQ(fresh->off_rows, lent->off_rows);
  EXPECT_EQ(fresh->pivot_perm, lent->pivot_perm);
}

// Panels start in untouched zero memory (or lent memory, cleared by their tasks) and
// only their lower parts are ever written; a drop tolerance that empties rows makes the
// finalisation compact panels and the packing move them. Fresh and lent storage must
// give the same factor, with the unused upper part of every diagonal block zero.
TEST(NumericFactor, CompactedAndMovedPanelsKeepZeroUpperBlocks) {
  const CscMatrix<cd> a = testing::grid_laplacian<cd>(10, 10, 4, cd(1.5, 0.1));
  const HandAnalysis an = analyse_amd(a);
  LdltSettings s;
  s.leading_option = 0.2;
  FactorPool<cd> pool;
  auto fresh = factor(a, an, 4, s, {}, &pool);
  ASSERT_TRUE(fresh.ok());
  auto plain = factor(a, an, 4, {}, {}, &pool);
  ASSERT_TRUE(plain.ok());
  ASSERT_LT(fresh->off_rows.size(), plain->off_rows.size()) << "no rows were removed";
  const auto garbage = [&] {
    return FactorReuse<cd>(std::in_place, PanelValues<cd>(2 * plain->values.size(), cd(7, -3)),
                           std::vector<std::uint32_t>(50, 9));
  };
  auto lent = factor(a, an, 4, s, garbage(), &pool);
  auto plain_lent = factor(a, an, 4, {}, garbage(), &pool);
  ASSERT_TRUE(lent.ok() && plain_lent.ok());
  EXPECT_TRUE(fresh->values == lent->values);
  EXPECT_TRUE(plain->values == plain_lent->values);
  for (const auto* f : {&*fresh, &*lent, &*plain, &*plain_lent})
    for (std::size_t k = 0; k < f->supernodes(); ++k) {
      const std::size_t w = f->col_ptr[k + 1] - f->col_ptr[k], ld = w + (f->row_offsets[k + 1] - f->row_offsets[k]);
      for (std::size_t j = 0; j < w; ++j)
        for (std::size_t i = 0; i < j; ++i) EXPECT_EQ(f->values[f->value_offsets[k] + i + j * ld], cd(0));
    }
}

TEST(NumericFactor, DropToleranceAndZeroRows) {
  // Column 0 couples to row 1 (1) and row 5 (1e-9); rows 1..5 form a chain. With single
  // columns kept apart, supernode 0 has off-diagonal rows {1, 5}; a drop tolerance of
  // 1e-6 zeroes the tiny entry, and the then empty row 5 is removed from the panel.
  const std::size_t n = 6;
  std::vector<std::size_t> r, c;
  std::vector<double> v;
  for (std::size_t j = 0; j < n; ++j) r.push_back(j), c.push_back(j), v.push_back(4.0);
  r.push_back(1), c.push_back(0), v.push_back(1.0);
  r.push_back(5), c.push_back(0), v.push_back(1e-9);
  for (std::size_t j = 1; j + 1 < n; ++j) r.push_back(j + 1), c.push_back(j), v.push_back(1.0);
  const CscMatrix<double> a = testing::from_lower_triplets(n, r, c, v);
  SupernodeSettings apart;
  apart.small_width = 1;
  const HandAnalysis an = testing::analyse(n, a.col_ptr, a.row_idx, testing::identity_perm(n), apart);
  ASSERT_EQ(an.supernodes[0].ncols, 1u);
  ASSERT_EQ(an.supernodes[0].nrows, 3u);
  auto plain = factor(a, an, 1);
  ASSERT_TRUE(plain.ok());
  EXPECT_LT(testing::factor_error(a, *plain), 1e-14);
  EXPECT_EQ(plain->row_offsets[1], 2u);
  LdltSettings s;
  s.leading_option = 1e-6;
  auto dropped = factor(a, an, 1, s);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped->row_offsets[1], 1u);  // supernode 0 keeps only row 1
  EXPECT_EQ(dropped->off_rows[0], 1u);
  EXPECT_LT(dropped->values.size(), plain->values.size());
  EXPECT_LT(dropped->off_rows.size(), plain->off_rows.size());
  EXPECT_LT(testing::factor_error(a, *dropped), 1e-8);
  // A tolerance equal to the ratio keeps the entry (only entries below tau * M drop).
  s.leading_option = 1e-9;
  auto kept = factor(a, an, 1, s);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->row_offsets[1], 2u);
}

// Many random matrices on 8 threads with every parallel path forced: each factor
// reconstructs like the one-thread factor. A data race shows as a wrong factor or a
// crash. (Pivot choices may differ between thread counts: parallel products round
// differently, and near ties of the pivot test can then go either way.)
TEST(NumericFactor, EightThreadStress) {
  std::mt19937_64 rng(99);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 20 + rng() % 200;
    const CscMatrix<cd> a = testing::random_sparse<cd>(rng, n, 1 + rng() % 5, trial % 3 ? 1.0 : 1e-2);
    const HandAnalysis an = analyse_amd(a);
    LdltSettings s;
    s.numeric_tuning.pivot_block_cols = 8;
    s.numeric_tuning.dense_parallel_work = 0;  // lookahead wherever there is a next block
    s.numeric_tuning.update_parallel_work = 0;
    s.numeric_tuning.product_parallel_work = 0;
    s.pivoting.perturbation.kind = PivotPerturbation::Kind::Auto;
    auto one = factor(a, an, 1, s);
    auto eight = factor(a, an, 8, s);
    ASSERT_TRUE(one.ok() && eight.ok());
    const double e1 = testing::factor_error(a, *one), e8 = testing::factor_error(a, *eight);
    ASSERT_LT(e8, std::max(1e-10, 100 * e1)) << "trial " << trial;
    ASSERT_EQ(one->positive + one->negative + one->zero, n);
    ASSERT_EQ(eight->positive + eight->negative + eight->zero, n);
  }
}

// Every parallel path forced on a grid whose tree has many supernodes with several
// children, whose updates then arrive child subtree by child subtree as the children
// finish, in an order that changes from run to run: the factor has the bits and the
// inertia of the one-thread factor on 2 and 8 threads, run after run.
TEST(NumericFactor, SiblingSubtreesGiveTheSameBitsOnAnyThreadCount) {
  const CscMatrix<cd> a = testing::grid_laplacian<cd>(13, 12, 11, cd(2.7, 0.01));
  const HandAnalysis an = analyse_amd(a);
  std::size_t multi_child = 0;
  for (const Supernode& sn : an.supernodes) multi_child += sn.children.size() >= 2;
  ASSERT_GE(multi_child, 20u);
  LdltSettings s;
  s.numeric_tuning.pivot_block_cols = 8;
  s.numeric_tuning.dense_parallel_work = 0;
  s.numeric_tuning.update_parallel_work = 0;
  s.numeric_tuning.product_parallel_work = 0;
  const auto one = factor(a, an, 1, s);
  ASSERT_TRUE(one.ok());
  EXPECT_LT(testing::factor_error(a, *one), 1e-12);
  EXPECT_GT(one->negative, 0u);
  for (const std::size_t threads : {2u, 8u, 8u, 8u}) {
    const auto other = factor(a, an, threads, s);
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other->values == one->values) << threads << " threads";
    EXPECT_TRUE(other->d_diag == one->d_diag && other->d_sub == one->d_sub && other->kind == one->kind &&
                other->pivot_perm == one->pivot_perm)
        << threads << " threads";
    EXPECT_EQ(other->positive, one->positive);
    EXPECT_EQ(other->negative, one->negative);
  }
}

// --- traversal --------------------------------------------------------------------

// A structure of `ns` one-column supernodes with the given children and source lists.
struct FakeForest {
  std::vector<Supernode> sn;
  LeftLookingSchedule sched;
  std::vector<Index> perm;
  FactorStructure view() const { return {sn.size(), perm, perm, sn, &sched}; }
};

FakeForest fake(const std::vector<std::vector<std::uint64_t>>& children, const std::vector<std::vector<std::uint32_t>>& src) {
  FakeForest f;
  const std::size_t ns = children.size();
  for (std::size_t s = 0; s < ns; ++s) f.sn.push_back({children[s], s, 1, 1});
  f.sched.row_ptr.assign(ns + 1, 0);
  f.sched.update_ptr.push_back(0);
  for (const auto& l : src) {
    f.sched.updates.insert(f.sched.updates.end(), l.begin(), l.end());
    f.sched.update_ptr.push_back(f.sched.updates.size());
  }
  f.sched.parent.assign(ns, NONE);
  for (std::size_t s = 0; s < ns; ++s)
    for (auto c : children[s]) f.sched.parent[c] = s;
  for (std::size_t s = 0; s < ns; ++s)
    if (children[s].empty()) f.sched.leaves.push_back(s);
  f.perm = testing::identity_perm(ns);
  return f;
}

TEST(Traversal, FinalisesOnceAfterTheLastReader) {
  // 0, 1, 2 are children of 3; 3 reads 0, 1, 2; 4 (root over 3) reads 0 and 3; 5 is a lone root.
  const FakeForest f = fake({{}, {}, {}, {0, 1, 2}, {3}, {}}, {{}, {}, {}, {0, 1, 2}, {0, 3}, {}});
  for (std::size_t threads : {1, 4}) {
    const NodeCounters nc = schedule::node_counters(f.view());
    EXPECT_EQ(nc.readers, (std::vector<std::uint64_t>{2, 1, 1, 1, 0, 0}));
    std::vector<std::atomic<std::uint64_t>> readers(6);
    for (int i = 0; i < 6; ++i) readers[i] = nc.readers[i];
    std::mutex mu;
    std::vector<Index> ran, finalised;
    std::vector<int> finalised_after(6, -1);
    const forest::NodeTaskFn task = [&](Index s) -> quellon::Result<void, SolverError> {
      std::lock_guard l(mu);
      ran.push_back(s);
      return {};
    };
    const forest::FinaliseFn fin = [&](Index s) {
      std::lock_guard l(mu);
      finalised.push_back(s);
      finalised_after[s] = static_cast<int>(ran.size());
    };
    quellon::pool::run_with_threads(threads, [&] { ASSERT_TRUE(forest::traverse(f.view(), readers, task, fin).ok()); });
    EXPECT_EQ(std::set<Index>(ran.begin(), ran.end()).size(), 6u);
    EXPECT_EQ(std::multiset<Index>(finalised.begin(), finalised.end()), (std::multiset<Index>{0, 1, 2, 3, 4, 5}));
    // Supernode 0 is finalised only after both its readers (3 and 4) ran.
    const auto pos = [&](Index s) { return std::find(ran.begin(), ran.end(), s) - ran.begin(); };
    EXPECT_GT(finalised_after[0], std::max(pos(3), pos(4)));
    if (threads == 1) {
      EXPECT_EQ(ran, (std::vector<Index>{0, 1, 2, 3, 4, 5}));
    }
  }
}

TEST(Traversal, FirstErrorStopsTheRun) {
  const FakeForest f = fake({{}, {}, {0, 1}, {}, {3}}, {{}, {}, {}, {}, {}});
  std::vector<std::atomic<std::uint64_t>> readers(5);
  std::vector<Index> ran;
  const forest::NodeTaskFn task = [&](Index s) -> quellon::Result<void, SolverError> {
    ran.push_back(s);
    if (s == 1) return quellon::fail(SolverError::numerically_rank_deficient());
    return {};
  };
  const forest::FinaliseFn fin = [](Index) {};
  quellon::pool::run_with_threads(1, [&] {
    auto r = forest::traverse(f.view(), readers, task, fin);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), SolverError::numerically_rank_deficient());
  });
  EXPECT_EQ(ran, (std::vector<Index>{0, 1}));  // nothing after the failure runs
  // An empty forest succeeds without running anything.
  const FakeForest empty = fake({}, {});
  EXPECT_TRUE(forest::traverse(empty.view(), {}, task, fin).ok());
}

// On several threads: 40 leaves under 8 inner nodes under one root; a leaf of inner node
// 40 fails. Its ancestors never run, whatever else was running, and the error comes back.
TEST(Traversal, FailureOnSeveralThreadsNeverRunsTheAncestors) {
  std::vector<std::vector<std::uint64_t>> children(49);
  for (std::uint64_t leaf = 0; leaf < 40; ++leaf) children[40 + leaf / 5].push_back(leaf);
  for (std::uint64_t inner = 40; inner < 48; ++inner) children[48].push_back(inner);
  const FakeForest f = fake(children, std::vector<std::vector<std::uint32_t>>(49));
  for (int run = 0; run < 20; ++run) {
    std::vector<std::atomic<std::uint64_t>> readers(49);
    std::vector<std::atomic<int>> ran(49);
    const forest::NodeTaskFn task = [&](Index s) -> quellon::Result<void, SolverError> {
      ran[s].fetch_add(1);
      if (s == 3) return quellon::fail(SolverError::numerically_rank_deficient());
      return {};
    };
    quellon::pool::run_with_threads(4, [&] {
      auto r = forest::traverse(f.view(), readers, task, [](Index) {});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), SolverError::numerically_rank_deficient());
    });
    EXPECT_EQ(ran[3].load(), 1);
    EXPECT_EQ(ran[40].load(), 0);
    EXPECT_EQ(ran[48].load(), 0);
    for (const auto& r : ran) EXPECT_LE(r.load(), 1);
  }
}

}  // namespace
}  // namespace kestrix
