#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"
#include "sparse-solver/log.hpp"
#include "sparse-solver/numeric/ldlt/factor_run.hpp"
#include "sparse-solver/numeric/supernodal/solve_sweeps.hpp"
#include "sparse-solver/tests/support/hand_analysis.hpp"
#include "sparse-solver/tests/support/model_matrices.hpp"

namespace kestrix {
namespace {

using cd = std::complex<double>;
using supernodal::SolveLayout;
using supernodal::SolveSettings;

// A factored matrix with its layout and D, ready to solve.
template <class T>
struct Solver {
  CscMatrix<T> a;
  NumericFactor<T> f;  // D part only once the layout took the panels
  SolveLayout<T> layout;

  supernodal::DiagonalPart<T> d() const { return {f.d_diag, f.d_sub, f.kind, f.n}; }

  // Solves A x = b for the nrhs columns of b (column k at k * n), through the factor's
  // permutation, all right-hand sides at once.
  std::vector<T> solve(const std::vector<T>& b, std::size_t nrhs) const {
    const std::size_t n = a.n;
    std::vector<T> w(n * nrhs);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < nrhs; ++k) w[i * nrhs + k] = b[f.pivot_perm[i] + k * n];
    supernodal::SolveWorkspace<T> ws;
    auto r = nrhs == 1 ? supernodal::solve<T>(layout, d(), w, ws) : supernodal::solve_block<T>(layout, d(), nrhs, w, ws);
    if (!r.ok()) throw std::runtime_error(to_text(r.error()));
    std::vector<T> x(n * nrhs);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < nrhs; ++k) x[f.pivot_perm[i] + k * n] = w[i * nrhs + k];
    return x;
  }
};

template <class T>
Solver<T> factored_solver(CscMatrix<T> a, const std::vector<Index>& perm, const SolveSettings& ss = {},
                 bool drop_parents = false) {
  const testing::HandAnalysis an = testing::analyse(a.n, a.col_ptr, a.row_idx, perm);
  const InputProgram prog = InputProgram::build(a.n, a.col_ptr, a.row_idx, an.iperm);
  const std::vector<T> vals = permute_input<T>(prog, a.col_ptr, a.row_idx, a.values, std::nullopt);
  LdltSettings s;
  s.threads = ThreadCount::fixed(4);
  FactorPool<T> pool;
  auto f = ldlt::factor_in_pool<T>(an.view(), prog, vals, s, 16 << 20, {}, pool);
  if (!f.ok()) throw std::runtime_error(to_text(f.error()));
  Solver<T> out{std::move(a), std::move(f).value(), {}};
  if (drop_parents) std::fill(out.f.parents.begin(), out.f.parents.end(), Index(NONE));
  out.layout = supernodal::solve_layout(out.f, ss);
  return out;
}

template <class T>
double residual(const CscMatrix<T>& a, const std::vector<T>& x, const std::vector<T>& b, std::size_t nrhs) {
  double worst = 0;
  std::vector<T> ax(a.n);
  for (std::size_t k = 0; k < nrhs; ++k) {
    a.symmetric_matvec(std::span<const T>(x.data() + k * a.n, a.n), ax);
    double num = 0, den = 0;
    for (std::size_t i = 0; i < a.n; ++i) {
      num += std::norm(ax[i] - b[i + k * a.n]);
      den += std::norm(b[i + k * a.n]);
    }
    worst = std::max(worst, std::sqrt(num / den));
  }
  return worst;
}

template <class T>
std::vector<T> random_rhs(std::size_t len, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> b(len);
  for (T& v : b) v = testing::random_scalar<T>(rng);
  return b;
}

double max_diff(const std::vector<cd>& a, const std::vector<cd>& b) {
  double d = 0, s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    d = std::max(d, std::abs(a[i] - b[i]));
    s = std::max(s, std::abs(a[i]));
  }
  return d / s;
}

TEST(SupernodalSolve, HelmholtzOneAndThreeRightHandSides) {
  CscMatrix<cd> a = testing::grid_laplacian<cd>(20, 20, 20, cd(0.9, 0.02));
  const std::vector<Index> perm = testing::amd_order(a.n, a.col_ptr, a.row_idx);
  struct Mode {
    const char* name;
    SolveSettings s;
  };
  SolveSettings parallel, sequential, blocked;
  parallel.parallel_min_entries = 0;
  sequential.parallel_min_entries = ~std::uint64_t{0};
  blocked.parallel_min_entries = 0;
  blocked.big_node_entries = 200;  // top supernodes through the blocked kernels
  blocked.block_cols = 7;
  blocked.sub_block_cols = 3;
  const std::vector<cd> b = random_rhs<cd>(3 * a.n, 1);
  std::vector<cd> reference;
  quellon::pool::run_with_threads(8, [&] {
    for (const Mode& m : {Mode{"parallel", parallel}, Mode{"sequential", sequential}, Mode{"blocked", blocked}}) {
      const Solver<cd> s = factored_solver(a, perm, m.s);
      ASSERT_FALSE(s.layout.levels.empty()) << m.name;
      const std::vector<cd> x3 = s.solve(b, 3);
      EXPECT_LT(residual(a, x3, b, 3), 1e-10) << m.name;
      for (std::size_t k = 0; k < 3; ++k) {
        const std::vector<cd> bk(b.begin() + k * a.n, b.begin() + (k + 1) * a.n);
        const std::vector<cd> xk = s.solve(bk, 1);
        EXPECT_LT(residual(a, xk, bk, 1), 1e-10) << m.name;
        EXPECT_LT(max_diff(xk, std::vector<cd>(x3.begin() + k * a.n, x3.begin() + (k + 1) * a.n)), 1e-13) << m.name;
      }
      if (reference.empty()) reference = x3;
      else EXPECT_LT(max_diff(reference, x3), 1e-12) << m.name;
    }
  });
}

// Each right-hand side goes through the same operations in the same order whatever
// their count: the vector loops take groups of one to four right-hand sides, nine make
// three groups. So every count, every thread count and the blocked kernels give each
// column the same bits.
TEST(SupernodalSolve, EveryRightHandSideCountGivesTheSameBits) {
  CscMatrix<cd> a = testing::grid_laplacian<cd>(20, 19, 18, cd(0.9, 0.02));
  const std::vector<Index> perm = testing::amd_order(a.n, a.col_ptr, a.row_idx);
  SolveSettings parallel, blocked;
  parallel.parallel_min_entries = 0;
  blocked.parallel_min_entries = 0;
  blocked.big_node_entries = 200;
  blocked.block_cols = 9;
  blocked.sub_block_cols = 4;
  constexpr std::size_t kAll = 9;
  const std::vector<cd> b = random_rhs<cd>(kAll * a.n, 5);
  const auto column = [&](const std::vector<cd>& v, std::size_t k) {
    return std::vector<cd>(v.begin() + k * a.n, v.begin() + (k + 1) * a.n);
  };
  const auto columns = [&](std::size_t k0, std::size_t k1) {
    return std::vector<cd>(b.begin() + k0 * a.n, b.begin() + k1 * a.n);
  };
  const auto same_bits = [](const std::vector<cd>& u, const std::vector<cd>& v) {
    return u.size() == v.size() && std::memcmp(u.data(), v.data(), u.size() * sizeof(cd)) == 0;
  };
  for (const SolveSettings& ss : {parallel, blocked}) {
    const Solver<cd> s = factored_solver(a, perm, ss);
    ASSERT_FALSE(s.layout.levels.empty());
    std::vector<cd> all;
    quellon::pool::run_with_threads(1, [&] { all = s.solve(b, kAll); });
    EXPECT_LT(residual(a, all, b, kAll), 1e-10);
    quellon::pool::run_with_threads(8, [&] {
      // Counts 1 to 5 from column 0, each against the nine solved at once.
      for (std::size_t count = 1; count <= 5; ++count) {
        const std::vector<cd> x = s.solve(columns(0, count), count);
        for (std::size_t k = 0; k < count; ++k)
          EXPECT_TRUE(same_bits(column(all, k), column(x, k))) << count << " right-hand sides, column " << k;
      }
      EXPECT_TRUE(same_bits(column(all, kAll - 1), s.solve(column(b, kAll - 1), 1)));
    });
  }
}

TEST(SupernodalSolve, SequentialFallbackGivesTheSameSolution) {
  CscMatrix<cd> a = testing::grid_laplacian<cd>(12, 12, 4, cd(0.5, 0.01));
  const std::vector<Index> perm = testing::amd_order(a.n, a.col_ptr, a.row_idx);
  SolveSettings s;
  s.parallel_min_entries = 0;
  const Solver<cd> nested = factored_solver(a, perm, s);
  // Every supernode its own root: rows fall outside their owners' ancestors.
  const Solver<cd> flat = factored_solver(a, perm, s, true);
  const std::size_t m = flat.layout.supernodes();
  EXPECT_TRUE(flat.layout.subtrees.empty());
  ASSERT_EQ(flat.layout.levels.size(), m);
  EXPECT_EQ(flat.layout.levels.back(), std::vector<std::uint32_t>{0});
  EXPECT_EQ(flat.layout.levels.front(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(m - 1)});
  for (const auto& o : flat.layout.level_offsets) EXPECT_EQ(o, (std::vector<std::uint64_t>{0, 0}));
  const std::vector<cd> b = random_rhs<cd>(2 * a.n, 2);
  EXPECT_LT(max_diff(nested.solve(b, 2), flat.solve(b, 2)), 1e-12);
  EXPECT_LT(residual(a, flat.solve(b, 2), b, 2), 1e-10);
}

TEST(SupernodalSolve, ChainOfSupernodesIsOneSubtreeUnderLevels) {
  // tridiag(-1, 2, -1) in the natural order: a chain of 16-column supernodes. With a
  // threshold of 0 every supernode with a child is top: one per level, the leaf alone
  // is the subtree.
  CscMatrix<double> a = testing::grid_laplacian<double>(100, 1, 1, 0.0);
  SolveSettings s;
  s.subtree_divisor = ~std::uint64_t{0};
  const Solver<double> sv = factored_solver(a, testing::identity_perm(100), s);
  const std::size_t m = sv.layout.supernodes();
  ASSERT_GT(m, 2u);
  ASSERT_EQ(sv.layout.subtrees.size(), 1u);
  EXPECT_EQ(sv.layout.subtrees[0].nodes, std::vector<std::uint32_t>{0});
  ASSERT_EQ(sv.layout.levels.size(), m - 1);
  for (std::size_t d = 0; d < m - 1; ++d)
    EXPECT_EQ(sv.layout.levels[d], std::vector<std::uint32_t>{static_cast<std::uint32_t>(m - 1 - d)});
  const std::vector<double> b = random_rhs<double>(100, 3);
  EXPECT_LT(residual(a, sv.solve(b, 1), b, 1), 1e-12);
}

TEST(SolveLayout, EmptyAndSingleSupernode) {
  const SolveLayout<double> empty =
      supernodal::solve_layout<double>({0}, {0}, {}, {0}, {}, 0, {}, SolveSettings{});
  EXPECT_TRUE(empty.subtrees.empty());
  EXPECT_TRUE(empty.levels.empty());
  // One 3x3 supernode: the only subtree, no level.
  const SolveLayout<double> one =
      supernodal::solve_layout<double>({0, 3}, {0, 0}, {}, {0, 9}, PanelValues<double>(9, 1.0), 3, {NONE}, {});
  ASSERT_EQ(one.subtrees.size(), 1u);
  EXPECT_EQ(one.subtrees[0].nodes, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(one.levels.empty());
  // Parent lists of the wrong length come from the structure instead; a parent not
  // above its child makes the child a root.
  const auto two = [](std::vector<Index> parents) {
    return supernodal::solve_layout<double>({0, 1, 2}, {0, 1, 1}, {1}, {0, 2, 3}, PanelValues<double>(3, 1.0), 2,
                                            parents, SolveSettings{});
  };
  EXPECT_EQ(two({}).subtrees.size(), 1u);         // 0 is 1's child: one subtree
  EXPECT_EQ(two({1, NONE}).subtrees.size(), 1u);
  // Supernode 0 then is a root of its own whose row lies in supernode 1: the
  // structure does not nest, and the plan falls back to one supernode per level.
  const SolveLayout<double> flat = two({0, NONE});
  EXPECT_TRUE(flat.subtrees.empty());
  EXPECT_EQ(flat.levels, (std::vector<std::vector<std::uint32_t>>{{1}, {0}}));
}

TEST(SolveLayout, EstimateOfTinyForests) {
  const auto e0 = supernodal::solve_layout_estimate({}, {}, {}, SolveSettings{}, 1);
  EXPECT_EQ(e0.index_bytes, 44u);  // 8 * capM(4) + 12
  EXPECT_EQ(e0.fixed_bytes, 0u);
  EXPECT_EQ(e0.workspace_scalars, 0u);
  const auto e1 = supernodal::solve_layout_estimate({NONE}, {3}, {0}, SolveSettings{}, 1);
  EXPECT_EQ(e1.index_bytes, 16u + 8 * 4 + 48 + 4 * 4 + 12);
  EXPECT_EQ(e1.fixed_bytes, 4u * 3 + 69);
  EXPECT_EQ(e1.workspace_scalars, 3u * (512 / 32 + 2 + 2));
}

TEST(SupernodalSolve, DiagonalStepRefusesExactZeros) {
  // A 2x2 block [[1, 1], [1, 1]] has det 0 although its diagonal is not zero.
  const std::vector<double> diag{1, 1, 2}, sub{1, 0, 0};
  const std::vector<std::uint8_t> kind{1, 0, 0};
  std::vector<double> x{1, 1, 1};
  auto r = supernodal::solve_diagonal<double>({diag, sub, kind, 3}, 1, x);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SolverError::numerically_rank_deficient());
  const std::vector<double> zero{2, 0};
  const std::vector<double> none(2, 0);
  const std::vector<std::uint8_t> ones(2, 0);
  std::vector<double> y{1, 1};
  EXPECT_FALSE(supernodal::solve_diagonal<double>({zero, none, ones, 2}, 1, y).ok());
  // A regular 2x2 block [[2, 1], [1, 3]] inverts: x = D^-1 (1, 2) = (0.2, 0.6).
  const std::vector<double> d2{2, 3}, s2{1, 0};
  const std::vector<std::uint8_t> k2{1, 0};
  std::vector<double> z{1, 2};
  ASSERT_TRUE(supernodal::solve_diagonal<double>({d2, s2, k2, 2}, 1, z).ok());
  EXPECT_NEAR(z[0], 0.2, 1e-15);
  EXPECT_NEAR(z[1], 0.6, 1e-15);
}

TEST(PhaseTimer, LineFormat) {
  EXPECT_EQ(log::PhaseTimer::line("solve", 8, {{"forward", 1.5}, {"diag", 0.25}, {"backward", 2.0}}),
            "solve: 3.75ms threads=8 forward=1.50ms diag=0.25ms backward=2.00ms");
}

class SolveLogDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SolveLogDeathTest, DebugLogsThreeLinesPerSolve) {
  EXPECT_EXIT(
      {
        setenv("KSX_LOG", "debug", 1);
        CscMatrix<cd> a = testing::grid_laplacian<cd>(6, 6, 1, cd(0.1, 0.1));
        const Solver<cd> s = factored_solver(a, testing::identity_perm(a.n));
        s.solve(random_rhs<cd>(a.n, 4), 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "DEBUG - forward: [0-9.]+ms threads=[0-9]+ fwd-subtrees=[0-9.]+ms fwd-reduce=[0-9.]+ms fwd-top=[0-9.]+ms\n"
      ".*DEBUG - backward: [0-9.]+ms threads=[0-9]+ bwd-top=[0-9.]+ms bwd-subtrees=[0-9.]+ms\n"
      ".*DEBUG - solve: [0-9.]+ms threads=[0-9]+ forward=[0-9.]+ms diag=[0-9.]+ms backward=[0-9.]+ms\n$");
}

}  // namespace
}  // namespace kestrix
