#include <gtest/gtest.h>

#include <cmath>

#include "td/td.hpp"
#include "td/tests/fixtures.hpp"

using namespace quellon;
using namespace quellon::td;

TEST(KclController, StepFactors) {
  const RunSettings s;
  EXPECT_EQ(accepted_factor(1.0, 1e-12, s), 0.2);  // 0.9 (1e-12)^0.1 = 0.057 is raised
  EXPECT_EQ(accepted_factor(1e-12, 0.0, s), 5.0);  // 0.9 (1e-12)^-0.175 = 113 is cut
  EXPECT_NEAR(accepted_factor(0.5, 0.0, s), 0.9 * std::pow(0.5, -0.175), 1e-15);
  EXPECT_NEAR(accepted_factor(0.5, 0.3, s), 0.9 * std::pow(0.5, -0.175) * std::pow(0.3, 0.1), 1e-15);
  EXPECT_NEAR(rejected_factor(10.0, s), 0.6015, 1e-4);
  EXPECT_EQ(rejected_factor(1e6, s), 0.2);
}

TEST(KclController, ErrorNorm) {
  const std::vector<double> e{1e-8, 0.0}, y_old{0.0, 1.0}, y_new{0.0, 1.0};
  // scale = atol + rtol max(|y_old|, |y_new|): 1e-8 and 1e-8 + 1e-4.
  EXPECT_NEAR(*kcl_error_norm(e, y_old, y_new, 1e-8, 1e-4), std::sqrt(0.5), 1e-15);
  const std::vector<double> bad{0.0, std::nan("")};
  EXPECT_FALSE(kcl_error_norm(e, y_old, bad, 1e-8, 1e-4));
  EXPECT_EQ(*kcl_error_norm({}, {}, {}, 1e-8, 1e-4), 0.0);
}

namespace {

struct Frames {
  PyTdSession s = box_cavity_session(1, 1, 1, 1.0, 1.0, 1.0, 2, "upwind", 1.0).value();
  LinearMap a{s.op};
  KclWorkspace ws;
  RunSettings settings;
  std::vector<double> y = quellon::td::testing::random_state(s.op.n_dof(), 4);
  std::vector<double> work;
};

}  // namespace

TEST(KclController, FramesEndOnTheirBoundary) {
  Frames f;
  KclController ctl(0.05);
  std::vector<double> times;
  const SourceAt source = [&](double t, double) -> Result<StageDrive, std::string> {
    times.push_back(t);
    return StageDrive{};
  };
  for (int frame = 0; frame < 4; ++frame) ASSERT_TRUE(kcl_frame(f.a, f.ws, f.y, f.work, frame * 0.05, 0.05, 1.0, f.settings, ctl, source));
  EXPECT_GE(ctl.stats.accepted, 4u);
  EXPECT_EQ(times.size(), ctl.stats.accepted + ctl.stats.rejected);
  EXPECT_EQ(times.front(), 0.0);
  EXPECT_LE(ctl.stats.h_min, ctl.stats.h_max);
  // The same frames again from the start reproduce the state exactly.
  Frames g;
  KclController again(0.05);
  for (int frame = 0; frame < 4; ++frame) ASSERT_TRUE(kcl_frame(g.a, g.ws, g.y, g.work, frame * 0.05, 0.05, 1.0, g.settings, again, {}));
  EXPECT_EQ(f.y, g.y);
  // A failing source ends the frame with its text.
  const SourceAt failing = [](double, double) -> Result<StageDrive, std::string> {
    return fail(std::string("TypeError: x"));
  };
  EXPECT_EQ(kcl_frame(f.a, f.ws, f.y, f.work, 0.0, 0.05, 1.0, f.settings, ctl, failing).error(), "TypeError: x");
}

// A step that stops a rounding sliver short of the frame end closes the frame instead
// of taking a sliver step (which would drive the proposal below the floor), and a step
// cut to the frame end keeps the larger uncut proposal.
TEST(KclController, RoundingSliversAndCutSteps) {
  Frames f;
  const double dt = 0.01;
  KclController nearly(dt * (1.0 - 1e-15));
  ASSERT_TRUE(kcl_frame(f.a, f.ws, f.y, f.work, 0.0, dt, 1.0, f.settings, nearly, {}));
  EXPECT_EQ(nearly.stats.accepted, 1u);

  const auto zero = [](std::span<const double>, std::span<double> out) { std::fill(out.begin(), out.end(), 0.0); };
  const LinearMap still(f.y.size(), zero);
  KclController big(10.0 * dt);
  ASSERT_TRUE(kcl_frame(still, f.ws, f.y, f.work, 0.0, dt, 1.0, f.settings, big, {}));
  EXPECT_EQ(big.stats.accepted, 1u);
  EXPECT_EQ(big.h, 10.0 * dt);  // the cut step's proposal 5 dt is smaller
}

TEST(KclController, CollapseIsReported) {
  // A stiff decay the tolerances cannot follow above 1e-10 dt.
  std::vector<double> y(4, 1.0), work;
  const auto stiff = [](std::span<const double> x, std::span<double> out) {
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = -1e14 * x[i];
  };
  const LinearMap a(4, stiff);
  KclWorkspace ws;
  RunSettings s;
  KclController ctl(1.0);
  const auto r = kcl_frame(a, ws, y, work, 0.0, 1.0, 1.0, s, ctl, {});
  ASSERT_FALSE(r);
  const std::string prefix = "adaptive stepper: step size collapsed below 1e-10·dt after ";
  EXPECT_EQ(r.error().substr(0, prefix.size()), prefix);
  EXPECT_NE(r.error().find("rejected substeps. The operator is likely too stiff for the controller's fixed "
                           "tolerances (atol=1e-8, rtol=1e-4); method='exponential' or 'explicit' run it."),
            std::string::npos)
      << r.error();
  // Non-finite substeps are never accepted: each shrinks h by 0.9 * 10^-0.175; when the
  // last one was not finite the text says so.
  EXPECT_GT(ctl.stats.rejected, 0u);
  const auto huge = [](std::span<const double> x, std::span<double> out) {
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = 1e300 * x[i];
  };
  std::vector<double> z(4, 1e300);
  KclController again(1.0);
  const auto h = kcl_frame(LinearMap(4, huge), ws, z, work, 0.0, 1.0, 1.0, s, again, {});
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().find("Its last substep gave a state or an error estimate that is not finite"),
            std::string::npos)
      << h.error();
}
