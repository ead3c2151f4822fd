#pragma once
// Whether a driven run ends before its drive, or the waves through its ports, have died
// down: the spectra (S-parameters, transfer functions) of a record cut while a signal
// still runs are not those of the response. A signal is judged by its envelope at the
// last frame, not by its value there, which an oscillation may have near a zero (a
// WR-90 pulse on a 10 GHz carrier cut at 0.925 ns: its envelope at 68 % of its peak,
// its value there 0).
#include <cstddef>
#include <span>
#include <vector>

namespace quellon::td {

// Above this share of its peak a signal at the record's end cuts the record.
inline constexpr double STILL_RUNNING = 0.05;

// A signal's envelope at the record's end and its largest |value| (a drive that knows its
// envelope: that envelope's peak, which the record may end before).
struct EndLevel {
  double last = 0.0;
  double peak = 0.0;
  bool before_peak = false;
  bool cut() const { return peak > 0.0 && (before_peak || last > STILL_RUNNING * peak); }
};

// The period of the strongest oscillation of samples `spacing` apart: that of the peak
// of their spectrum, 0 when it lies at zero frequency (a signal that does not swing).
double dominant_period(std::span<const double> samples, double spacing);

// The end level of samples `spacing` apart, against the largest of `magnitudes` (one
// per sample: |sample|, or a larger bound of the signal near it): for a signal that
// swings, the largest of them over the last half period of its strongest oscillation
// (|sin| repeats every half period), at least the last spacing; for one that does not,
// |latest|, its value at the end.
EndLevel end_level(std::span<const double> samples, std::span<const double> magnitudes, double spacing,
                   double latest);
// The same for a record whose last sample is its end and its own bound.
EndLevel end_level(std::span<const double> samples, double spacing);

// One value per frame of a run's drive from the samples its integrators take (any
// times, any order): the sample nearest each frame time k dt (k = 0 .. steps) and the
// largest |value| of the samples nearest it.
class FrameSampler {
 public:
  FrameSampler(double dt, std::size_t steps);
  void add(double t, double value);
  EndLevel end_level() const;

 private:
  double dt_;
  std::vector<double> nearest_, distance_, largest_;
  double latest_t_ = -1.0, latest_ = 0.0;
};

}  // namespace quellon::td
