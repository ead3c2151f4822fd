#pragma once
// The records of a time-domain run: its settings and their parsing, the drive, the
// frame recorder, the progress line, the adaptive statistics and the output.
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/index.hpp"
#include "common/result.hpp"

namespace quellon::td {

enum class RunMethod : std::uint8_t { Exponential, Explicit, Adaptive };

// The parameters of one run. The first eight are constants of the adaptive
// controller that no argument changes.
struct RunSettings {
  double atol = 1e-8;
  double rtol = 1e-4;
  double safety = 0.9;
  double max_growth = 5.0;
  double min_shrink = 0.2;
  double err_exponent = 0.175;
  double prev_err_exponent = 0.1;
  double min_step_fraction = 1e-10;
  std::size_t krylov_dim = 40;
  std::size_t warmup = 0;
  RunMethod method = RunMethod::Exponential;
  bool gpu = false;
  bool verbose = false;
};

// The device first ("device must be 'cpu' or 'gpu'"), then the method ("method must
// be 'exponential', 'explicit', or 'adaptive'"; none: explicit on the GPU, exponential
// on the CPU). Both failures are ValueErrors, as is a krylov_dim of 0 when exponential
// frames would run ("krylov_dim must be >= 1").
Result<RunSettings> parse_run_settings(std::optional<std::string_view> method, std::string_view device,
                                       std::size_t krylov_dim, std::size_t warmup, bool verbose);

// The drive of a run: none, a unit source at one DOF, a source vector (owned by the
// caller for the run), or the mode of a modal port (by port index), whose source vector
// the run makes once it has matched the ports.
struct PointSource {
  Index dof = 0;
};
struct PortSource {
  std::size_t port = 0;
};
using SourceSpec = std::variant<std::monostate, PointSource, std::span<const double>, PortSource>;

// The recorded frames: whole states, or the values at the probes (repeats allowed).
struct FrameRecorder {
  std::vector<double> frames;
  std::optional<std::vector<Index>> probes;
  std::size_t n_rec = 0;
  // Sees every whole state pushed, on whichever device the frame ran.
  std::function<void(std::span<const double>)> observer;

  FrameRecorder(std::optional<std::vector<Index>> probes, std::size_t n_dof, std::size_t steps);
  // Appends the state's values at the probes in order, or the whole state.
  void push_frame(std::span<const double> state);
};

// Progress lines "  [quellon-td] {label} {done}/{total}  ({:.1}s elapsed, ETA {:.0}s)"
// on standard error after every `every`-th frame, when verbose.
struct RunProgress {
  std::chrono::steady_clock::time_point start;
  std::string label;
  std::size_t total = 0;
  std::size_t every = 1;
  bool verbose = false;

  RunProgress(std::string label, std::size_t steps, bool verbose);
  // The line after `done` frames, when one is due.
  std::optional<std::string> line_after(std::size_t done) const;
  void tick(std::size_t done) const;
};

// One "  [quellon-td] {}\n" line on standard error.
void run_line(std::string_view message);

struct AdaptiveStats {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  double h_min = std::numeric_limits<double>::infinity();
  double h_max = 0.0;
};

// Row r of `frames` holds the state (or probe values) at t = r dt; row 0 the start.
struct RunOutput {
  std::vector<double> frames;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::optional<AdaptiveStats> stats;
  std::vector<std::string> warnings;   // what the caller should hear about the frames
  std::vector<std::string> fallbacks;  // why a GPU request ran (partly) on the CPU
};

}  // namespace quellon::td
