// run_transient: validation, set-up, exponential frames (all of them, or the warm-up),
// the method's own frames and the finish lines. The GPU is asked for once per session;
// while no GPU operator can be built every frame runs on the CPU.
#include "td/transient.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <variant>

#include "common/text_format.hpp"
#include "td/explicit.hpp"
#include "td/explicit_adaptive.hpp"
#include "td/linear_map.hpp"
#include "td/propagator.hpp"
#include "td/run_memory.hpp"

namespace quellon::td {
namespace {

std::string length_message(std::string_view name, std::size_t got, std::size_t n_dof) {
  return fmt::format("{} has {} entries, expected n_dof = {}", name, got, n_dof);
}

// The first validation failure, in the run's order.
std::optional<std::string> validate(std::size_t n_dof, std::optional<std::span<const double>> y0, std::size_t steps,
                                    const SourceSpec& source, const Waveform* waveform, double dt,
                                    const std::optional<std::vector<Index>>& probes, const RunSettings& settings) {
  if (!(dt > 0.0 && std::isfinite(dt))) return fmt::format("dt must be positive, got {}", text::plain(dt));
  if (const auto* p = std::get_if<PointSource>(&source); p && p->dof >= n_dof)
    return fmt::format("source DOF {} out of range (n_dof = {})", p->dof, n_dof);
  if (const auto* v = std::get_if<std::span<const double>>(&source); v && v->size() != n_dof)
    return length_message("the source vector", v->size(), n_dof);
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

// The drive b of one frame or substep from the sample w: w s for a vector source, w at
// the DOF for a point source (the caller resets that entry afterwards).
void set_drive(const SourceSpec& source, double w, std::vector<double>& b) {
  if (const auto* v = std::get_if<std::span<const double>>(&source)) {
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = w * (*v)[i];
  } else if (const auto* p = std::get_if<PointSource>(&source)) {
    b[p->dof] = w;
  }
}

// The same drive as the steppers take it, held over a step.
HeldSource held_drive(const SourceSpec& source, double w, std::vector<double>& b) {
  if (const auto* p = std::get_if<PointSource>(&source)) return HeldSource{{}, p->dof, w};
  set_drive(source, w, b);
  return HeldSource{b, NONE, 0.0};
}

const char* device_name(bool gpu) { return gpu ? "GPU" : "CPU"; }

}  // namespace

Result<RunOutput, std::string> run_transient(PyTdSession& session, std::optional<std::span<const double>> y0,
                                             std::size_t steps, const SourceSpec& source, Waveform* waveform,
                                             double dt, const std::optional<std::vector<Index>>& probes,
                                             const RunSettings& settings, const SignalCheck& check_signals) {
  const DgOperator& op = session.op;
  const std::size_t n = op.n_dof();
  if (auto failure = validate(n, y0, steps, source, waveform, dt, probes, settings)) return fail(std::move(*failure));
  // Nothing is allocated before: a run beyond the memory is refused (MemoryError).
  require_transient_fits(n, steps, probes ? probes->size() : n, !std::holds_alternative<std::monostate>(source),
                         settings);

  const bool driven = !std::holds_alternative<std::monostate>(source);
  std::vector<double> y = y0 ? std::vector<double>(y0->begin(), y0->end()) : std::vector<double>(n, 0.0);
  const std::string label = driven ? "driven transient" : "transient";
  FrameRecorder recorder(probes, n, steps);
  recorder.push_frame(y);

  // Device: a GPU request that fails runs the whole run on the CPU with the method
  // already chosen.
  const bool exp_on_gpu = false, main_on_gpu = false;
  if (settings.gpu) {
    const std::string& why = session_gpu_failure(session);
    if (settings.verbose) run_line(fmt::format("no GPU ({}), running on the CPU", why));
  }

  std::size_t substeps = 1;
  if (settings.method == RunMethod::Explicit) substeps = explicit_substeps(dt, estimate_stable_dt(session, false));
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
  std::vector<double> b(n, 0.0), scratch(n, 0.0);
  const LinearMap a(op);
  const double c = session.c;

  // An interrupt (Ctrl-C, or any exception of a signal handler) stops the run within
  // one substep: the frame under way is dropped, the frames done are returned.
  bool stopped = false;
  const StopCheck interrupted = [&] { return stopped || (stopped = check_signals && check_signals().has_value()); };
  auto after_frame = [&](std::size_t done) {
    if (interrupted()) return false;
    recorder.push_frame(y);
    progress.tick(done);
    return true;
  };
  auto sample = [&](double t) -> Result<double, std::string> { return waveform->sample(t); };

  std::size_t done = 0;
  for (std::size_t k = 0; k < n_e && !stopped; ++k) {
    if (driven) {
      auto w = sample(static_cast<double>(k) * dt);
      if (!w) return fail(std::move(w).error());
      set_drive(source, *w, b);
      expmv_held_source(a, session.krylov, session.held, y, b, dt * c, settings.krylov_dim, scratch);
      if (const auto* p = std::get_if<PointSource>(&source)) b[p->dof] = 0.0;
    } else {
      expmv(a, session.krylov, y, dt * c, settings.krylov_dim, 1e-10, scratch);
    }
    std::swap(y, scratch);
    if (after_frame(k + 1)) done = k + 1;
  }

  std::optional<AdaptiveStats> stats;
  if (settings.method == RunMethod::Explicit) {
    const double h = dt / static_cast<double>(substeps);
    for (std::size_t k = n_w; k < steps && !stopped; ++k) {
      for (std::size_t j = 0; j < substeps && !interrupted(); ++j) {
        HeldSource held;
        if (driven) {
          auto w = sample(static_cast<double>(k) * dt + static_cast<double>(j) * h);
          if (!w) return fail(std::move(w).error());
          held = held_drive(source, *w, b);
        }
        lserk4_step(a, session.lserk, y, c * h, held);
      }
      if (after_frame(k + 1)) done = k + 1;
    }
  } else if (settings.method == RunMethod::Adaptive && !stopped) {
    KclController ctl(dt);
    SourceAt source_at;
    if (driven)
      source_at = [&](double t) -> Result<HeldSource, std::string> {
        auto w = sample(t);
        if (!w) return fail(std::move(w).error());
        return held_drive(source, *w, b);
      };
    for (std::size_t k = 0; k < steps && !stopped; ++k) {
      auto frame = kcl_frame(a, session.kcl, y, scratch, static_cast<double>(k) * dt, dt, c, settings, ctl, source_at,
                             interrupted);
      if (!frame) return fail(std::move(frame).error());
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
      run_line(fmt::format("  KCL controller: {} accepted, {} rejected; h in [{}, {}] s", stats->accepted,
                           stats->rejected, text::exponent(stats->h_min, 3), text::exponent(stats->h_max, 3)));
  }
  RunOutput out;
  out.rows = done + 1;
  out.cols = recorder.n_rec;
  out.frames = std::move(recorder.frames);
  out.frames.resize(out.rows * out.cols);
  out.stats = stats;
  return out;
}

}  // namespace quellon::td
