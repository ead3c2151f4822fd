/*
 * Drives one state entry with a pulse, records another, and divides the two spectra bin by bin.
 * transfer_function runs the transient first, then samples the pulse again at the frame times, so
 * that drive and response have the same length and time grid when spectral_ratio transforms them.
 * Failures of the run or the pulse are returned as text, whereas unequal lengths are an internal
 * error.
 */
#include "td/transfer_function.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"
#include "td/real_fft.hpp"

namespace quellon::td {

TransferFunction spectral_ratio(std::span<const double> drive, std::span<const double> response, double dt) {
  if (drive.size() != response.size()) internal_error("drive and response lengths differ");
  const std::size_t n = response.size();
  TransferFunction out;
  // Leaves before a transform of length zero is planned and before span becomes a zero divisor.
  if (n == 0) return out;
  RealFft plan(n);
  const std::vector<std::complex<double>> x = plan.forward(drive);
  const std::vector<std::complex<double>> y = plan.forward(response);
  double peak = 0.0;
  for (const auto& z : x) {
    const double m = std::hypot(z.real(), z.imag());
    if (m > peak) peak = m;  // a NaN magnitude never wins
  }
  // With an all-zero drive the threshold is 0 and the strict comparison below rejects each bin, so
  // nothing is divided by zero.
  const double threshold = 0.01 * peak;
  const double span = dt * static_cast<double>(n);
  const std::size_t bins = std::min(x.size(), y.size());
  out.frequencies.reserve(bins);
  out.h.reserve(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    out.frequencies.push_back(static_cast<double>(k) / span);
    const double re_x = x[k].real(), im_x = x[k].imag(), re_y = y[k].real(), im_y = y[k].imag();
    if (std::hypot(re_x, im_x) > threshold) {
      const double d = re_x * re_x + im_x * im_x;
      // For X = 3 + 4i and Y = 10 + 5i, d is 25 and the ratio (30 + 20) / 25 + i (15 - 40) / 25 =
      // 2 - i.
      out.h.emplace_back((re_x * re_y + im_x * im_y) / d, (re_x * im_y - im_x * re_y) / d);
    } else {
      // A zero is stored rather than the bin skipped, which keeps h and frequencies aligned by
      // index.
      out.h.emplace_back(0.0, 0.0);
    }
  }
  return out;
}

Result<TransferFunction, std::string> transfer_function(PyTdSession& session, Index source_dof, Index probe_dof,
                                                        Waveform* pulse, double dt, std::size_t steps,
                                                        const RunSettings& settings, const SignalCheck& check_signals) {
  // Refused before the run rather than after it: the transform has a length limit.
  if (steps >= RealFft::MAX_LENGTH)
    return fail(fmt::format("transfer function: {} samples exceed the transform's limit of {}", steps + 1,
                            RealFft::MAX_LENGTH));
  RunSettings run_settings = settings;
  // Also needed for the adaptive method, which run_transient refuses with a nonzero warm-up.
  run_settings.warmup = 0;
  // A single probe makes the recorded frames one column, usable directly as the response series.
  const std::optional<std::vector<Index>> probes(std::vector<Index>{probe_dof});
  auto run = run_transient(session, std::nullopt, steps, PointSource{source_dof}, pulse, dt, probes, run_settings,
                           check_signals);
  if (!run) return fail(std::move(run).error());
  // An interrupted run still succeeds but with fewer rows, which would not match the drive's
  // length.
  if (run->rows != steps + 1) return fail(std::string("transfer function: the run was interrupted"));
  std::vector<double> drive;
  drive.reserve(steps + 1);
  for (std::size_t k = 0; k <= steps; ++k) {
    // pulse is not null here: run_transient has already refused a driven run without a waveform.
    auto w = pulse->sample(static_cast<double>(k) * dt);
    if (!w) return fail(std::move(w).error());
    drive.push_back(*w);
  }
  TransferFunction out = spectral_ratio(drive, run->frames, dt);
  out.warnings = std::move(run->warnings);
  out.fallbacks = std::move(run->fallbacks);
  return out;
}

}  // namespace quellon::td
