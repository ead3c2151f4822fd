// COCG on complex symmetric (not Hermitian) systems, preconditioned by the exact
// inverse of a nearby matrix, against a dense direct solve.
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
    product = [this](std::span<const C> x, std::span<C> y) {
      Eigen::Map<Eigen::VectorXcd>(y.data(), static_cast<Eigen::Index>(y.size())) =
          a * Eigen::Map<const Eigen::VectorXcd>(x.data(), static_cast<Eigen::Index>(x.size()));
    };
    precondition = [this](std::span<const C> r, std::span<C> z) {
      Eigen::Map<Eigen::VectorXcd>(z.data(), static_cast<Eigen::Index>(z.size())) =
          m.solve(Eigen::Map<const Eigen::VectorXcd>(r.data(), static_cast<Eigen::Index>(r.size())));
      return true;
    };
  }
};

}  // namespace

TEST(Cocg, ConvergesToTheDirectSolutionOnANearbyFactor) {
  const int n = 200;
  std::mt19937 rng(1);
  std::normal_distribution<double> g;
  std::vector<C> b(n);
  for (C& v : b) v = C(g(rng), g(rng));
  for (const C old_shift : {C(0.3, 0.001), C(0.29, 0.0), C(0.25, 0.01)}) {
    Fixture fx(n, C(0.3, 0.001), old_shift);
    std::vector<C> x(n);
    const CocgOutcome o = cocg(b, x, fx.product, fx.precondition, 500);
    ASSERT_TRUE(o.converged);
    const Eigen::VectorXcd direct = fx.a.partialPivLu().solve(Eigen::Map<const Eigen::VectorXcd>(b.data(), n));
    const double err = (Eigen::Map<const Eigen::VectorXcd>(x.data(), n) - direct).norm() / direct.norm();
    EXPECT_LT(err, 1e-8) << old_shift;
    // The exact factor converges in one iteration, a nearby one in a few.
    if (old_shift == C(0.3, 0.001)) EXPECT_LE(o.iterations, 2u);
  }
}

TEST(Cocg, ZeroRightHandSideBudgetAndFailingSolves) {
  const int n = 50;
  Fixture fx(n, C(0.3, 0.001), C(0.0, 0.0));
  std::vector<C> x(n, C(7.0));
  const std::vector<C> zero(n);
  const CocgOutcome z = cocg(zero, x, fx.product, fx.precondition, 10);
  EXPECT_TRUE(z.converged);
  EXPECT_EQ(z.iterations, 0u);
  for (const C v : x) EXPECT_EQ(v, C(0.0));

  std::vector<C> b(n, C(1.0, -1.0));
  const CocgOutcome short_budget = cocg(b, x, fx.product, fx.precondition, 2);
  EXPECT_FALSE(short_budget.converged);
  EXPECT_EQ(short_budget.iterations, 2u);

  const CocgPreconditioner broken = [](std::span<const C>, std::span<C>) { return false; };
  EXPECT_FALSE(cocg(b, x, fx.product, broken, 10).converged);
}
