// COCG on complex symmetric (not Hermitian) systems, preconditioned by the exact
// inverse of a nearby matrix, against a dense direct solve; several right-hand sides
// at once against each alone.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <complex>
#include <random>

#include "fd/cocg.hpp"

using namespace quellon::fd;
using C = std::complex<double>;

namespace {

// A complex symmetric Helmholtz-like matrix: a 1D Laplacian with a complex shift.
Eigen::MatrixXcd helmholtz(int n, C shift) {
  Eigen::MatrixXcd a = Eigen::MatrixXcd::Zero(n, n);
  for (int i = 0; i < n; ++i) {
    a(i, i) = 2.0 - shift;
    if (i + 1 < n) a(i, i + 1) = a(i + 1, i) = C(-1.0, 0.01 * i);
  }
  return a;
}

struct Fixture {
  Eigen::MatrixXcd a;
  Eigen::PartialPivLU<Eigen::MatrixXcd> m;  // the factor of a nearby matrix
  CocgProduct product;
  CocgPreconditioner precondition;

  Fixture(int n, C shift, C old_shift) : a(helmholtz(n, shift)), m(helmholtz(n, old_shift)) {
    product = [this](std::span<const std::span<const C>> x, std::span<const std::span<C>> y) {
      ++products;
      for (std::size_t k = 0; k < x.size(); ++k)
        Eigen::Map<Eigen::VectorXcd>(y[k].data(), static_cast<Eigen::Index>(y[k].size())) =
            a * Eigen::Map<const Eigen::VectorXcd>(x[k].data(), static_cast<Eigen::Index>(x[k].size()));
    };
    precondition = [this](std::span<const std::vector<C>> r, std::vector<std::vector<C>>& z) {
      ++solves;
      z.resize(r.size());
      for (std::size_t k = 0; k < r.size(); ++k) {
        const Eigen::VectorXcd v =
            m.solve(Eigen::Map<const Eigen::VectorXcd>(r[k].data(), static_cast<Eigen::Index>(r[k].size())));
        z[k].assign(v.data(), v.data() + v.size());
      }
      return true;
    };
  }

  std::size_t solves = 0;
  std::size_t products = 0;
};

std::vector<C> random_vector(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  std::vector<C> b(static_cast<std::size_t>(n));
  for (C& v : b) v = C(g(rng), g(rng));
  return b;
}

}  // namespace

TEST(Cocg, ConvergesToTheDirectSolutionOnANearbyFactor) {
  const int n = 200;
  const std::vector<std::vector<C>> b{random_vector(n, 1)};
  for (const C old_shift : {C(0.3, 0.001), C(0.29, 0.0), C(0.25, 0.01)}) {
    Fixture fx(n, C(0.3, 0.001), old_shift);
    std::vector<std::vector<C>> x;
    const auto o = cocg(b, x, fx.product, fx.precondition, 500);
    ASSERT_EQ(o.size(), 1u);
    ASSERT_TRUE(o[0].converged);
    const Eigen::VectorXcd direct = fx.a.partialPivLu().solve(Eigen::Map<const Eigen::VectorXcd>(b[0].data(), n));
    const double err = (Eigen::Map<const Eigen::VectorXcd>(x[0].data(), n) - direct).norm() / direct.norm();
    EXPECT_LT(err, 1e-8) << old_shift;
    // The exact factor converges in one iteration, a nearby one in a few.
    if (old_shift == C(0.3, 0.001)) {
      EXPECT_LE(o[0].iterations, 2u);
    }
  }
}

TEST(Cocg, RightHandSidesTogetherIterateAsEachAlone) {
  const int n = 200;
  // Different right-hand sides need different iteration counts; a zero one needs none.
  const std::vector<std::vector<C>> b{random_vector(n, 1), std::vector<C>(n), random_vector(n, 2),
                                      std::vector<C>(n, C(1.0, 0.0))};
  Fixture together(n, C(0.3, 0.001), C(0.25, 0.01));
  std::vector<std::vector<C>> x;
  const auto o = cocg(b, x, together.product, together.precondition, 500);
  ASSERT_EQ(o.size(), b.size());
  ASSERT_EQ(x.size(), b.size());
  std::size_t most = 0;
  for (std::size_t k = 0; k < b.size(); ++k) {
    SCOPED_TRACE(k);
    Fixture alone(n, C(0.3, 0.001), C(0.25, 0.01));
    std::vector<std::vector<C>> y;
    const auto single = cocg(std::span(b).subspan(k, 1), y, alone.product, alone.precondition, 500);
    ASSERT_TRUE(o[k].converged && single[0].converged);
    EXPECT_EQ(o[k].iterations, single[0].iterations);
    for (std::size_t i = 0; i < x[k].size(); ++i)
      EXPECT_LT(std::abs(x[k][i] - y[0][i]), 1e-14 * (1 + std::abs(y[0][i])));
    most = std::max(most, o[k].iterations);
  }
  EXPECT_EQ(o[1].iterations, 0u);
  EXPECT_NE(o[0].iterations, o[3].iterations);
  // One batched solve per step: the start, then one after every step but the last;
  // one batched product per step.
  EXPECT_EQ(together.solves, most);
  EXPECT_EQ(together.products, most);
}

TEST(Cocg, ZeroRightHandSideBudgetAndFailingSolves) {
  const int n = 50;
  Fixture fx(n, C(0.3, 0.001), C(0.0, 0.0));
  const std::vector<std::vector<C>> zero{std::vector<C>(n)};
  std::vector<std::vector<C>> x{std::vector<C>(n, C(7.0))};
  const auto z = cocg(zero, x, fx.product, fx.precondition, 10);
  EXPECT_TRUE(z[0].converged);
  EXPECT_EQ(z[0].iterations, 0u);
  for (const C v : x[0]) EXPECT_EQ(v, C(0.0));
  EXPECT_EQ(fx.solves, 0u);

  const std::vector<std::vector<C>> b{std::vector<C>(n, C(1.0, -1.0))};
  const auto short_budget = cocg(b, x, fx.product, fx.precondition, 2);
  EXPECT_FALSE(short_budget[0].converged);
  EXPECT_EQ(short_budget[0].iterations, 2u);

  // A failing solve ends every right-hand side, those that would converge too.
  const CocgPreconditioner broken = [](std::span<const std::vector<C>>, std::vector<std::vector<C>>&) {
    return false;
  };
  const auto failed = cocg(std::vector<std::vector<C>>{b[0], b[0]}, x, fx.product, broken, 10);
  EXPECT_FALSE(failed[0].converged || failed[1].converged);
}

TEST(Cocg, TheMonitorSeesEveryStepAndCanStopIt) {
  const int n = 200;
  Fixture fx(n, C(0.3, 0.001), C(0.25, 0.01));
  const std::vector<std::vector<C>> b{random_vector(n, 1), random_vector(n, 2)};
  std::vector<std::vector<C>> x;
  // Watched to the end: one call per step with the largest residual still iterating,
  // and each outcome's residual is the true one of its solution.
  std::vector<double> worst;
  const auto all = cocg(b, x, fx.product, fx.precondition, 500, 1e-10, [&](std::size_t step, double r) {
    EXPECT_EQ(step, worst.size() + 1);
    worst.push_back(r);
    return true;
  });
  ASSERT_TRUE(all[0].converged && all[1].converged);
  EXPECT_EQ(worst.size() + 1, std::max(all[0].iterations, all[1].iterations));
  for (std::size_t k = 0; k < b.size(); ++k) {
    const Eigen::Map<const Eigen::VectorXcd> bk(b[k].data(), n), xk(x[k].data(), n);
    const double true_residual = (bk - fx.a * xk).norm() / bk.norm();
    EXPECT_LE(all[k].residual, 1e-10);
    EXPECT_NEAR(true_residual, all[k].residual, 1e-11);
  }
  // Stopped after the third step: nothing converged, every outcome says how far it got.
  const auto stopped = cocg(b, x, fx.product, fx.precondition, 500, 1e-10, [](std::size_t step, double) {
    return step < 3;
  });
  for (const CocgOutcome& o : stopped) {
    EXPECT_FALSE(o.converged);
    EXPECT_EQ(o.iterations, 3u);
    EXPECT_GT(o.residual, 1e-10);
    EXPECT_LT(o.residual, 1.0);
  }
}
