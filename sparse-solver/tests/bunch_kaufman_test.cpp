#include <gtest/gtest.h>

#include <complex>
#include <numeric>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"
#include "sparse-solver/numeric/ldlt/bunch_kaufman.hpp"
#include "sparse-solver/numeric/ldlt/front_factor.hpp"
#include "sparse-solver/tests/support/dense_reference.hpp"

namespace kestrix {
namespace {

using bunch_kaufman::PanelView;
using bunch_kaufman::Perturbation;
using testing::FactoredPanel;
using cd = std::complex<double>;
constexpr std::uint64_t kNever = ~std::uint64_t{0};

// One panel with its pivot record and block scratch, ready for factor_block.
template <class T>
struct KernelRun {
  std::size_t nrows, ncols, nb;
  std::vector<T> panel, d_diag, d_sub, w1, w2, l_block;
  std::vector<std::uint8_t> kind;
  std::vector<std::uint64_t> perm;
  std::vector<std::int64_t> swaps;
  bunch_kaufman::VectorPool<T> vectors;

  KernelRun(std::vector<T> a, std::size_t nr, std::size_t nc, std::size_t block)
      : nrows(nr), ncols(nc), nb(block), panel(std::move(a)), d_diag(nc), d_sub(nc), w1(nr), w2(nr),
        l_block(block * block), kind(nc, 0), perm(nr), swaps(block) {
    std::iota(perm.begin(), perm.end(), std::uint64_t{0});
  }

  // Factors the blocks [k, min(k + nb, ncols)) left to right with a plain trailing update.
  Result<std::uint64_t, SolverError> run(Perturbation p, bunch_kaufman::RowsBelow below = {kNever, 16}) {
    const PanelView<T> v{panel.data(), nrows, ncols};
    std::uint64_t total = 0;
    for (std::size_t k0 = 0; k0 < ncols; k0 += nb) {
      const std::size_t kend = std::min(ncols, k0 + nb);
      auto r = bunch_kaufman::factor_block<T>(v, k0, kend, p, {d_diag, d_sub, kind, perm}, {swaps, l_block, nb, w1, w2},
                                              below, vectors);
      if (!r.ok()) return r;
      total += r.value();
      // Trailing update of the later fully-summed columns: A -= L D L^T over the block.
      for (std::size_t c = kend; c < ncols; ++c)
        for (std::size_t i = c; i < nrows; ++i) {
          T s(0);
          for (std::size_t j = k0; j < kend; ++j) {
            T ld = d_diag[j] * v(i, j);
            if (kind[j] == 1) ld += d_sub[j] * v(i, j + 1);
            else if (j > k0 && kind[j - 1] == 1) ld += d_sub[j - 1] * v(i, j - 1);
            s += ld * v(c, j);
          }
          v(i, c) -= s;
        }
    }
    return total;
  }

  FactoredPanel<T> result() const { return {nrows, ncols, panel, d_diag, d_sub, kind, perm}; }
};

TEST(BunchKaufman, ZeroDiagonalPairIsOneTwoByTwoPivot) {
  KernelRun<double> k({0.0, 1.0, 0.0, 0.0}, 2, 2, 2);
  auto r = k.run({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0u);
  EXPECT_EQ(k.kind[0], 1);
  EXPECT_EQ(k.kind[1], 0);
  EXPECT_EQ(k.d_diag[0] * k.d_diag[1] - k.d_sub[0] * k.d_sub[0], -1.0);
  EXPECT_EQ(k.perm, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(k.swaps[0], -1);
}

TEST(BunchKaufman, ComplexSymmetricIsNotConjugated) {
  const cd i(0, 1);
  KernelRun<cd> k({2.0, i, 0.0, 2.0}, 2, 2, 2);
  ASSERT_TRUE(k.run({}).ok());
  EXPECT_EQ(k.kind[0], 0);
  EXPECT_EQ(k.d_diag[0], cd(2.0));
  EXPECT_NEAR(std::abs(k.d_diag[1] - cd(2.5)), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(k.panel[1] - i / 2.0), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(k.l_block[1] - i / 2.0), 0.0, 1e-15);
}

TEST(BunchKaufman, TiedCandidatesKeepTheLowerRow) {
  // lambda = 1 in rows 1 and 2; row 1 wins and, with a large diagonal, moves to 0.
  KernelRun<double> k({0.1, 1.0, 1.0, 0.0, 5.0, 0.0, 0.0, 0.0, 5.0}, 3, 3, 3);
  ASSERT_TRUE(k.run({}).ok());
  EXPECT_EQ(k.perm[0], 1u);
  EXPECT_EQ(k.swaps[0], 1);
  EXPECT_EQ(k.d_diag[0], 5.0);
}

TEST(BunchKaufman, SingleColumnPivotsAndPerturbation) {
  struct Case {
    double a;
    Perturbation p;
    bool ok;
    double d;
    std::uint64_t count;
  };
  const Case cases[] = {
      {3.0, {}, true, 3.0, 0},
      {0.0, {}, false, 0, 0},
      {0.0, {true, 0.5}, true, 0.5, 1},
      {-1e-300, {true, 1e-16}, true, -1e-16, 1},
      {-1e-300, {}, true, -1e-300, 0},   // tiny but nonzero is accepted without perturbation
      {0.0, {true, 0.0}, false, 0, 0},   // a fixed perturbation of 0 does not let a zero pivot through
      {1e-300, {true, 0.0}, true, 1e-300, 0},
  };
  for (const Case& c : cases) {
    KernelRun<double> k({c.a, 2.0}, 2, 1, 1);
    auto r = k.run(c.p);
    ASSERT_EQ(r.ok(), c.ok) << c.a;
    if (!c.ok) {
      EXPECT_EQ(r.error(), SolverError::numerically_rank_deficient());
      continue;
    }
    EXPECT_EQ(r.value(), c.count);
    EXPECT_NEAR(k.d_diag[0], c.d, std::abs(c.d) * 1e-15);
    EXPECT_NEAR(k.panel[1], 2.0 / c.d, std::abs(2.0 / c.d) * 1e-15);  // the row below is L = 2 / d
  }
  // A complex pivot keeps its phase.
  KernelRun<cd> k({cd(3e-300, -4e-300)}, 1, 1, 1);
  ASSERT_EQ(k.run({true, 1e-10}).value(), 1u);
  EXPECT_NEAR(std::abs(k.d_diag[0] - cd(0.6e-10, -0.8e-10)), 0.0, 1e-25);
}

TEST(BunchKaufman, TwoByTwoPerturbationAndRankDeficiency) {
  // [[1e-40, 1e-20], [1e-20, 1e-40]]: a 2x2 pivot whose det ~ -1e-40 is below delta^2.
  KernelRun<double> k({1e-40, 1e-20, 0.0, 1e-40}, 2, 2, 2);
  auto r = k.run({true, 1e-15});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 1u);  // both diagonal shifts count as one perturbed pivot
  EXPECT_EQ(k.kind[0], 1);
  EXPECT_NEAR(k.d_diag[0], 1e-15, 1e-30);
  EXPECT_NEAR(k.d_diag[1], 1e-15, 1e-30);
  EXPECT_EQ(k.d_sub[0], 1e-20);
  // Without perturbation the block is accepted: |det| = 1e-40 > 1e-14 m^2 = 1e-54.
  KernelRun<double> plain({1e-40, 1e-20, 0.0, 1e-40}, 2, 2, 2);
  EXPECT_EQ(plain.run({}).value(), 0u);

  // Columns 0 and 2 pair up (row 2 moves to 1): d11 = 0, d21 = 1e-8, d22 = 0.5, so
  // |det| = 1e-16 <= 1e-14 * 0.25.
  const std::vector<double> a = {0.0, 0.0, 1e-8, 0.0, 1.0, 1.0, 0.0, 0.0, 0.5};
  KernelRun<double> sing(a, 3, 3, 3);
  auto e = sing.run({});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), SolverError::numerically_rank_deficient());
  KernelRun<double> shifted(a, 3, 3, 3);
  auto ok = shifted.run({true, 1e-10});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 1u);
  EXPECT_EQ(shifted.kind[0], 1);
  EXPECT_EQ(shifted.perm, (std::vector<std::uint64_t>{0, 2, 1}));
  EXPECT_EQ(shifted.swaps[0], 2);
  EXPECT_NEAR(shifted.d_diag[0], 5e-8, 1e-22);
  EXPECT_LT(testing::reconstruction_error(a, shifted.result()), 1e-6);  // up to the shift
}

// Random panels, factored by the kernel block by block and by the front loop, must
// reconstruct P M P^T = L D L^T.
template <class T>
void random_reconstruction() {
  std::mt19937_64 rng(7);
  struct Case {
    std::size_t nrows, ncols, nb, sub;
    double diag;
    std::uint64_t parallel_work;
  };
  const Case cases[] = {
      {100, 60, 60, 16, 1.0, kNever}, {100, 60, 60, 16, 0.01, kNever}, {100, 60, 16, 3, 0.01, kNever},
      {100, 60, 8, 16, 0.0, kNever},  {100, 60, 60, 4, 0.01, 0},      {60, 60, 17, 5, 0.05, 0},
      {7, 1, 1, 16, 1.0, kNever},     {33, 33, 33, 1, 0.02, kNever},
  };
  quellon::pool::run_with_threads(4, [&] {
    for (const Case& c : cases) {
      const std::vector<T> a = testing::random_panel<T>(rng, c.nrows, c.ncols, c.diag);
      KernelRun<T> k(a, c.nrows, c.ncols, c.nb);
      ASSERT_TRUE(k.run({}, {c.parallel_work, c.sub}).ok());
      std::size_t pivots2 = 0;
      for (auto b : k.kind) pivots2 += b;
      if (c.diag < 0.1 && c.ncols > 8) {
        EXPECT_GT(pivots2, 0u);
      }
      EXPECT_LT(testing::reconstruction_error(a, k.result()), 1e-12)
          << c.nrows << "x" << c.ncols << " nb " << c.nb << " sub " << c.sub;
    }
  });
}

TEST(BunchKaufman, RandomRealPanelsReconstruct) { random_reconstruction<double>(); }
TEST(BunchKaufman, RandomComplexPanelsReconstruct) { random_reconstruction<cd>(); }

// The rows below split into parallel chunks give the rows of the solve in one piece to
// rounding, and the same bits on any number of threads (the chunks do not follow it).
TEST(BunchKaufman, SplitRowsBelowRepeatOnAnyThreadCount) {
  std::mt19937_64 rng(11);
  const std::vector<cd> a = testing::random_panel<cd>(rng, 1203, 40, 0.02);
  KernelRun<cd> whole(a, 1203, 40, 40);
  ASSERT_TRUE(whole.run({}, {kNever, 16}).ok());
  std::vector<cd> one;
  for (const std::size_t threads : {1, 2, 8}) {
    KernelRun<cd> split(a, 1203, 40, 40);
    quellon::pool::run_with_threads(threads, [&] { ASSERT_TRUE(split.run({}, {0, 16}).ok()); });
    double diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = std::max(diff, std::abs(whole.panel[i] - split.panel[i]));
    EXPECT_LT(diff, 1e-13);
    EXPECT_EQ(whole.perm, split.perm);
    if (one.empty()) one = split.panel;
    else EXPECT_TRUE(split.panel == one) << threads << " threads";
  }
}

template <class T>
void front_reconstruction() {
  std::mt19937_64 rng(5);
  struct Case {
    std::size_t nrows, ncols;
    std::uint64_t block, dense_work;
    bool trailing_product;
  };
  const Case cases[] = {
      {100, 60, 16, 8000000, true}, {100, 60, 16, 0, true},  // the second forces the lookahead
      {100, 60, 8, 0, false},       {300, 300, 64, 0, true}, {700, 600, 64, 8000000, true},
      {40, 40, 64, 0, true},        {5, 0, 64, 0, true},
  };
  quellon::pool::run_with_threads(4, [&] {
    for (const Case& c : cases) {
      for (double diag : {1.0, 0.01}) {
        const std::vector<T> a = testing::random_panel<T>(rng, c.nrows, c.ncols, diag);
        FactoredPanel<T> f{c.nrows, c.ncols, a, {}, {}, {}, {}};
        FrontSettings s;
        s.pivot_block_cols = c.block;
        s.dense_parallel_work = c.dense_work;
        s.trailing_product = c.trailing_product;
        s.product.block_cols = 48;  // several product column blocks per update
        FrontWorkspace<T> ws;
        bunch_kaufman::VectorPool<T> vectors;
        auto r = front::factor_front<T>({f.panel.data(), c.nrows, c.ncols}, s, {}, ws, vectors);
        ASSERT_TRUE(r.ok());
        if (c.ncols == 0) continue;
        f.d_diag.assign(ws.d_diag.begin(), ws.d_diag.end());
        f.d_sub.assign(ws.d_sub.begin(), ws.d_sub.end());
        f.kind.assign(ws.kind.begin(), ws.kind.end());
        f.local_perm.assign(ws.local_perm.begin(), ws.local_perm.end());
        EXPECT_LT(testing::reconstruction_error(a, f), 1e-12) << c.nrows << "x" << c.ncols << " B " << c.block;
      }
    }
  });
}

TEST(FrontFactor, RandomRealFrontsReconstruct) { front_reconstruction<double>(); }
TEST(FrontFactor, RandomComplexFrontsReconstruct) { front_reconstruction<cd>(); }

TEST(FrontFactor, BlockWidthAndSplitRules) {
  EXPECT_EQ(front::block_width(600, 64), 128u);  // 4 blocks of 128 and one of 88
  EXPECT_EQ(front::block_width(600, 200), 200u);
  EXPECT_EQ(front::block_width(511, 64), 64u);
  EXPECT_EQ(front::block_width(40, 64), 40u);
  EXPECT_EQ(front::block_width(0, 64), 1u);
  EXPECT_EQ(front::kernel_split_work(99999999, 1, 5), kNever);
  EXPECT_EQ(front::kernel_split_work(100000000, 1, 5), 5u);
}

TEST(FrontFactor, LookaheadChoosesTheSamePivots) {
  std::mt19937_64 rng(3);
  const std::vector<cd> a = testing::random_panel<cd>(rng, 400, 300, 0.05);
  std::vector<cd> p1 = a, p2 = a;
  FrontSettings with, without;
  with.dense_parallel_work = 0;
  without.dense_parallel_work = kNever;
  FrontWorkspace<cd> w1, w2;
  bunch_kaufman::VectorPool<cd> v;
  quellon::pool::run_with_threads(4, [&] {
    ASSERT_TRUE(front::factor_front<cd>({p1.data(), 400, 300}, with, {}, w1, v).ok());
    ASSERT_TRUE(front::factor_front<cd>({p2.data(), 400, 300}, without, {}, w2, v).ok());
  });
  EXPECT_EQ(w1.local_perm, w2.local_perm);
  EXPECT_EQ(w1.kind, w2.kind);
  double diff = 0;
  for (std::size_t i = 0; i < p1.size(); ++i) diff = std::max(diff, std::abs(p1[i] - p2[i]));
  EXPECT_LT(diff, 1e-10);
}

TEST(FrontFactor, SingularFrontReportsRankDeficiency) {
  // Two equal columns: the second pivot is an exact zero.
  std::vector<double> a = {1, 1, 0, 1};
  FrontWorkspace<double> ws;
  bunch_kaufman::VectorPool<double> v;
  auto r = front::factor_front<double>({a.data(), 2, 2}, FrontSettings{}, {}, ws, v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SolverError::numerically_rank_deficient());
  std::vector<double> b = {1, 1, 0, 1};
  auto p = front::factor_front<double>({b.data(), 2, 2}, FrontSettings{}, {true, 1e-8}, ws, v);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), 1u);
}

}  // namespace
}  // namespace kestrix
