/*
 * Turns a run's text arguments into settings, gathers its frames into one flat array, row after
 * row, and words its progress lines. Parsing returns bad arguments as error values, whereas a
 * probe outside the state ends in internal_error. Progress goes from tick through line_after,
 * which decides whether a line is due, to run_line, which prefixes it and hands it to diagnostics.
 */
#include "td/run_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/diagnostics.hpp"
#include "common/internal_error.hpp"

namespace quellon::td {

Result<RunSettings> parse_run_settings(std::optional<std::string_view> method, std::string_view device,
                                       std::size_t krylov_dim, std::size_t warmup, bool verbose) {
  RunSettings s;
  // The device is settled before the method because the default method depends on s.gpu.
  if (device == "cpu")
    s.gpu = false;
  else if (device == "gpu")
    s.gpu = true;
  else
    return fail(Error::value("device must be 'cpu' or 'gpu'"));
  if (!method)
    s.method = s.gpu ? RunMethod::Explicit : RunMethod::Exponential;
  else if (*method == "exponential")
    s.method = RunMethod::Exponential;
  else if (*method == "explicit")
    s.method = RunMethod::Explicit;
  else if (*method == "adaptive")
    s.method = RunMethod::Adaptive;
  else
    return fail(Error::value("method must be 'exponential', 'explicit', or 'adaptive'"));
  // A zero dimension would build no Krylov basis and turn every exponential frame into
  // the zero state.
  if (krylov_dim == 0 && (s.method == RunMethod::Exponential || warmup > 0))
    return fail(Error::value("krylov_dim must be >= 1"));
  s.krylov_dim = krylov_dim;
  s.warmup = warmup;
  s.verbose = verbose;
  return s;
}

// n_rec reads the member probes, not the moved-from argument, so probes must stay declared before
// n_rec.
FrameRecorder::FrameRecorder(std::optional<std::vector<Index>> probe_list, std::size_t n_dof, std::size_t steps)
    : probes(std::move(probe_list)), n_rec(probes ? probes->size() : n_dof) {
  // One row more than steps, for the start: 4 steps with 3 probes reserve 5 x 3 = 15 values. If
  // the count overflows, nothing is reserved and the vector grows as frames arrive.
  std::size_t rows = 0, values = 0;
  if (!__builtin_add_overflow(steps, std::size_t{1}, &rows) && !__builtin_mul_overflow(rows, n_rec, &values))
    frames.reserve(values);
}

void FrameRecorder::push_frame(std::span<const double> state) {
  if (observer) observer(state);
  if (!probes) {
    frames.insert(frames.end(), state.begin(), state.end());
    return;
  }
  for (Index p : *probes) {
    if (p >= state.size())
      internal_error(fmt::format("index out of range: probe {} of a state of {} values", p, state.size()));
    frames.push_back(state[p]);
  }
}

RunProgress::RunProgress(std::string text, std::size_t steps, bool verbose_lines)
    : start(std::chrono::steady_clock::now()),
      label(std::move(text)),
      total(steps),
      every(std::max<std::size_t>(steps / 10, 1)),
      verbose(verbose_lines) {}

std::optional<std::string> RunProgress::line_after(std::size_t done) const {
  // With 25 steps every is 2, so lines follow frames 2, 4, up to 24. Refusing done == 0 avoids a
  // division by zero below, and refusing done >= total keeps the unsigned total - done from
  // wrapping.
  if (!verbose || done == 0 || done % every != 0 || done >= total) return std::nullopt;
  const double elapsed = std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // Mean time per finished frame times the frames left: 20 of 100 frames in 4 s give 0.2 x 80 = 16
  // s.
  const double eta = elapsed / static_cast<double>(done) * static_cast<double>(total - done);
  return fmt::format("{} {}/{}  ({:.1f}s elapsed, ETA {:.0f}s)", label, done, total, elapsed, eta);
}

void RunProgress::tick(std::size_t done) const {
  if (auto line = line_after(done)) run_line(*line);
}

void run_line(std::string_view message) {
  diagnostics::write(fmt::format("  [quellon-td] {}\n", message));
}

}  // namespace quellon::td
