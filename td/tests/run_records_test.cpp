/*
 * Checks the small pieces around a time-stepping run, with no mesh or operator built. Text options
 * become a RunSettings or an error carrying a kind and an exact message; a hand-made ten-value
 * state then goes through FrameRecorder, and RunProgress is asked after each step whether a line
 * is due. The last test compares pulse samples with closed-form values. The cases share no state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "td/td.hpp"
#include "td/tests/fixtures.hpp"

using namespace quellon;
using namespace quellon::td;

TEST(RunSettings, Parsing) {
  // With no method given the device decides: exponential on the CPU, explicit on the GPU. A named
  // method overrides that choice.
  const RunSettings d = parse_run_settings(std::nullopt, "cpu", 40, 0, true).value();
  EXPECT_EQ(d.method, RunMethod::Exponential);
  EXPECT_FALSE(d.gpu);
  EXPECT_EQ(parse_run_settings(std::nullopt, "gpu", 40, 0, true)->method, RunMethod::Explicit);
  EXPECT_EQ(parse_run_settings("adaptive", "gpu", 40, 0, true)->method, RunMethod::Adaptive);
  EXPECT_EQ(parse_run_settings("explicit", "cpu", 12, 3, false)->krylov_dim, 12u);
  // The device is examined first.
  const auto bad = parse_run_settings("sideways", "GPU", 40, 0, true);
  EXPECT_EQ(bad.error().kind, ErrorKind::Value);
  EXPECT_EQ(bad.error().message, "device must be 'cpu' or 'gpu'");
  EXPECT_EQ(parse_run_settings("Explicit", "cpu", 40, 0, true).error().message,
            "method must be 'exponential', 'explicit', or 'adaptive'");
  EXPECT_EQ(parse_run_settings(std::nullopt, "cpu ", 40, 0, true).error().message, "device must be 'cpu' or 'gpu'");
  // A Krylov dimension of 0 is refused only where exponential frames would run.
  for (const auto& [method, warmup] : {std::pair{std::optional<std::string_view>{}, 0}, {"exponential", 0},
                                       {"explicit", 2}}) {
    // The explicit case is refused because of its 2 warm-up frames, which run exponentially and so
    // need a basis. With a warm-up of 0 the same method accepts dimension 0 below.
    const auto r = parse_run_settings(method, "cpu", 0, warmup, true);
    EXPECT_EQ(r.error().kind, ErrorKind::Value);
    EXPECT_EQ(r.error().message, "krylov_dim must be >= 1");
  }
  EXPECT_TRUE(parse_run_settings("explicit", "cpu", 0, 0, true).ok());
  EXPECT_TRUE(parse_run_settings("adaptive", "cpu", 0, 0, true).ok());
  EXPECT_TRUE(parse_run_settings(std::nullopt, "gpu", 0, 0, true).ok());
  EXPECT_EQ(d.atol, 1e-8);
  EXPECT_EQ(d.rtol, 1e-4);
  EXPECT_EQ(d.min_step_fraction, 1e-10);
}

TEST(RunRecords, RecorderAndProgress) {
  // Indices are recorded in the order asked, duplicates included. The reserve is 3 values x (4 +
  // 1) frames = 15, one frame more than the count passed in.
  FrameRecorder probes(std::vector<Index>{5, 5, 0}, 10, 4);
  EXPECT_EQ(probes.n_rec, 3u);
  EXPECT_GE(probes.frames.capacity(), 15u);
  const std::vector<double> state{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  probes.push_frame(state);
  EXPECT_EQ(probes.frames, (std::vector<double>{5, 5, 0}));
  // An empty list records nothing, while nullopt records the whole state, so the two must stay
  // distinct.
  FrameRecorder none(std::vector<Index>{}, 10, 4);
  none.push_frame(state);
  EXPECT_TRUE(none.frames.empty());
  FrameRecorder whole(std::nullopt, 10, 1);
  whole.push_frame(state);
  EXPECT_EQ(whole.frames, state);
  // Index 10 is one past a ten-value state. Construction accepts it, and the throw comes from the
  // first push.
  FrameRecorder beyond(std::vector<Index>{10}, 10, 1);
  EXPECT_THROW(beyond.push_frame(state), InternalError);

  auto due = [](std::size_t steps) {
    const RunProgress p("run", steps, true);
    std::vector<std::size_t> frames;
    for (std::size_t done = 1; done <= steps; ++done)
      if (p.line_after(done)) frames.push_back(done);
    return frames;
  };
  // Lines fall on multiples of steps / 10 in whole numbers, but at least 1: 25 gives 2, 100 gives
  // 10, 5 gives 1. The final step gets no line, hence no 100 and no 5.
  EXPECT_EQ(due(25), (std::vector<std::size_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}));
  EXPECT_EQ(due(100), (std::vector<std::size_t>{10, 20, 30, 40, 50, 60, 70, 80, 90}));
  EXPECT_EQ(due(5), (std::vector<std::size_t>{1, 2, 3, 4}));
  EXPECT_TRUE(due(0).empty());
  EXPECT_FALSE(RunProgress("run", 25, false).line_after(2));
  const auto line = RunProgress("transient", 100, true).line_after(30);
  ASSERT_TRUE(line);
  // Only the fixed prefix and the closing parenthesis are compared.
  EXPECT_EQ(line->substr(0, 18), "transient 30/100  ");
  EXPECT_EQ(line->substr(line->size() - 1), ")");
  ::testing::internal::CaptureStderr();
  run_line("hello");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "  [quellon-td] hello\n");
}

TEST(Waveform, NativePulse) {
  PulseWaveform w(GaussianPulse{1.0, 0.5, std::nullopt});
  EXPECT_EQ(w.sample(1.0).value(), 1.0);
  // One width past the centre: ((1.5 - 1.0) / 0.5)^2 = 1, so the envelope is exp(-1).
  EXPECT_NEAR(w.sample(1.5).value(), std::exp(-1.0), 1e-15);
  PulseWaveform carrier(GaussianPulse{0.0, 1.0, 2.0});
  // A carrier of 2 cycles per unit time has turned a quarter period at 0.125, so the cosine is
  // zero up to rounding.
  EXPECT_NEAR(carrier.sample(0.125).value(), std::exp(-0.015625) * std::cos(0.5 * M_PI), 1e-15);
}
