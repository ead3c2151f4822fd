/*
 * Measures how strong a signal still is when its record ends, relative to its peak. Samples taken
 * at irregular times are sorted into uniform frames, which keep the closest value and the largest
 * magnitude. The closest values go through an FFT to find the main period, and the largest
 * magnitudes are then scanned over the last half of it. A signal without such a period is judged
 * by its latest value instead.
 */
#include "td/cut_run.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>

#include "common/numeric_cast.hpp"
#include "td/real_fft.hpp"

namespace quellon::td {

double dominant_period(std::span<const double> samples, double spacing) {
  if (samples.size() < 2 || !(spacing > 0.0)) return 0.0;
  // Zero-padded to a power of two at least twice as long: bins half as wide.
  const std::size_t n = std::bit_ceil(2 * samples.size());
  std::vector<double> padded(n, 0.0);
  std::copy(samples.begin(), samples.end(), padded.begin());
  RealFft fft(n);
  const std::vector<std::complex<double>> bins = fft.forward(padded);
  // The strict comparison keeps the lowest of equally strong bins, so an all-zero signal stays at
  // bin 0 and has period 0. Bin k means k cycles in n spacings: n = 16 and top = 4 give 4
  // spacings.
  std::size_t top = 0;
  for (std::size_t k = 1; k < bins.size(); ++k)
    if (std::abs(bins[k]) > std::abs(bins[top])) top = k;
  if (top == 0) return 0.0;
  return static_cast<double>(n) * spacing / static_cast<double>(top);
}

EndLevel end_level(std::span<const double> samples, std::span<const double> magnitudes, double spacing,
                   double latest) {
  EndLevel out;
  if (magnitudes.empty()) return out;
  for (const double m : magnitudes)
    if (std::isfinite(m)) out.peak = std::max(out.peak, std::fabs(m));
  const double period = dominant_period(samples, spacing);
  if (period == 0.0) {
    out.last = std::isfinite(latest) ? std::fabs(latest) : 0.0;
    return out;
  }
  // A period of 8 spacings gives back = 4, so the last five samples are scanned.
  const double window = std::max(0.5 * period, spacing);
  // The samples within `window` of the last; the quotient is at most about 4 n.
  const double back = std::min(std::floor(window / spacing), static_cast<double>(magnitudes.size() - 1));
  const std::size_t first = magnitudes.size() - 1 - saturating_cast<std::size_t>(back);
  for (std::size_t k = first; k < magnitudes.size(); ++k)
    if (std::isfinite(magnitudes[k])) out.last = std::max(out.last, std::fabs(magnitudes[k]));
  return out;
}

EndLevel end_level(std::span<const double> samples, double spacing) {
  return end_level(samples, samples, spacing, samples.empty() ? 0.0 : samples.back());
}

FrameSampler::FrameSampler(double dt, std::size_t steps)
    : dt_(dt),
      nearest_(steps + 1, 0.0),
      distance_(steps + 1, std::numeric_limits<double>::infinity()),
      largest_(steps + 1, 0.0) {}

void FrameSampler::add(double t, double value) {
  if (!std::isfinite(t) || !std::isfinite(value) || !(t >= 0.0)) return;
  const double frame = std::round(t / dt_);
  // Rejects samples past the last frame before the cast and the indexing; they do not move latest_
  // either.
  if (!(frame < static_cast<double>(nearest_.size()))) return;
  const auto k = saturating_cast<std::size_t>(frame);
  largest_[k] = std::max(largest_[k], std::fabs(value));
  if (t >= latest_t_) {
    latest_t_ = t;
    latest_ = value;
  }
  const double d = std::fabs(t - frame * dt_);
  if (d < distance_[k]) {
    distance_[k] = d;
    nearest_[k] = value;
  }
}

// The td:: is needed because the member's name hides the free functions.
EndLevel FrameSampler::end_level() const { return td::end_level(nearest_, largest_, dt_, latest_); }

}  // namespace quellon::td
