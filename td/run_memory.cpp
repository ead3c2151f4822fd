#include "td/run_memory.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "td/drive_pieces.hpp"

namespace quellon::td {
namespace {

constexpr std::uint64_t SMALL_RUN_BUFFERS = 900 * 1000;

}  // namespace

memory::PeakEstimate transient_peak(std::size_t n_dof, std::size_t steps, std::size_t n_rec, bool driven,
                                    const RunSettings& settings, std::size_t modal_ports) {
  using memory::plus;
  using memory::times;
  const std::uint64_t n = n_dof, m = settings.krylov_dim;
  const bool exponential = settings.method == RunMethod::Exponential || std::min(steps, settings.warmup) > 0;
  memory::PeakEstimate e;
  // (steps + 1) frames, reserved at the start.
  e.add("frames", times(plus(steps, 1), times(n_rec, 8)));
  // The state, the drive and the scratch state.
  e.add("state vectors", times(3, times(n, 8)));
  if (exponential) {
    // The basis of m + 1 vectors with one more (driven: the state augmented by the clock
    // of a drive piece, at most MAX_DRIVE_DEGREE + 1 values), Hessenberg, exponential and
    // scratch blocks of m x m.
    const std::uint64_t rows = driven ? n + MAX_DRIVE_DEGREE + 1 : n;
    e.add("Krylov basis", times(times(plus(m, 2), rows), 8));
    // A driven frame's augmented state and result, kept by the session.
    if (driven) e.add("augmented vectors", times(2 * rows, 8));
    e.add("Krylov blocks", times(times(m, m), 8 * 8));
  }
  if (settings.method == RunMethod::Explicit) e.add("stepper vectors", times(2, times(n, 8)));
  if (settings.method == RunMethod::Adaptive) e.add("stepper vectors", times(3, times(n, 8)));
  if (driven) {
    // The drive's pattern (a port's source vector, or a point's unit vector); three
    // values per frame of the drive, one per modal port, and the spectrum of one of
    // them zero-padded to a power of two of at least twice its length, so less than four
    // times it (input, bins and the transform's own buffers, 48 bytes a bin).
    const std::uint64_t frames = plus(steps, 1);
    e.add("drive pattern", times(n, 8));
    e.add("end-of-run records", plus(times(frames, 8 * (3 + std::uint64_t{modal_ports})), times(frames, 4 * 48)));
  }
  // What a run takes beyond its arrays (its warnings' texts, the threads' scratch, the
  // frames' array object): 0.2 to 0.6 MB on the WR-90 guide.
  e.add("small buffers", SMALL_RUN_BUFFERS);
  return e;
}

void require_transient_fits(std::size_t n_dof, std::size_t steps, std::size_t n_rec, bool driven,
                            const RunSettings& settings, std::size_t modal_ports) {
  const memory::PeakEstimate e = transient_peak(n_dof, steps, n_rec, driven, settings, modal_ports);
  const Status s = memory::check(fmt::format("transient ({} steps of {} values)", steps, n_rec), e,
                                 "record fewer steps or use probes, lower krylov_dim, or raise the limit");
  if (!s) throw memory::OutOfMemory(s.error().message);
}

}  // namespace quellon::td
