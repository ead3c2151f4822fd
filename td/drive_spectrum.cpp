#include "td/drive_spectrum.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "common/text_format.hpp"
#include "core/constants.hpp"
#include "td/real_fft.hpp"

namespace quellon::td {
namespace {

// Samples per frame step, fewer (down to two) on long runs; the drive's spectrum is
// seen up to this many times the frames' Nyquist frequency.
constexpr std::size_t OVERSAMPLING = 8;
constexpr std::size_t MAX_SAMPLES = std::size_t{1} << 20;
// The share of the record over which its end is tapered to zero.
constexpr double TAPER = 0.1;

}  // namespace

Result<std::optional<std::string>, std::string> nyquist_warning(
    const std::function<Result<double, std::string>(double)>& sample, double dt, std::size_t steps,
    TimeUnit unit) {
  if (steps < 16) return std::optional<std::string>{};
  const std::size_t per = std::clamp<std::size_t>(MAX_SAMPLES / steps, 2, OVERSAMPLING);
  const std::size_t n = steps * per + 1;
  const double h = dt / static_cast<double>(per);
  std::vector<double> w(n);
  const std::size_t taper_from = n - static_cast<std::size_t>(TAPER * static_cast<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    QUELLON_TRY(v, sample(static_cast<double>(i) * h));
    double weight = 1.0;
    if (i >= taper_from) {
      const double u = static_cast<double>(i + 1 - taper_from) / static_cast<double>(n - taper_from);
      weight = 0.5 * (1.0 + std::cos(constants::PI * u));
    }
    w[i] = v * weight;
  }
  RealFft fft(n);
  const std::vector<std::complex<double>> bins = fft.forward(w);
  const double bin_hz = 1.0 / (static_cast<double>(n) * h), nyquist = 0.5 / dt;
  double peak = 0.0;
  for (const auto& b : bins) peak = std::max(peak, std::abs(b));
  if (!(peak > 0.0) || !std::isfinite(peak)) return std::optional<std::string>{};
  double beyond = 0.0;
  std::size_t top = 0;
  for (std::size_t k = 0; k < bins.size(); ++k) {
    const double level = std::abs(bins[k]) / peak;
    if (static_cast<double>(k) * bin_hz >= nyquist) beyond = std::max(beyond, level);
    if (level > NYQUIST_LEVEL) top = k;
  }
  if (!(beyond > NYQUIST_LEVEL)) return std::optional<std::string>{};
  const double top_hz = static_cast<double>(top) * bin_hz;
  // The longest frame step that keeps the spectrum below its Nyquist frequency, rounded
  // down to two digits.
  const double longest = 0.5 / top_hz, decade = std::pow(10.0, std::floor(std::log10(longest)) - 1.0);
  const double advised = std::floor(longest / decade) * decade;
  // Beyond the sampled band the spectrum is not seen: no frame step can be named then.
  const std::string remedy =
      top + 1 < bins.size() * 9 / 10
          ? fmt::format("take dt at most {} (its spectrum falls below {} of its peak above {})",
                        unit.time(advised, 2), text::significant(NYQUIST_LEVEL, 1), unit.frequency(top_hz))
          : fmt::format("its spectrum reaches past {} too: take a much shorter dt or a smoother drive",
                        unit.frequency(0.5 / h));
  return std::optional<std::string>{fmt::format(
      "the drive's spectrum reaches the frames' Nyquist frequency 1/(2 dt) = {} (dt = {}) at {} % of its peak: "
      "port signals, spectra and S-parameters of these frames fold what lies above it onto the band below; {}",
      unit.frequency(nyquist), unit.named_time(dt), text::significant(100.0 * beyond, 2),
      remedy)};
}

}  // namespace quellon::td
