// run_transient: validation, set-up (the ports matched to the drive's carrier), the
// device choice, exponential frames (all of them, or the warm-up), the method's own
// frames and the finish lines. Every integrator samples the drive where it needs it:
// the explicit ones at each stage's time, the exponential frames at the nodes of the
// polynomial pieces that carry it to DRIVE_TOL (drive_pieces.hpp), each propagated
// exactly. A drive whose spectrum reaches the frames' Nyquist frequency is warned of
// (drive_spectrum.hpp). The GPU is asked for once per
// session; while no GPU operator can be built every frame runs on the CPU.
#include "td/transient.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <variant>

#include "common/text_format.hpp"
#include "td/cut_run.hpp"
#include "td/drive_pieces.hpp"
#include "td/drive_spectrum.hpp"
#include "td/explicit.hpp"
#include "td/explicit_adaptive.hpp"
#include "td/gpu/expmv.hpp"
#include "td/gpu/stepping.hpp"
#include "td/linear_map.hpp"
#include "td/port_match.hpp"
#include "td/propagator.hpp"
#include "td/port_signals.hpp"
#include "td/run_memory.hpp"

namespace quellon::td {
namespace {

std::string length_message(std::string_view name, std::size_t got, std::size_t n_dof) {
  return fmt::format("{} has {} entries, expected n_dof = {}", name, got, n_dof);
}

// The first validation failure, in the run's order.
std::optional<std::string> validate(std::size_t n_dof, std::size_t n_ports, std::optional<std::span<const double>> y0,
                                    std::size_t steps,
                                    const SourceSpec& source, const Waveform* waveform, double dt,
                                    const std::optional<std::vector<Index>>& probes, const RunSettings& settings) {
  if (!(dt > 0.0 && std::isfinite(dt))) return fmt::format("dt must be positive, got {}", text::plain(dt));
  if (const auto* p = std::get_if<PointSource>(&source); p && p->dof >= n_dof)
    return fmt::format("source DOF {} out of range (n_dof = {})", p->dof, n_dof);
  if (const auto* v = std::get_if<std::span<const double>>(&source); v && v->size() != n_dof)
    return length_message("the source vector", v->size(), n_dof);
  if (const auto* p = std::get_if<PortSource>(&source); p && p->port >= n_ports)
    return fmt::format("port {} out of range ({} ports)", p->port, n_ports);
  if (!std::holds_alternative<std::monostate>(source) && !waveform) return std::string("a driven run needs a waveform");
  if (probes)
    for (const Index p : *probes)
      if (p >= n_dof) return fmt::format("probe DOF {} out of range (n_dof = {})", p, n_dof);
  if (settings.method == RunMethod::Adaptive && std::min(steps, settings.warmup) > 0)
    return std::string(
        "warmup is not supported with method='adaptive' (the controller stabilises itself in the first few frames)");
  if (y0 && y0->size() != n_dof) return length_message("y0", y0->size(), n_dof);
  return std::nullopt;
}

const char* device_name(bool gpu) { return gpu ? "GPU" : "CPU"; }

// The run's drive, passed through, with one value per frame kept for the check of a
// cut run.
class TrackedWaveform final : public Waveform {
 public:
  TrackedWaveform(Waveform* inner, double dt, std::size_t steps) : inner_(inner), frames_(dt, steps) {}
  Result<double, std::string> sample(double t) override {
    auto w = inner_->sample(t);
    if (w) frames_.add(t, *w);
    return w;
  }
  std::optional<double> carrier() const override { return inner_->carrier(); }
  std::optional<EndLevel> own_end_level(double t_end) const override { return inner_->own_end_level(t_end); }
  // The drive's envelope at t_end: its own, else that of the samples the run took.
  EndLevel end_level(double t_end) const { return own_end_level(t_end).value_or(frames_.end_level()); }

 private:
  Waveform* inner_;
  FrameSampler frames_;
};

std::string percent(double part, double whole) { return text::fixed(100.0 * part / whole, 0); }

bool all_finite(std::span<const double> y) {
  for (const double v : y)
    if (!std::isfinite(v)) return false;
  return true;
}

// Whether a port's flux carries a modal correction, which the device operator lacks.
bool has_matched_ports(const DgOperator& op) {
  for (const OperatorPort& port : op.ports)
    if (!port.coupling.e_index.empty() && port.admittance != 1.0) return true;
  return false;
}

}  // namespace

RunDevices choose_devices(PyTdSession& session, const RunSettings& settings) {
  RunDevices d;
  if (!settings.gpu) return d;
  auto built = session_gpu(session);
  if (!built) {
    d.lines.push_back(fmt::format("no GPU ({}), running on the CPU", built.error()));
    return d;
  }
  const GpuOperator& g = *built.value();
  if (has_matched_ports(session.op)) {
    d.lines.push_back(fmt::format("GPU {}: the modal ports' matched flux is not on the device, running on the CPU",
                                  g.device_name));
    return d;
  }
  const bool wants_exp = settings.method == RunMethod::Exponential || settings.warmup != 0;
  d.exp_on_gpu = g.has_fp64 && krylov_basis_indexable(g.n_dof, settings.krylov_dim);
  if (wants_exp && !g.has_fp64)
    d.lines.push_back(fmt::format("GPU {} has no fp64: the exponential propagator runs on the CPU", g.device_name));
  else if (wants_exp && !d.exp_on_gpu)
    d.lines.push_back(fmt::format("GPU {}: a Krylov basis of {} x {} values is past the kernels' 32-bit offsets: the "
                                  "exponential propagator runs on the CPU",
                                  g.device_name, settings.krylov_dim + 1, g.n_dof));
  d.main_on_gpu = settings.method != RunMethod::Exponential || d.exp_on_gpu;
  return d;
}

Result<RunOutput, std::string> run_transient(PyTdSession& session, std::optional<std::span<const double>> y0,
                                             std::size_t steps, const SourceSpec& source, Waveform* waveform,
                                             double dt, const std::optional<std::vector<Index>>& probes,
                                             const RunSettings& settings, const SignalCheck& check_signals) {
  const std::size_t n = session.op.n_dof();
  if (auto failure = validate(n, session.op.ports.size(), y0, steps, source, waveform, dt, probes, settings))
    return fail(std::move(*failure));
  const bool driven = !std::holds_alternative<std::monostate>(source);
  const auto n_modal = static_cast<std::size_t>(
      std::count_if(session.op.ports.begin(), session.op.ports.end(), [](const OperatorPort& p) { return p.mode; }));
  // Nothing is allocated before: a run beyond the memory is refused (MemoryError).
  require_transient_fits(n, steps, probes ? probes->size() : n, driven, settings, driven ? n_modal : 0);

  std::optional<TrackedWaveform> tracked;
  if (driven) {
    tracked.emplace(waveform, dt, steps);
    waveform = &*tracked;
  }
  // A drive with a carrier matches the modal ports at its frequency for this run.
  double k_match = 0.0;
  if (driven)
    if (const std::optional<double> f0 = waveform->carrier(); f0 && std::isfinite(*f0))
      k_match = 6.283185307179586 * std::fabs(*f0) / session.c;
  const PortMatchScope match(session.op, k_match);
  const DgOperator& op = session.op;
  const TimeUnit time_unit = TimeUnit::of_session(session.c);
  std::vector<double> y = y0 ? std::vector<double>(y0->begin(), y0->end()) : std::vector<double>(n, 0.0);
  const std::string label = driven ? "driven transient" : "transient";
  FrameRecorder recorder(probes, n, steps);
  // The modal ports' amplitudes in a driven run, frame by frame, on either device.
  std::vector<std::size_t> modal_ports;
  if (driven)
    for (std::size_t i = 0; i < op.ports.size(); ++i)
      if (op.ports[i].mode) modal_ports.push_back(i);
  std::vector<std::vector<double>> port_records(modal_ports.size());
  if (!modal_ports.empty()) {
    for (std::vector<double>& r : port_records) r.reserve(steps + 1);
    recorder.observer = [&](std::span<const double> state) {
      auto amplitudes = port_amplitudes(op, state, modal_ports);
      for (std::size_t i = 0; i < modal_ports.size(); ++i)
        port_records[i].push_back(amplitudes ? (*amplitudes)[i] : 0.0);
    };
  }
  recorder.push_frame(y);

  const RunDevices devices = choose_devices(session, settings);
  const bool exp_on_gpu = devices.exp_on_gpu, main_on_gpu = devices.main_on_gpu;
  if (settings.verbose)
    for (const std::string& line : devices.lines) run_line(line);

  // An interrupt (Ctrl-C, or any exception of a signal handler) stops the run within
  // one substep (or eight operator applications of the stable-step estimate): the frame
  // under way is dropped, the frames done are returned.
  bool stopped = false;
  const StopCheck interrupted = [&] { return stopped || (stopped = check_signals && check_signals().has_value()); };

  std::size_t substeps = 1;
  if (settings.method == RunMethod::Explicit) {
    const auto cfl = estimate_stable_dt(session, false, check_signals);
    stopped = !cfl.ok();
    if (cfl) substeps = explicit_substeps(dt, *cfl);
  }
  const std::size_t n_w = std::min(steps, settings.warmup);
  const std::size_t n_e = settings.method == RunMethod::Exponential ? steps : n_w;
  if (settings.verbose) {
    switch (settings.method) {
      case RunMethod::Exponential:
        run_line(fmt::format("{}: exponential ({})", label, device_name(exp_on_gpu)));
        break;
      case RunMethod::Explicit: {
        const std::string prefix = n_w > 0 ? fmt::format("{} exponential warmup step(s), then ", n_w) : "";
        run_line(fmt::format("{}: {}explicit LSERK4 on the {} ({} substeps/step)", label, prefix,
                             device_name(main_on_gpu), substeps));
        break;
      }
      case RunMethod::Adaptive:
        run_line(fmt::format("{}: KCL adaptive on the {} (atol={}, rtol={})", label, device_name(main_on_gpu),
                             text::exponent(settings.atol), text::exponent(settings.rtol)));
        break;
    }
  }
  const RunProgress progress(label, steps, settings.verbose);
  // The drive's spatial pattern: the source vector (a port's made now, under the run's
  // match), or a unit at the point source's DOF.
  std::vector<double> port_pattern, unit;
  std::span<const double> pattern;
  Index point = NONE;
  if (const auto* v = std::get_if<std::span<const double>>(&source)) pattern = *v;
  if (const auto* p = std::get_if<PortSource>(&source)) {
    port_pattern = port_source_vector(op, op.ports[p->port]);
    pattern = port_pattern;
  }
  if (const auto* p = std::get_if<PointSource>(&source)) point = p->dof;
  std::vector<double> scratch(n, 0.0);
  const LinearMap a(op);
  const double c = session.c;

  // A state that is no longer finite ends the run: the frames after it would be NaN.
  auto non_finite_text = [&](std::size_t frame) {
    return fmt::format("{} in frame {} (t = {}): the drive or the initial state is too large for double precision, "
                       "or the step unstable",
                       NON_FINITE_STATE, frame, text::plain(static_cast<double>(frame) * dt));
  };
  auto non_finite = [&](std::size_t frame) -> std::optional<std::string> {
    if (all_finite(y)) return std::nullopt;
    return non_finite_text(frame);
  };
  auto after_frame = [&](std::size_t done) {
    if (interrupted()) return false;
    recorder.push_frame(y);
    progress.tick(done);
    return true;
  };
  auto sample = [&](double t) -> Result<double, std::string> {
    auto w = waveform->sample(t);
    if (w && !std::isfinite(*w))
      return fail(fmt::format("the waveform gave {} at t = {}", text::plain(*w),
                              time_unit.seconds ? text::plain(t) + " s" : text::plain(t) + " in the session's time unit"));
    return w;
  };
  // Said at the end: a drive whose spectrum reaches the frames' Nyquist frequency.
  std::optional<std::string> folds;
  if (driven && !stopped) {
    QUELLON_TRY(warning, nyquist_warning(sample, dt, steps, time_unit));
    folds = std::move(warning);
  }
  // The drive at the stage times t + c_i h of a step of h seconds.
  auto stages = [&](double t, double h, const std::array<double, 5>& times) -> Result<StageDrive, std::string> {
    StageDrive d{pattern, point, {}};
    for (std::size_t i = 0; i < 5; ++i) {
      QUELLON_TRY(w, sample(t + times[i] * h));
      d.values[i] = w;
    }
    return d;
  };

  // Exponential frames carry the drive piece by piece (drive_pieces.hpp), on a unit
  // pattern for a point.
  if (n_e > 0 && driven && point != NONE) {
    unit.assign(n, 0.0);
    unit[point] = 1.0;
    pattern = unit;
  }
  DriveSampler sampler(sample);
  std::vector<DrivePiece> pieces;
  // One piece (or an undriven frame) of internal length tau.
  auto propagate = [&](const DrivePiece* piece, double tau) -> Result<KrylovOutcome, std::string> {
    if (exp_on_gpu) {
      QUELLON_TRY(g, session_gpu(session));
      return gpu_exponential_frame(*g, y, pattern, piece, tau, settings.krylov_dim, interrupted);
    }
    auto stepped = piece ? expmv_driven(a, session.krylov, session.driven, y, pattern, *piece, tau,
                                        settings.krylov_dim, scratch, interrupted)
                         : expmv(a, session.krylov, y, tau, settings.krylov_dim, RUN_KRYLOV_TOL, scratch, interrupted);
    if (stepped) std::swap(y, scratch);
    return stepped;
  };
  std::size_t done = 0;
  for (std::size_t k = 0; k < n_e && !stopped; ++k) {
    Result<KrylovOutcome, std::string> stepped = KrylovOutcome{};
    if (driven) {
      QUELLON_TRY_STATUS(sampler.frame(static_cast<double>(k) * dt, static_cast<double>(k + 1) * dt, pieces));
      for (const DrivePiece& piece : pieces) {
        stepped = propagate(&piece, piece.length * c);
        if (!stepped || stepped->interrupted) break;
      }
    } else {
      stepped = propagate(nullptr, dt * c);
    }
    if (!stepped && stepped.error() == NON_FINITE_STATE) return fail(non_finite_text(k + 1));
    if (!stepped) return fail(fmt::format("{} in frame {} (t = {})", std::move(stepped).error(), k + 1,
                                          text::plain(static_cast<double>(k + 1) * dt)));
    if (auto bad = non_finite(k + 1)) return fail(std::move(*bad));
    if (after_frame(k + 1)) done = k + 1;
  }
  if (point != NONE) pattern = {};

  // The device takes the drive as the same pattern: a port's vector, or the point.
  SourceSpec device_source;
  if (point != NONE)
    device_source = PointSource{point};
  else if (!pattern.empty())
    device_source = pattern;

  std::optional<AdaptiveStats> stats;
  if (settings.method == RunMethod::Explicit && main_on_gpu && !stopped) {
    QUELLON_TRY(reached, gpu_lserk4(session, y, n_w, steps, substeps, device_source, waveform, dt, recorder,
                                    progress, interrupted));
    done = std::max(done, reached);
  } else if (settings.method == RunMethod::Adaptive && main_on_gpu && !stopped) {
    QUELLON_TRY(outcome, gpu_kcl(session, y, steps, device_source, waveform, settings, recorder, dt, interrupted));
    done = outcome.done;
    stats = outcome.stats;
  } else if (settings.method == RunMethod::Explicit) {
    const double h = dt / static_cast<double>(substeps);
    for (std::size_t k = n_w; k < steps && !stopped; ++k) {
      for (std::size_t j = 0; j < substeps && !interrupted(); ++j) {
        StageDrive drive;
        if (driven) {
          QUELLON_TRY(d, stages(static_cast<double>(k) * dt + static_cast<double>(j) * h, h, LSERK4_C));
          drive = d;
        }
        lserk4_step(a, session.lserk, y, c * h, drive);
      }
      if (auto bad = non_finite(k + 1)) return fail(std::move(*bad));
      if (after_frame(k + 1)) done = k + 1;
    }
  } else if (settings.method == RunMethod::Adaptive && !stopped) {
    KclController ctl(dt);
    SourceAt source_at;
    if (driven) source_at = [&](double t, double h) { return stages(t, h, KCL_C); };
    for (std::size_t k = 0; k < steps && !stopped; ++k) {
      auto frame = kcl_frame(a, session.kcl, y, scratch, static_cast<double>(k) * dt, dt, c, settings, ctl, source_at,
                             interrupted);
      if (!frame) return fail(std::move(frame).error());
      if (auto bad = non_finite(k + 1)) return fail(std::move(*bad));
      if (after_frame(k + 1)) done = k + 1;
    }
    stats = ctl.stats;
  }

  if (stopped) {
    run_line(fmt::format("{} stopped early after frame {}/{} (interrupt)", label, done, steps));
  } else if (settings.verbose) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - progress.start).count();
    run_line(fmt::format("{} complete - {} steps in {}s", label, steps, text::fixed(std::max(elapsed, 0.0), 1)));
    if (stats)
      run_line(fmt::format("  KCL controller: {} accepted, {} rejected; h in [{}, {}]", stats->accepted,
                           stats->rejected, text::exponent(stats->h_min, 3), text::exponent(stats->h_max, 3)));
  }
  RunOutput out;
  // The device loops record their frames themselves: their last state is checked.
  if (main_on_gpu && !all_finite(y))
    return fail(fmt::format("{} by frame {} (t = {}) on the GPU, in single precision", NON_FINITE_STATE, done,
                            text::plain(static_cast<double>(done) * dt)));
  const bool whole = driven && !stopped && done == steps && steps > 0;
  const EndLevel drive = whole ? tracked->end_level(static_cast<double>(steps) * dt) : EndLevel{};
  // The spectrum of a drive cut by the run's end is widened by the cut: no step follows from it.
  if (folds && !stopped && !drive.cut()) out.warnings.push_back(std::move(*folds));
  if (whole) {
    const std::string end = fmt::format("at the last frame ({} frames of dt = {})", steps, time_unit.named_time(dt));
    if (drive.cut())
      out.warnings.push_back(fmt::format(
          "the drive is still at {} % of its peak{} {}: the run ends before its pulse does, so spectra and "
          "S-parameters of these frames are not those of the whole response; run more steps",
          percent(drive.last, drive.peak), drive.before_peak ? " (which it has not reached)" : "", end));
    for (std::size_t i = 0; i < modal_ports.size(); ++i)
      if (const EndLevel port = end_level(port_records[i], dt); port.cut())
        out.warnings.push_back(fmt::format(
            "the mode on port face tag {} is still at {} % of its peak {}: the run ends before the waves through "
            "the ports have died down, so spectra and S-parameters of these frames are cut; run more steps",
            session.port_tags.at(modal_ports[i]), percent(port.last, port.peak), end));
  }
  out.fallbacks = devices.lines;
  out.rows = done + 1;
  out.cols = recorder.n_rec;
  out.frames = std::move(recorder.frames);
  out.frames.resize(out.rows * out.cols);
  out.stats = stats;
  return out;
}

}  // namespace quellon::td
