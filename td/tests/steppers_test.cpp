#include <gtest/gtest.h>

#include <cmath>

#include "td/td.hpp"
#include "td/tests/fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::random_state;

namespace {

// A smooth start: E and H sampled from low-order trigonometric fields at the nodes.
std::vector<double> smooth_state(const DgOperator& op) {
  const std::size_t np = op.reference.np;
  std::vector<double> y(op.n_dof(), 0.0);
  const auto x = op.node_positions();
  for (std::size_t e = 0; e < op.n_elem; ++e)
    for (std::size_t j = 0; j < np; ++j) {
      const Vec3& p = x[e * np + j];
      double* v = &y[6 * np * e + 6 * j];
      v[1] = std::sin(M_PI * p[0]) * std::sin(M_PI * p[2]);
      v[2] = 0.3 * std::sin(M_PI * p[0]) * std::sin(M_PI * p[1]);
      v[3] = 0.2 * std::cos(M_PI * p[1]) * std::sin(M_PI * p[2]);
    }
  return y;
}

double distance(std::span<const double> a, std::span<const double> b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}


}  // namespace

TEST(Lserk4, CoefficientsAreThePublishedRationals) {
  const double a[] = {0.0, -0.41789047449985195, -1.192151694642677, -1.6977846924715279, -1.5141834442571558};
  const double b[] = {0.14965902199922912, 0.37921031299962726, 0.8229550293869817, 0.6994504559491221,
                      0.15305724796815198};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(LSERK4_A[i], a[i]) << i;
    EXPECT_EQ(LSERK4_B[i], b[i]) << i;
  }
  // Consistency: one step of dy/dt = y matches exp(h) up to the fifth-order term (h^5 / 200).
  std::vector<double> y{1.0};
  const auto identity = [](std::span<const double> x, std::span<double> out) { out[0] = x[0]; };
  LserkWorkspace ws;
  lserk4_step(LinearMap(1, identity), ws, y, 0.1);
  EXPECT_NEAR(y[0], std::exp(0.1), 5e-8);
}

// The KCL tables are written as decimals: b must be the doubles of the published
// rationals, b^ - b and a_{i+1,i} - b differences of those doubles.
TEST(Kcl, CoefficientsAreThePublishedRationals) {
  const double b[] = {1153189308089.0 / 22510343858157.0, 1772645290293.0 / 4653164025191.0,
                      -1672844663538.0 / 4480602732383.0, 2114624349019.0 / 3568978502595.0,
                      5198255086312.0 / 14908931495163.0};
  const double b_hat[] = {1016888040809.0 / 7410784769900.0, 11231460423587.0 / 58533540763752.0,
                          -1563879915014.0 / 6823010717585.0, 606302364029.0 / 971179775848.0,
                          1097981568119.0 / 3980877426909.0};
  const double a_sub[] = {970286171893.0 / 4311952581923.0, 6584761158862.0 / 12103376702013.0,
                          2251764453980.0 / 15575788980749.0, 26877169314380.0 / 34165994151039.0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(KCL_B[i], b[i]) << i;
    EXPECT_EQ(KCL_E[i], b_hat[i] - b[i]) << i;
    if (i < 4) {
      EXPECT_EQ(KCL_S[i], a_sub[i] - b[i]) << i;
    }
  }
}

TEST(Steppers, ZeroStepAndSources) {
  const PyTdSession s = box_cavity_session(1, 1, 1, 1.0, 1.0, 1.0, 2, "upwind", 1.0).value();
  const LinearMap a(s.op);
  const auto y0 = random_state(s.op.n_dof(), 1);
  auto y = y0;
  LserkWorkspace lw;
  lserk4_step(a, lw, y, 0.0);
  EXPECT_EQ(y, y0);
  KclWorkspace kw;
  kcl_step(a, kw, y, 0.0);
  EXPECT_EQ(y, y0);
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(kw.e[i], 0.0);
  // A point drive is a unit vector pattern times the stage values.
  std::vector<double> unit(y.size(), 0.0);
  unit[17] = 1.0;
  const std::array<double, 5> values{0.75, -0.5, 0.25, 1.0, 2.0};
  auto yp = y0, yv = y0;
  lserk4_step(a, lw, yp, 0.01, StageDrive{{}, 17, values});
  lserk4_step(a, lw, yv, 0.01, StageDrive{unit, NONE, values});
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(yp[i], yv[i], 1e-15) << i;
  yp = y0, yv = y0;
  kcl_step(a, kw, yp, 0.01, StageDrive{{}, 17, values});
  kcl_step(a, kw, yv, 0.01, StageDrive{unit, NONE, values});
  EXPECT_EQ(yp, yv);
}

// The stage times of both schemes: c_i = sum_j a_ij, so a drive w(t) = t (the ODE
// y' = t) is integrated exactly, and y' = t^3 (within fourth order) too.
TEST(Steppers, StageTimesIntegratePolynomialDrives) {
  const LinearMap zero(1, [](std::span<const double>, std::span<double> out) { out[0] = 0.0; });
  const std::vector<double> one{1.0};
  for (int power : {1, 3}) {
    const auto w = [power](double t) { return std::pow(t, power); };
    std::vector<double> yl{0.0}, yk{0.0};
    LserkWorkspace lw;
    KclWorkspace kw;
    const double h = 0.25;
    for (int step = 0; step < 4; ++step) {
      StageDrive dl{one, NONE, {}}, dk{one, NONE, {}};
      for (std::size_t i = 0; i < 5; ++i) {
        dl.values[i] = w(step * h + LSERK4_C[i] * h);
        dk.values[i] = w(step * h + KCL_C[i] * h);
      }
      lserk4_step(zero, lw, yl, h, dl);
      kcl_step(zero, kw, yk, h, dk);
    }
    const double exact = 1.0 / (power + 1);  // the integral of t^power over [0, 1]
    EXPECT_NEAR(yl[0], exact, 1e-14) << power;
    EXPECT_NEAR(yk[0], exact, 1e-14) << power;
  }
}

// Fourth order: the error at a fixed time against a tight Krylov reference drops 16
// times when the step halves, for LSERK4 and fixed-size KCL steps; one KCL step's
// embedded error drops about 16 times too.
TEST(Steppers, FourthOrderConvergence) {
  const PyTdSession s = box_cavity_session(1, 1, 1, 1.0, 1.0, 1.0, 3, "upwind", 1.0).value();
  const LinearMap a(s.op);
  const auto y0 = smooth_state(s.op);
  const double t_end = 0.4;
  KrylovWorkspace kws;
  std::vector<double> ref(y0.size());
  {
    std::vector<double> cur = y0;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(expmv(a, kws, cur, t_end / 8, 80, 1e-14, ref).ok());
      cur = ref;
    }
  }
  auto error_with = [&](int steps, bool adaptive) {
    std::vector<double> y = y0;
    LserkWorkspace lw;
    KclWorkspace kw;
    for (int i = 0; i < steps; ++i) {
      if (adaptive)
        kcl_step(a, kw, y, t_end / steps);
      else
        lserk4_step(a, lw, y, t_end / steps);
    }
    return distance(y, ref);
  };
  for (bool adaptive : {false, true}) {
    const double e1 = error_with(40, adaptive), e2 = error_with(80, adaptive);
    EXPECT_NEAR(e1 / e2, 16.0, 1.5) << (adaptive ? "KCL " : "LSERK4 ") << e1 << " " << e2;
  }
  KclWorkspace kw;
  auto y = y0;
  kcl_step(a, kw, y, 0.02);
  const double big = std::sqrt(squared_norm(std::span<const double>(kw.e).first(y.size())));
  y = y0;
  kcl_step(a, kw, y, 0.01);
  const double small = std::sqrt(squared_norm(std::span<const double>(kw.e).first(y.size())));
  EXPECT_NEAR(big / small, 16.0, 2.0) << big << " " << small;
}

TEST(StableStep, SearchAndCache) {
  PyTdSession s = box_cavity_session(1, 1, 1, 1.0, 1.0, 1.0, 2, "upwind", 2.0).value();
  quellon::td::testing::CountingApply count{s.op};
  const LinearMap counted(s.op.n_dof(), count);
  LserkWorkspace ws;
  StabilityProbe probe(counted, ws);
  EXPECT_EQ(count.applies, 40);
  const double dt = probe.stable_step();
  const int tests = (count.applies - 40) / 320;
  EXPECT_EQ((count.applies - 40) % 320, 0);
  EXPECT_GE(tests, 9);
  EXPECT_LE(tests, 23);
  // The bound is stable and 1.25 times it (undoing the safety factor) is close to the
  // edge: three times it is not.
  EXPECT_TRUE(probe.stays_bounded(dt * probe.spectral_radius()));
  EXPECT_FALSE(probe.stays_bounded(3.0 * dt * probe.spectral_radius()));

  // The session caches the internal step and converts with c.
  const double first = estimate_stable_dt(s, false).value();
  ASSERT_TRUE(s.cfl_cache.has_value());
  EXPECT_EQ(first, *s.cfl_cache / 2.0);
  EXPECT_EQ(*s.cfl_cache, dt);  // the same deterministic start vector
  s.cfl_cache = 0.5;
  EXPECT_EQ(estimate_stable_dt(s, false).value(), 0.25);  // cached: nothing recomputed
  EXPECT_EQ(estimate_stable_dt(s, true).value(), first);

  // An interrupt ends the estimate within eight applications and caches nothing.
  s.cfl_cache.reset();
  int asked = 0;
  const auto interrupted = estimate_stable_dt(s, true, [&]() -> std::optional<std::string> {
    if (++asked < 3) return std::nullopt;
    return std::string("KeyboardInterrupt: ");
  });
  EXPECT_EQ(interrupted.error(), "KeyboardInterrupt: ");
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(s.cfl_cache.has_value());

  EXPECT_EQ(explicit_substeps(2.5, 1.0), 3u);
  EXPECT_EQ(explicit_substeps(1.0, 1.0), 1u);
  EXPECT_EQ(explicit_substeps(0.3, 1.0), 1u);
  EXPECT_EQ(explicit_substeps(0.0, 1.0), 1u);
}

TEST(StableStep, StartVectorIsDeterministic) {
  const auto x = stability_start_vector(1000);
  EXPECT_EQ(x, stability_start_vector(1000));
  EXPECT_NEAR(squared_norm(x), 1.0, 1e-14);
  // Entries from the first four outputs of the standard SplitMix64 sequence of seed 0.
  auto box_muller = [](std::uint64_t z1, std::uint64_t z2) {
    const double u1 = (static_cast<double>(z1 >> 11) + 0.5) / 9007199254740992.0;
    const double u2 = (static_cast<double>(z2 >> 11) + 0.5) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  const double x0 = box_muller(0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL);
  const double x1 = box_muller(0x06C45D188009454FULL, 0xF88BB8A8724C81ECULL);
  const auto two = stability_start_vector(2);
  const double len = std::sqrt(x0 * x0 + x1 * x1);
  EXPECT_NEAR(two[0], x0 / len, 1e-15);
  EXPECT_NEAR(two[1], x1 / len, 1e-15);
}
