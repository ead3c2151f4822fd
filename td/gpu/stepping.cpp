// The explicit (LSERK4) and adaptive (KCL) frames on the GPU operator. The device
// carries the state through a chunk of explicit frames or through a whole adaptive
// run; the host reads every frame back, records it and keeps the authoritative f64
// state between chunks.
#include "td/gpu/stepping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <variant>

#include "common/text_format.hpp"
#include "td/explicit.hpp"

namespace quellon::td {
namespace {

using gpu::GROUP;

std::size_t round_up_to_group(std::size_t n) { return (n + GROUP - 1) / GROUP * GROUP; }

std::int32_t to_i32(std::size_t v) { return static_cast<std::int32_t>(v); }

bool is_driven(const SourceSpec& source) { return !std::holds_alternative<std::monostate>(source); }

// The drive at t seconds: zero without a waveform, a failure when it is not finite.
Result<double, std::string> drive_at(Waveform* waveform, double t) {
  if (!waveform) return 0.0;
  QUELLON_TRY(w, waveform->sample(t));
  if (!std::isfinite(w)) return fail(fmt::format("the waveform gave {} at t = {} s", text::plain(w), text::plain(t)));
  return w;
}

// f32 samples of the drive at the five stage times t0 + (q0 + q + c_i) `step` of the
// steps q = 0 .. count - 1, five per step; none for an undriven run.
Result<std::vector<float>, std::string> drive_samples(const SourceSpec& source, Waveform* waveform, std::size_t q0,
                                                      std::size_t count, double step,
                                                      const std::array<double, 5>& stages, double t0 = 0.0) {
  std::vector<float> samples;
  if (!is_driven(source)) return samples;
  samples.reserve(count * stages.size());
  for (std::size_t q = 0; q < count; ++q)
    for (const double c : stages) {
      QUELLON_TRY(w, drive_at(waveform, t0 + (static_cast<double>(q0 + q) + c) * step));
      samples.push_back(static_cast<float>(w));
    }
  return samples;
}

// The drive of one product from its sample.
GpuHeldSource held_source(const SourceSpec& source, std::span<const float> samples, std::size_t q) {
  if (const auto* p = std::get_if<PointSource>(&source)) return GpuPointSource{to_i32(p->dof), samples[q]};
  if (std::holds_alternative<std::span<const double>>(source)) return GpuVectorSource{samples[q]};
  return std::monostate{};
}

// Uploads the host state (rounded to f32) and the source pattern for a stretch of
// device work that takes `expected` drive samples.
Result<GpuOperator*, std::string> start_device_work(PyTdSession& session, std::span<const double> y,
                                                    const SourceSpec& source, std::size_t samples,
                                                    std::size_t expected) {
  QUELLON_TRY(g, session_gpu(session));
  const std::vector<float> state(y.begin(), y.end());
  QUELLON_TRY_STATUS(g->upload(state, source, samples, expected));
  return g;
}

// Reads the device state back into y (widened) and records it.
Result<void, std::string> record_device_state(GpuOperator& g, std::vector<double>& y, FrameRecorder& recorder) {
  QUELLON_TRY(state, g.read<float>(g.state.y, g.n_dof));
  std::copy(state.begin(), state.end(), y.begin());
  recorder.push_frame(y);
  return {};
}

}  // namespace

bool gpu_kcl_frame_done(float frame, float t) {
  // What is left below this is a rounding sliver of the f32 clock: a step of that size
  // would only shrink the next proposal towards the floor.
  constexpr float SLIVER = 16 * FLT_EPSILON;
  return frame - t <= SLIVER * frame;
}

std::vector<FrameChunk> explicit_chunks(std::size_t first, std::size_t end) {
  std::vector<FrameChunk> chunks;
  if (first >= end) return chunks;
  const std::size_t length = std::max<std::size_t>((end - first) / 10, 1);
  for (std::size_t c0 = first; c0 < end; c0 += length) chunks.push_back({c0, std::min(length, end - c0)});
  return chunks;
}

Result<std::size_t, std::string> gpu_lserk4(PyTdSession& session, std::vector<double>& y, std::size_t first,
                                            std::size_t end, std::size_t substeps, const SourceSpec& source,
                                            Waveform* waveform, double dt, FrameRecorder& recorder,
                                            const RunProgress& progress, const StopCheck& stop) {
  const std::size_t S = std::max<std::size_t>(substeps, 1);
  // The internal substep: the frame's product in f64, rounded, then divided in f32.
  const float dt_s = static_cast<float>(dt * session.c) / static_cast<float>(S);
  const double sample_step = dt / static_cast<double>(S);
  for (const FrameChunk& chunk : explicit_chunks(first, end)) {
    const std::size_t expected = chunk.count * S * LSERK4_C.size();
    QUELLON_TRY(samples, drive_samples(source, waveform, chunk.first * S, chunk.count * S, sample_step, LSERK4_C));
    QUELLON_TRY(g, start_device_work(session, y, source, samples.size(), expected));
    const std::size_t n = g->n_dof;
    // Each step's first stage restarts p (its a is 0), but 0 p of a stale non-finite
    // value would stay non-finite.
    QUELLON_TRY_STATUS(g->write<float>(g->state.p, std::vector<float>(n, 0.0f)));
    for (std::size_t f = 0; f < chunk.count; ++f) {
      for (std::size_t s = 0; s < S; ++s) {
        for (std::size_t i = 0; i < 5; ++i) {
          QUELLON_TRY_STATUS(g->matvec(g->state.y, held_source(source, samples, (f * S + s) * 5 + i)));
          QUELLON_TRY_STATUS(launched(g->launch(g->kernels.lserk_stage.get(), round_up_to_group(n), GROUP, g->state.p,
                                                g->state.k, g->state.y, static_cast<float>(LSERK4_A[i]),
                                                static_cast<float>(LSERK4_B[i]), dt_s, to_i32(n)),
                                      "lserk kernel"));
        }
      }
      QUELLON_TRY_STATUS(record_device_state(*g, y, recorder));
    }
    if (stop && stop()) return chunk.first + chunk.count;
    for (std::size_t f = 1; f <= chunk.count; ++f) progress.tick(chunk.first + f);
  }
  return std::max(first, end);
}

Result<GpuKclOutcome, std::string> gpu_kcl(PyTdSession& session, std::vector<double>& y, std::size_t steps,
                                           const SourceSpec& source, Waveform* waveform, const RunSettings& settings,
                                           FrameRecorder& recorder, double dt, const StopCheck& stop) {
  const double c = session.c;
  QUELLON_TRY(g, start_device_work(session, y, source, 0, 0));
  const std::size_t n = g->n_dof, n_groups = (n + GROUP - 1) / GROUP;
  if (!g->kcl_partials) {
    QUELLON_TRY(partials, g->allocate<float>(n_groups));
    g->kcl_partials = std::move(partials);
  }
  GpuKclOutcome out;
  out.stats.h_min = std::numeric_limits<double>::infinity() / c;
  out.stats.h_max = 0.0 / c;
  if (steps == 0) return out;

  const StateBuffers& b = g->state;
  const float T = static_cast<float>(dt * c);
  const float floor = T * static_cast<float>(settings.min_step_fraction);
  float h = T, err_prev = 0.0f;
  float h_min = std::numeric_limits<float>::infinity(), h_max = 0.0f;
  AdaptiveStats& stats = out.stats;
  // One attempted substep of length h from y (kept in y_old); the weighted error norm.
  auto attempt = [&](std::span<const float> stage_drive) -> Result<float, std::string> {
    QUELLON_TRY_STATUS(g->launch_copy_vec(b.y_old, b.y));
    QUELLON_TRY_STATUS(g->matvec(b.y, held_source(source, stage_drive, 0)));
    QUELLON_TRY_STATUS(launched(g->launch(g->kernels.kcl_stage0.get(), round_up_to_group(n), GROUP, b.y, b.dtF, b.e, b.k, h,
                                          static_cast<float>(KCL_B[0]), static_cast<float>(KCL_E[0]), to_i32(n)),
                                "kcl_stage0"));
    for (std::size_t i = 1; i < 5; ++i) {
      QUELLON_TRY_STATUS(launched(g->launch(g->kernels.kcl_build_stage.get(), round_up_to_group(n), GROUP, b.y, b.dtF,
                                            b.stage, static_cast<float>(KCL_S[i - 1]), to_i32(n)),
                                  "kcl_build_stage"));
      QUELLON_TRY_STATUS(g->matvec(b.stage, held_source(source, stage_drive, i)));
      QUELLON_TRY_STATUS(launched(g->launch(g->kernels.kcl_stage_accum.get(), round_up_to_group(n), GROUP, b.y, b.dtF, b.e,
                                            b.k, h, static_cast<float>(KCL_B[i]), static_cast<float>(KCL_E[i]),
                                            to_i32(n)),
                                  "kcl_stage_accum"));
    }
    QUELLON_TRY_STATUS(launched(g->launch(g->kernels.weighted_err_sq.get(), n_groups * GROUP, GROUP, b.y_old, b.y,
                                          b.e, *g->kcl_partials, LocalBytes{GROUP * sizeof(float)},
                                          static_cast<float>(settings.atol), static_cast<float>(settings.rtol),
                                          to_i32(n)),
                                "weighted_err_sq"));
    QUELLON_TRY(partials, g->read<float>(*g->kcl_partials, n_groups));
    double sum = 0.0;
    for (float p : partials) sum = sum + static_cast<double>(p);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
  };

  for (std::size_t q = 0; q < steps; ++q) {
    float t = 0.0f;
    while (!gpu_kcl_frame_done(T, t)) {
      h = std::min(h, T - t);
      // The drive at the attempt's stage times, as on the CPU.
      QUELLON_TRY(stage_drive, drive_samples(source, waveform, 0, 1, static_cast<double>(h) / c, KCL_C,
                                             static_cast<double>(q) * dt + static_cast<double>(t) / c));
      QUELLON_TRY(err, attempt(stage_drive));
      if (err <= 1.0f && std::isfinite(err)) {
        ++stats.accepted;
        const double factor = accepted_factor(std::max(static_cast<double>(err), 1e-12), err_prev, settings);
        t = t + h;
        h = h * static_cast<float>(factor);
        err_prev = std::max(err, static_cast<float>(1e-12));
        h_min = std::min(h_min, h);
        h_max = std::max(h_max, h);
      } else {
        ++stats.rejected;
        QUELLON_TRY_STATUS(g->launch_copy_vec(b.y, b.y_old));
        const double errc = std::isfinite(err) ? std::max(static_cast<double>(err), 1e-12) : 10.0;
        h = h * static_cast<float>(rejected_factor(errc, settings));
      }
      if (h < floor)
        return fail(fmt::format("GPU KCL: step size collapsed below {}·dt after {} accepted, {} rejected substeps",
                                text::exponent(settings.min_step_fraction), stats.accepted, stats.rejected));
    }
    QUELLON_TRY_STATUS(record_device_state(*g, y, recorder));
    out.done = q + 1;
    stats.h_min = static_cast<double>(h_min) / c;
    stats.h_max = static_cast<double>(h_max) / c;
    if (stop && stop()) break;
  }
  return out;
}

}  // namespace quellon::td
