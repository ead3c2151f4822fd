#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "td/td.hpp"
#include "td/tests/fixtures.hpp"
#include "td/tests/model_fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::random_state;

namespace {

// The DFT by its definition, in long double.
std::vector<std::complex<long double>> naive_dft(const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<long double>> out(n / 2 + 1);
  const long double pi = 3.141592653589793238462643383279502884L;
  for (std::size_t k = 0; k < out.size(); ++k)
    for (std::size_t j = 0; j < n; ++j) {
      const long double angle = -2.0L * pi * static_cast<long double>((k * j) % n) / static_cast<long double>(n);
      out[k] += static_cast<long double>(x[j]) * std::complex<long double>(std::cos(angle), std::sin(angle));
    }
  return out;
}

}  // namespace

TEST(RealFft, AnyLengthMatchesTheDefinition) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 40; ++n) lengths.push_back(n);
  // 67, 97, 127 and 1009 are primes above 64 (the chirp path); 128 and 2 * 3 * 5 * 61
  // stay on the mixed-radix path.
  for (std::size_t n : {64, 67, 97, 127, 128, 1009, 1830}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::vector<double> x = random_state(n, static_cast<unsigned>(n));
    RealFft plan(n);
    const auto got = plan.forward(x);
    const auto want = naive_dft(x);
    ASSERT_EQ(got.size(), n / 2 + 1);
    long double worst = 0.0L, scale = 0.0L;
    for (std::size_t k = 0; k < got.size(); ++k) {
      worst = std::max(worst, std::abs(std::complex<long double>(got[k].real(), got[k].imag()) - want[k]));
      scale = std::max(scale, std::abs(want[k]));
    }
    EXPECT_LE(static_cast<double>(worst), 1e-12 * static_cast<double>(scale));
    // One plan serves several transforms.
    EXPECT_EQ(plan.forward(x), got);
  }
  EXPECT_FALSE(RealFft::uses_bluestein(64));
  EXPECT_FALSE(RealFft::uses_bluestein(1830));
  EXPECT_TRUE(RealFft::uses_bluestein(67));
  EXPECT_TRUE(RealFft::uses_bluestein(2 * 1009));
}

TEST(TransferFunction, BinsFrequenciesAndThreshold) {
  // N = 5: three bins 0, 1/(5 dt), 2/(5 dt); N = 6: four bins ending at 1/(2 dt).
  const TransferFunction five = spectral_ratio(std::vector<double>(5, 1.0), std::vector<double>(5, 0.0), 0.5);
  EXPECT_EQ(five.frequencies, (std::vector<double>{0.0, 1.0 / 2.5, 2.0 / 2.5}));
  const TransferFunction six = spectral_ratio(std::vector<double>(6, 1.0), std::vector<double>(6, 0.0), 0.5);
  EXPECT_EQ(six.frequencies.size(), 4u);
  EXPECT_EQ(six.frequencies.back(), 1.0);
  // A drive of 1 + b cos(2 pi n / 8): bin 1 holds b/2 of the peak bin 0, kept only above 1 %.
  const auto drive = [](double b) {
    std::vector<double> d(8);
    for (int n = 0; n < 8; ++n) d[n] = 1.0 + b * std::cos(2.0 * 3.141592653589793 * n / 8.0);
    return d;
  };
  const std::vector<double> response = random_state(8, 4);
  const auto below = spectral_ratio(drive(0.0199), response, 1.0);
  const auto above = spectral_ratio(drive(0.0201), response, 1.0);
  EXPECT_EQ(below.h[1], std::complex<double>(0.0, 0.0));
  EXPECT_NE(above.h[1], std::complex<double>(0.0, 0.0));
  for (int k = 2; k < 5; ++k) EXPECT_EQ(above.h[k], std::complex<double>(0.0, 0.0));
  // H = Y / X on the kept bins.
  const auto x = naive_dft(drive(0.0201)), y = naive_dft(response);
  for (int k = 0; k < 2; ++k) {
    const std::complex<long double> ratio = y[k] / x[k];
    EXPECT_NEAR(above.h[k].real(), static_cast<double>(ratio.real()), 1e-12);
    EXPECT_NEAR(above.h[k].imag(), static_cast<double>(ratio.imag()), 1e-12);
  }
  // A zero drive (and a NaN one) gives zero everywhere, never NaN.
  for (const double v : {0.0, std::numeric_limits<double>::quiet_NaN()})
    for (const auto& h : spectral_ratio(std::vector<double>(7, v), std::vector<double>(7, 1.0), 1.0).h)
      EXPECT_EQ(h, std::complex<double>(0.0, 0.0));
  EXPECT_TRUE(spectral_ratio({}, {}, 1.0).h.empty());
  EXPECT_EQ(td::testing::internal_message([] { (void)spectral_ratio(std::vector<double>(3), std::vector<double>(4), 1.0); }),
            "drive and response lengths differ");
}

TEST(TransferFunction, RunFromTheZeroState) {
  PyTdSession s = box_cavity_session(1, 1, 1, 1.0, 0.5, 0.75, 2, "upwind", 1.0).value();
  const GaussianPulse pulse{0.5, 0.2, std::nullopt};
  PulseWaveform w(pulse);
  RunSettings settings;
  // steps = 0: one sample, the zero initial state, H = 0.
  const TransferFunction one = transfer_function(s, 3, 3, &w, 0.05, 0, settings, {}).value();
  EXPECT_EQ(one.frequencies, std::vector<double>{0.0});
  ASSERT_EQ(one.h.size(), 1u);
  EXPECT_EQ(one.h[0], std::complex<double>(0.0, 0.0));
  // The ratio of the probe's trace to the pulse samples.
  const Index source = 6 * 7 + 1, probe = 6 * 12 + 2;
  const std::size_t steps = 96;
  const TransferFunction tf = transfer_function(s, source, probe, &w, 0.05, steps, settings, {}).value();
  const std::optional<std::vector<Index>> probes(std::vector<Index>{probe});
  const auto run =
      run_transient(s, std::nullopt, steps, PointSource{source}, &w, 0.05, probes, settings, {}).value();
  std::vector<double> d;
  for (std::size_t k = 0; k <= steps; ++k) d.push_back(evaluate(pulse, static_cast<double>(k) * 0.05));
  const TransferFunction direct = spectral_ratio(d, run.frames, 0.05);
  EXPECT_EQ(tf.h, direct.h);
  EXPECT_EQ(tf.frequencies, direct.frequencies);
  // Failures: the run's text, the pulse's text; a missing pulse is the run's refusal.
  EXPECT_EQ(transfer_function(s, 1u << 30, 0, &w, 0.05, 4, settings, {}).error(),
            fmt::format("source DOF {} out of range (n_dof = {})", 1u << 30, s.op.n_dof()));
  EXPECT_EQ(transfer_function(s, 0, 0, nullptr, 0.05, 4, settings, {}).error(), "a driven run needs a waveform");
  td::testing::RecordingWaveform failing(1.0, 6);  // the run samples 5 times, the drive fails on its second
  EXPECT_EQ(transfer_function(s, 0, 0, &failing, 0.05, 4, settings, {}).error(), "boom");
  EXPECT_EQ(failing.times.size(), 7u);
  EXPECT_EQ(transfer_function(s, 0, 0, &w, 0.05, RealFft::MAX_LENGTH, settings, {}).error(),
            fmt::format("transfer function: {} samples exceed the transform's limit of {}", RealFft::MAX_LENGTH + 1,
                        RealFft::MAX_LENGTH));
}
