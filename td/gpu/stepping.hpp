#pragma once
// Explicit and adaptive frames on the session's GPU operator, in single precision: the
// state goes up in f32, the device steps it, every frame comes back widened to f64 and
// is recorded as soon as it is read (so a probe run holds no whole states). The drive
// is sampled at every stage's time, as on the CPU: for a chunk of explicit frames
// before its device work, for an adaptive attempt before its launches.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "td/explicit_adaptive.hpp"
#include "td/run_records.hpp"
#include "td/session.hpp"
#include "td/waveform.hpp"

namespace quellon::td {

// A batch of consecutive explicit frames between two returns to the host's Python
// work (drive samples, the interrupt check).
struct FrameChunk {
  std::size_t first = 0;
  std::size_t count = 0;
};

// Frames [first, end) in chunks of max(floor((end - first) / 10), 1), the last one
// holding the remainder: 25 frames are 12 chunks of 2 and one of 1.
std::vector<FrameChunk> explicit_chunks(std::size_t first, std::size_t end);

// LSERK4 over frames first .. end - 1 with `substeps` equal substeps each, the drive
// sampled at each substep's five stage times; records frames first + 1 .. end and
// leaves the last in y.
// After each chunk `stop` is asked (when it answers true the run ends there), then
// the progress ticks for the chunk's frames. Returns the frame reached, or a device or waveform failure. With
// first >= end nothing happens (the GPU operator is not even asked for).
Result<std::size_t, std::string> gpu_lserk4(PyTdSession& session, std::vector<double>& y, std::size_t first,
                                            std::size_t end, std::size_t substeps, const SourceSpec& source,
                                            Waveform* waveform, double dt, FrameRecorder& recorder,
                                            const RunProgress& progress, const StopCheck& stop);

// The outcome of the adaptive frames: the controller's statistics (h in seconds) and
// the frames done (fewer than asked when `stop` answered true after one).
struct GpuKclOutcome {
  AdaptiveStats stats;
  std::size_t done = 0;
};

// Whether an adaptive frame of internal length `frame` is done at time t (f32 times
// within the frame): at its end, or a rounding sliver before it.
bool gpu_kcl_frame_done(float frame, float t);

// The KCL pair over `steps` frames with the controller on the host (f32 step sizes),
// the drive sampled at each attempt's stage times; records frames 1 .. steps.
Result<GpuKclOutcome, std::string> gpu_kcl(PyTdSession& session, std::vector<double>& y, std::size_t steps,
                                           const SourceSpec& source, Waveform* waveform, const RunSettings& settings,
                                           FrameRecorder& recorder, double dt, const StopCheck& stop);

}  // namespace quellon::td
