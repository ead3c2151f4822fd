#pragma once
// The Gaussian drive pulse of the time-domain runs, evaluated natively:
//   g(t) = exp(-((t - t0)/tau)^2)                          without a carrier
//   g(t) = exp(-((t - t0)/tau)^2) * cos((t - t0)*(2*pi*f0)) with carrier f0
// No unit is converted. GaussianPulse refuses non-finite values and tau = 0, which
// would drive with NaN.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "td/cut_run.hpp"

namespace quellon::td {

struct GaussianPulse {
  double t0 = 0.0;
  double tau = 1.0;
  std::optional<double> f0;  // carrier frequency; absent for the bare Gaussian
};

inline double gaussian_envelope(double t0, double tau, double t) {
  double q = (t - t0) / tau;
  return std::exp(-(q * q));
}

// The carrier's angular factor 2*pi*f0, formed once before the product with t - t0.
inline double carrier_omega(double f0) { return 6.283185307179586 * f0; }

inline double modulated_gaussian(double t0, double tau, double omega, double t) {
  double d = t - t0;
  const double envelope = gaussian_envelope(t0, tau, t);
  // Far from t0 the carrier's argument may overflow; the pulse is 0 there.
  return envelope == 0.0 ? 0.0 : envelope * std::cos(d * omega);
}

inline double evaluate(const GaussianPulse& p, double t) {
  return p.f0 ? modulated_gaussian(p.t0, p.tau, carrier_omega(*p.f0), t)
              : gaussian_envelope(p.t0, p.tau, t);
}

// The drive function of a run: one sample per call, or the text of why none could be
// taken (a Python callable that raised).
class Waveform {
 public:
  virtual ~Waveform() = default;
  virtual Result<double, std::string> sample(double t) = 0;
  // The carrier frequency the drive is centred on, when it has one (in the units of t's
  // reciprocal).
  virtual std::optional<double> carrier() const { return std::nullopt; }
  // The drive's own envelope at t_end against its peak over t >= 0, when the drive knows
  // its envelope (the native pulse).
  virtual std::optional<EndLevel> own_end_level(double /*t_end*/) const { return std::nullopt; }
};

// The native pulse as a run's drive: no call into Python per sample.
class PulseWaveform final : public Waveform {
 public:
  explicit PulseWaveform(const GaussianPulse& p) : pulse_(p) {}
  Result<double, std::string> sample(double t) override { return evaluate(pulse_, t); }
  std::optional<double> carrier() const override { return pulse_.f0; }
  std::optional<EndLevel> own_end_level(double t_end) const override {
    const auto envelope = [&](double t) { return gaussian_envelope(pulse_.t0, pulse_.tau, t); };
    return EndLevel{envelope(t_end), pulse_.t0 >= 0.0 ? 1.0 : envelope(0.0), t_end < pulse_.t0};
  }

 private:
  GaussianPulse pulse_;
};

}  // namespace quellon::td
