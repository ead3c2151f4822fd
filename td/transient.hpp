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

// Where a run's frames go: nothing on the GPU while a modal port's flux is matched (the
// device operator has no modal corrections); exponential frames on the GPU only with
// double precision and a Krylov basis the kernels can index; explicit and adaptive
// frames on any built GPU. `lines` say why a GPU request runs (partly) on
// the CPU.
struct RunDevices {
  bool exp_on_gpu = false;
  bool main_on_gpu = false;
  std::vector<std::string> lines;
};

// Builds the session's GPU operator at the first GPU request (kept, never retried).
RunDevices choose_devices(PyTdSession& session, const RunSettings& settings);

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
