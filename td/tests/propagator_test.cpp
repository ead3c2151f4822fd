#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>

#include "td/td.hpp"
#include "td/tests/fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::random_state;

namespace {

Eigen::MatrixXd dense_of(const DgOperator& op) {
  const auto n = static_cast<Eigen::Index>(op.n_dof());
  Eigen::MatrixXd a(n, n);
  std::vector<double> x(op.n_dof(), 0.0);
  for (Eigen::Index j = 0; j < n; ++j) {
    x[j] = 1.0;
    op.apply(x, std::span<double>(a.col(j).data(), op.n_dof()));
    x[j] = 0.0;
  }
  return a;
}


double rel_diff(std::span<const double> a, const Eigen::VectorXd& b) {
  double d = 0, n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]), n += b[i] * b[i];
  return std::sqrt(d / n);
}

}  // namespace

TEST(SmallExponential, ScalingExponentAndAccuracy) {
  EXPECT_EQ(expm_scaling(0.5), 0);
  EXPECT_EQ(expm_scaling(0.51), 1);
  EXPECT_EQ(expm_scaling(4.0), 3);
  EXPECT_EQ(expm_scaling(0.0), 0);
  EXPECT_EQ(expm_scaling(std::numeric_limits<double>::quiet_NaN()), 0);
  // expm_small picks the exponent from the infinity norm (largest absolute row sum).
  ExpmWorkspace scratch;
  std::vector<double> out(4);
  for (auto [m, s] : {std::pair{std::vector<double>{0.25, -0.25, 0.1, 0.2}, 0},
                      std::pair{std::vector<double>{0.5, 0.01, 0.0, 0.1}, 1},
                      std::pair{std::vector<double>{-3.0, 1.0, 0.0, 2.0}, 3}})
    EXPECT_EQ(expm_small(m, 2, out, scratch), s);
  // Against Eigen's matrix exponential: random and upper Hessenberg matrices.
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int k : {1, 5, 12}) {
    Eigen::MatrixXd a(k, k);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) a(i, j) = (i > j + 1) ? 0.0 : 1.5 * g(rng);
    std::vector<double> packed(k * k);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) packed[i * k + j] = a(i, j);
    const Eigen::MatrixXd ref = a.exp();
    const auto e = expm_owned(packed, k);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) EXPECT_NEAR(e[i * k + j], ref(i, j), 1e-12 * ref.norm()) << k;
  }
}

TEST(KrylovPropagator, MatchesDenseExponential) {
  const PyTdSession s = box_cavity_session(1, 1, 1, 1.0, 0.8, 0.6, 2, "upwind", 1.0).value();
  const Eigen::MatrixXd a = dense_of(s.op);
  const auto y = random_state(s.op.n_dof(), 1);
  const Eigen::VectorXd ye = Eigen::Map<const Eigen::VectorXd>(y.data(), static_cast<Eigen::Index>(y.size()));
  KrylovWorkspace ws;
  std::vector<double> out(y.size());
  const LinearMap map(s.op);
  for (double tau : {0.01, 0.05, 0.2}) {
    const Eigen::VectorXd ref = (tau * a).exp() * ye;
    const auto r = expmv(map, ws, y, tau, 60, 1e-12, out);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_LT(rel_diff(out, ref), 1e-10) << tau;
    EXPECT_EQ(r->substeps, 1u) << tau;
    EXPECT_LT(r->applies, 60u) << tau;  // the estimate stopped it early
  }
  // Steps far beyond what one basis resolves (the stable explicit step is about 0.02
  // here) are split until every part meets its share of the tolerance; a backward step
  // too.
  for (double tau : {0.5, 2.0, 8.0, -0.5}) {
    const Eigen::VectorXd ref = (tau * a).exp() * ye;
    for (double tol : {1e-6, 1e-10}) {
      const auto r = expmv(map, ws, y, tau, 30, tol, out);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_LT(rel_diff(out, ref) * ref.norm(), tol * std::max(ye.norm(), ref.norm())) << tau << " " << tol;
      if (std::fabs(tau) >= 2.0) {
        EXPECT_GT(r->substeps, 1u) << tau;
      }
    }
  }
  // A cubic drive p(t) b, p(t) = 1 + 2t - 3t^2 + 4t^3, sampled into one piece: exact,
  // against the exponential of A augmented with the shift matrix of p's scaled
  // derivatives z_j = tau^j p^(j)(0).
  const auto b = random_state(y.size(), 2);
  const auto n = static_cast<Eigen::Index>(y.size());
  const auto p = [](double t) { return 1.0 + 2.0 * t - 3.0 * t * t + 4.0 * t * t * t; };
  for (double tau : {0.1, 3.0}) {
    Eigen::MatrixXd aug = Eigen::MatrixXd::Zero(n + 4, n + 4);
    aug.topLeftCorner(n, n) = a;
    aug.block(0, n, n, 1) = Eigen::Map<const Eigen::VectorXd>(b.data(), n);
    for (Eigen::Index j = 0; j < 3; ++j) aug(n + j, n + j + 1) = 1.0 / tau;
    Eigen::VectorXd y1(n + 4);
    y1 << ye, 1.0, 2.0 * tau, -6.0 * tau * tau, 24.0 * tau * tau * tau;
    const Eigen::VectorXd ref = ((tau * aug).exp() * y1).head(n);
    DriveSampler sampler([&](double t) -> Result<double, std::string> { return p(t); });
    std::vector<DrivePiece> pieces;
    ASSERT_TRUE(sampler.frame(0.0, tau, pieces).ok());
    ASSERT_EQ(pieces.size(), 1u);
    DrivenBuffers driven;
    ASSERT_TRUE(expmv_driven(map, ws, driven, y, b, pieces[0], tau, 40, out).ok());
    EXPECT_LT(rel_diff(out, ref), 1e-11) << tau;
  }
  // A carrier, y' = A y + sin(w t) b over frames of several of its periods, carried by
  // the pieces the sampler cuts: against the exponential of A augmented with the
  // rotation that carries (sin, cos); a cubic through four samples of the frame is off
  // by its interpolation error (1e-3 of the drive at ten samples per period).
  for (const double periods : {0.4, 3.0}) {
    const double omega = 2.0 * M_PI * 1.7, tau = periods / 1.7;
    Eigen::MatrixXd aug = Eigen::MatrixXd::Zero(n + 2, n + 2);
    aug.topLeftCorner(n, n) = a;
    aug.block(0, n, n, 1) = Eigen::Map<const Eigen::VectorXd>(b.data(), n);
    aug(n, n + 1) = omega;
    aug(n + 1, n) = -omega;
    Eigen::VectorXd y1(n + 2);
    y1 << ye, 0.0, 1.0;
    const Eigen::VectorXd ref = ((tau * aug).exp() * y1).head(n);
    DriveSampler sampler([&](double t) -> Result<double, std::string> { return std::sin(omega * t); });
    std::vector<DrivePiece> pieces;
    ASSERT_TRUE(sampler.frame(0.0, tau, pieces).ok());
    std::vector<double> state = y;
    DrivenBuffers driven;
    for (const DrivePiece& piece : pieces) {
      ASSERT_TRUE(expmv_driven(map, ws, driven, state, b, piece, piece.length, 40, out).ok());
      state = out;
    }
    EXPECT_LT(rel_diff(state, ref), 1e-11) << periods << " periods, " << pieces.size() << " pieces";
  }
}

TEST(KrylovPropagator, EdgeCasesAndRefusals) {
  const PyTdSession s = box_cavity_session(1, 1, 1, 1.0, 1.0, 1.0, 1, "upwind", 1.0).value();
  quellon::td::testing::CountingApply count{s.op};
  const LinearMap map(s.op.n_dof(), count);
  KrylovWorkspace ws;
  const auto y = random_state(s.op.n_dof(), 3);
  std::vector<double> out(y.size(), 7.0);
  // The zero state: zero, and no application.
  ASSERT_TRUE(expmv(map, ws, std::vector<double>(y.size(), 0.0), 0.3, 40, 1e-10, out).ok());
  EXPECT_EQ(count.applies, 0);
  for (double v : out) ASSERT_EQ(v, 0.0);
  // tau = 0 gives y back.
  ASSERT_TRUE(expmv(map, ws, y, 0.0, 40, 1e-10, out).ok());
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(out[i], y[i]);
  EXPECT_EQ(count.applies, 0);
  // What cannot meet the tolerance is refused, not returned: no basis, a tolerance
  // below rounding (or none), a basis of one vector (its estimate grows as fast as the
  // step), one of two over a step it would need millions of substeps for.
  for (const auto& [m, tol, text] : {std::tuple{std::size_t{0}, 1e-10, "krylov_dim must be >= 1"},
                                     std::tuple{std::size_t{7}, 0.0, "tol must be a relative error of at least 1e-15"},
                                     std::tuple{std::size_t{7}, 1.0, "tol must be"},
                                     std::tuple{std::size_t{7}, -1.0, "tol must be"},
                                     std::tuple{std::size_t{7}, 1e-300, "tol must be"},
                                     std::tuple{std::size_t{1}, 1e-10, "cannot meet tol=1e-10 with krylov_dim = 1"},
                                     std::tuple{std::size_t{2}, 1e-14, "substeps (at most 100000) would be needed"}}) {
    const auto r = expmv(map, ws, y, 0.4, m, tol, out);
    ASSERT_FALSE(r.ok()) << m << " " << tol;
    EXPECT_NE(r.error().find(text), std::string::npos) << r.error();
  }
  // A state that is not finite is refused.
  std::vector<double> bad = y;
  bad[5] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(expmv(map, ws, bad, 0.4, 20, 1e-10, out).ok());
  // An exact breakdown: a y in an invariant subspace stops at once over any step.
  std::vector<double> z(y.size(), 0.0);
  for (std::size_t i = 3; i < z.size(); i += 6) z[i] = 1.0;  // constant Hx: A z = 0 inside PEC walls
  const auto r = expmv(map, ws, z, 100.0, 40, 1e-10, out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->substeps, 1u);
  EXPECT_EQ(r->applies, 1u);
  for (std::size_t i = 0; i < z.size(); ++i) ASSERT_NEAR(out[i], z[i], 1e-12);
  // The stop request is asked between substeps: a long step ends after the first.
  int asked = 0;
  const auto stopped = expmv(map, ws, y, 50.0, 10, 1e-10, out, [&] { return ++asked > 0; });
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->interrupted);
  EXPECT_EQ(stopped->substeps, 1u);
  EXPECT_EQ(asked, 1);
}
