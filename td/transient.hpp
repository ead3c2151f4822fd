#pragma once
// The transient run: `steps` frames of `dt` seconds from y0 (or zero) with the
// exponential, explicit or adaptive integrator, optionally driven by w(t) times a point
// source or a source vector, recording the whole state or the probes at t = 0 and after
// every frame. Exponential warm-up frames may precede explicit ones.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/index.hpp"
#include "common/result.hpp"
#include "td/run_records.hpp"
#include "td/session.hpp"
#include "td/waveform.hpp"

namespace quellon::td {

// Validates (nothing is allocated before), runs and returns the frames, or the text of
// the first failure (validation, waveform, step-size collapse). An interrupt stops the
// run within one substep and returns the frames done before it (rows = frames done +
// 1), with the line "{label} stopped early after frame {k}/{steps} (interrupt)".
// Progress lines go to standard error when settings.verbose.
Result<RunOutput, std::string> run_transient(PyTdSession& session, std::optional<std::span<const double>> y0,
                                             std::size_t steps, const SourceSpec& source, Waveform* waveform,
                                             double dt, const std::optional<std::vector<Index>>& probes,
                                             const RunSettings& settings, const SignalCheck& check_signals);

}  // namespace quellon::td
