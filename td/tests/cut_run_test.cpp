#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "td/cut_run.hpp"
#include "td/time_unit.hpp"
#include "td/waveform.hpp"

using namespace quellon;
using namespace quellon::td;

namespace {

// The README's pulse (10 GHz carrier, t0 0.8 ns, tau 0.2 ns) at t seconds.
double readme_pulse(double t) {
  const double q = (t - 0.8e-9) / 0.2e-9;
  return std::exp(-q * q) * std::cos(2.0 * std::numbers::pi * 10e9 * (t - 0.8e-9));
}

std::vector<double> readme_frames(std::size_t steps, double dt) {
  std::vector<double> x(steps + 1);
  for (std::size_t k = 0; k <= steps; ++k) x[k] = readme_pulse(static_cast<double>(k) * dt);
  return x;
}

}  // namespace

TEST(CutRun, DominantPeriodIsTheSpectrumsPeak) {
  // A 10 GHz carrier under its envelope, a bare Gaussian (no swing: 0) and a record too
  // short to tell.
  EXPECT_NEAR(dominant_period(readme_frames(999, 5e-12), 5e-12), 100e-12, 2e-12);
  std::vector<double> bump(200);
  for (std::size_t k = 0; k < bump.size(); ++k) bump[k] = std::exp(-std::pow((static_cast<double>(k) - 80.0) / 20.0, 2));
  EXPECT_EQ(dominant_period(bump, 1.0), 0.0);
  EXPECT_EQ(dominant_period(std::vector<double>{1.0}, 1.0), 0.0);
}

TEST(CutRun, TheEnvelopeNotTheValueAtTheLastFrameJudgesTheEnd) {
  // 185 frames of 5 ps end at 0.925 ns, where the carrier is at a zero and the envelope
  // at 68 % of its peak; the frames before and after, and the whole run's 5 ns.
  const double dt = 5e-12;
  for (const std::size_t steps : {184u, 185u, 186u}) {
    const std::vector<double> x = readme_frames(steps, dt);
    const double envelope = std::exp(-std::pow((static_cast<double>(steps) * dt - 0.8e-9) / 0.2e-9, 2));
    const EndLevel level = end_level(x, dt);
    EXPECT_TRUE(level.cut()) << steps;
    // The largest value over the last half period (50 ps): between the envelope at the
    // end and half a period before.
    const double before = std::exp(-std::pow((static_cast<double>(steps) * dt - 50e-12 - 0.8e-9) / 0.2e-9, 2));
    EXPECT_GE(level.last / level.peak, 0.95 * envelope) << steps;
    EXPECT_LE(level.last / level.peak, before) << steps;
  }
  EXPECT_NEAR(readme_frames(185, dt).back(), 0.0, 1e-12);  // what the old check read
  EXPECT_FALSE(end_level(readme_frames(999, dt), dt).cut());
  // A signal that does not swing is judged by its value at the end.
  std::vector<double> fall{0.0, 1.0, 0.5, 0.04};
  EXPECT_FALSE(end_level(fall, 1.0).cut());
  fall.back() = 0.06;
  EXPECT_TRUE(end_level(fall, 1.0).cut());
  EXPECT_FALSE(end_level(std::vector<double>{0.0, 0.0}, 1.0).cut());  // nothing ran
}

TEST(CutRun, FrameSamplerKeepsTheSampleNearestEachFrame) {
  // Samples at stage times inside frames of 1: the one nearest each frame's time and the
  // largest |value| near it.
  FrameSampler s(1.0, 3);
  for (const auto& [t, w] : {std::pair{0.0, 0.0}, {0.4, 5.0}, {1.1, -1.0}, {0.9, 2.0}, {2.0, 0.5}, {2.3, -0.2}})
    s.add(t, w);
  const EndLevel level = s.end_level();
  EXPECT_EQ(level.peak, 5.0);
  EXPECT_EQ(level.last, 0.2);  // no swing: the latest sample, t = 2.3
  // The native pulse answers with its own envelope.
  const PulseWaveform pulse({0.8e-9, 0.2e-9, 10e9});
  const EndLevel own = pulse.own_end_level(0.925e-9).value();
  EXPECT_NEAR(own.last, std::exp(-0.390625), 1e-15);
  EXPECT_EQ(own.peak, 1.0);
  // Cut before its centre: judged against the envelope's own peak, which is still to come
  // (exp(-4) = 1.8 % of it), and cut however low it is.
  const EndLevel early = pulse.own_end_level(0.4e-9).value();
  EXPECT_EQ(early.peak, 1.0);
  EXPECT_NEAR(early.last, std::exp(-4.0), 1e-15);
  EXPECT_TRUE(early.before_peak && early.cut());
  // Centred before the run's start: its peak over the run is at t = 0.
  const EndLevel late = PulseWaveform({-0.1e-9, 0.2e-9, 10e9}).own_end_level(0.2e-9).value();
  EXPECT_NEAR(late.peak, std::exp(-0.25), 1e-15);
  EXPECT_FALSE(late.before_peak);
}

TEST(TimeUnit, SecondsOnlyForTheSpeedOfLightInADecimalUnitOfTheMetre) {
  for (const double c : {299792458.0, 2.99792458e11, 2.99792458e14, 2.99792458e5})
    EXPECT_TRUE(TimeUnit::of_session(c).seconds) << c;
  for (const double c : {1.0, 2.0, 3e8, 0.0, -299792458.0, std::nan("")})
    EXPECT_FALSE(TimeUnit::of_session(c).seconds) << c;
  const TimeUnit si = TimeUnit::of_session(299792458.0), own = TimeUnit::of_session(1.0);
  EXPECT_EQ(si.named_time(258e-3), "258 ms");
  EXPECT_EQ(own.named_time(0.258), "0.258 in the session's time unit");
  EXPECT_EQ(si.named_frequency(2.6194), "2.6194e0 Hz");
  EXPECT_EQ(own.named_frequency(2.6194), "2.6194 in the inverse of the session's time unit");
  EXPECT_EQ(own.frequency(1.94), "1.94");
}
