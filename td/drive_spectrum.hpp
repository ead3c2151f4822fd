#pragma once
// Whether a run's drive reaches the Nyquist frequency of its frames. Port signals,
// spectra and S-parameters are taken from the frames, one sample per frame step dt:
// whatever the drive puts into the field above 1 / (2 dt) folds back onto the band
// below it, whichever integrator ran (a WR-90 pulse on a 10 GHz carrier at 40 ps frames
// reads |S21| 0.76 at 12 GHz). The drive is sampled on a grid a few times finer than
// the frames, its end tapered (a record cut while the drive runs is warned of apart),
// and its spectrum compared with its peak.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "td/time_unit.hpp"

namespace quellon::td {

// The part of its peak the drive's spectrum may keep at and above the frames' Nyquist
// frequency: what folds back is at most this part of the spectrum where it is largest.
inline constexpr double NYQUIST_LEVEL = 1e-4;

// The warning for a drive w(t) over `steps` frames of dt seconds whose spectrum reaches
// 1 / (2 dt) above NYQUIST_LEVEL of its peak, or none (also for fewer than 16 frames
// and a drive that is zero throughout); a failing sample ends it. Times and frequencies
// are written in `unit`.
Result<std::optional<std::string>, std::string> nyquist_warning(
    const std::function<Result<double, std::string>(double)>& sample, double dt, std::size_t steps,
    TimeUnit unit = {});

}  // namespace quellon::td
