/*
 * Carries a state across one frame in substeps whose length follows an error estimate. Each
 * substep is tried on a copy, and its error, weighed against the tolerances, decides whether the
 * copy replaces the state or is dropped and retried with a shorter step. The proposed length and
 * the last accepted error live in the caller's controller, so the next frame continues from them.
 * A proposal that falls below a fraction of the frame ends the run with a message naming the
 * likely cause.
 */
#include "td/explicit_adaptive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text_format.hpp"
#include "td/vector_kernels.hpp"

namespace quellon::td {
namespace {

void adaptive_grow(std::vector<double>& v, std::size_t n) {
  if (v.size() < n) v.resize(n, 0.0);
}

// Pattern and point are independent: with both set, both are added; with neither, k is unchanged.
void add_source(std::span<double> k, const StageDrive& drive, std::size_t stage) {
  if (!drive.pattern.empty()) add_scaled_in_place(k, drive.pattern, drive.values[stage]);
  if (drive.point != NONE) k[drive.point] = drive.values[stage] + k[drive.point];
}

// Skips infinities and NaN so that the failure message can still quote an amplitude; gives 0 when
// nothing finite is present.
double largest_finite(std::span<const double> v) {
  double m = 0.0;
  for (double x : v)
    if (std::isfinite(x)) m = std::max(m, std::fabs(x));
  return m;
}

bool all_values_finite(std::span<const double> v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace

void kcl_step(const LinearMap& a, KclWorkspace& ws, std::span<double> y, double dt, const StageDrive& drive) {
  const std::size_t n = y.size();
  adaptive_grow(ws.k, n);
  adaptive_grow(ws.stage, n);
  adaptive_grow(ws.e, n);
  const std::span<double> k(ws.k.data(), n), stage(ws.stage.data(), n), e(ws.e.data(), n);
  a(y, k);
  add_source(k, drive, 0);
  kcl_update_first(k, y, e, dt, KCL_B[0], KCL_E[0]);
  for (std::size_t i = 1; i < 5; ++i) {
    // This reads the previous stage's k, so it must come before the operator overwrites k.
    kcl_stage_point(stage, y, k, KCL_S[i - 1]);
    a(stage, k);
    add_source(k, drive, i);
    kcl_update(k, y, e, dt, KCL_B[i], KCL_E[i]);
  }
}

// Root mean square of the errors, each divided by its own tolerance, so 1 is the acceptance limit.
// Scaled errors 0.6 and 1.2 give sqrt(0.9) = 0.95 and pass although one exceeds its tolerance. A
// non-finite new value gives no norm; a non-finite error shows in the result, which the caller
// tests.
std::optional<double> kcl_error_norm(std::span<const double> e, std::span<const double> y_old,
                                     std::span<const double> y_new, double atol, double rtol) {
  const std::size_t n = y_new.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(y_new[i])) return std::nullopt;
    const double scale = atol + rtol * std::max(std::fabs(y_old[i]), std::fabs(y_new[i]));
    const double q = e[i] / scale;
    sum = sum + q * q;
  }
  return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(n, 1)));
}

double accepted_factor(double errc, double err_prev, const RunSettings& s) {
  double factor = s.safety * std::pow(errc, -s.err_exponent);
  // Zero means no earlier error. With safety 0.9 and both exponents 0.25, an error of 0.0625 alone
  // gives 0.9 * 2 = 1.8; the same error before it halves that to 0.9.
  if (err_prev > 0.0) factor = factor * std::pow(err_prev, s.prev_err_exponent);
  return std::clamp(factor, s.min_shrink, s.max_growth);
}

double rejected_factor(double errc, const RunSettings& s) {
  return std::max(s.safety * std::pow(errc, -s.err_exponent), s.min_shrink);
}

// On failure or a stop, y holds the state after the last accepted substep, not the frame's start.
// A stop returns success, so the result alone does not tell it from a finished frame.
Result<void, std::string> kcl_frame(const LinearMap& a, KclWorkspace& ws, std::vector<double>& y,
                                    std::vector<double>& work, double t_frame, double dt, double c,
                                    const RunSettings& settings, KclController& ctl, const SourceAt& source_at,
                                    const StopCheck& stop) {
  const std::size_t n = y.size();
  work.resize(n);
  double tau = 0.0;
  // A frame is done once what is left of it is a rounding sliver: a step of that size
  // would only drive the next proposal below the floor.
  while (dt - tau > 1e-12 * dt) {
    if (stop && stop()) return {};
    const double left = dt - tau;
    const bool cut = ctl.h > left;
    const double h_try = cut ? left : ctl.h;
    StageDrive drive;
    if (source_at) {
      // Sampled anew on every try, since a retry's shorter step moves the stage times.
      auto sampled = source_at(t_frame + tau, h_try);
      if (!sampled) return fail(std::move(sampled).error());
      drive = sampled.value();
    }
    // Stepping the copy leaves y intact, so a rejection needs no undoing and the error norm can
    // read the old state.
    std::copy(y.begin(), y.end(), work.begin());
    // The factor c converts to the operator's internal length; tau and ctl.h stay in the units of
    // dt.
    kcl_step(a, ws, work, h_try * c, drive);
    // Stands in when no finite error exists, so the retry shrinks as for an error of 10.
    double errc = 10.0;
    bool accepted = false;
    bool finite = false;
    if (all_values_finite(work)) {
      const std::optional<double> err = kcl_error_norm(ws.e, y, work, settings.atol, settings.rtol);
      if (err && std::isfinite(*err)) {
        finite = true;
        accepted = *err <= 1.0;
        // The floor keeps the negative power finite for a zero error, and keeps err_prev above the
        // zero that means "none".
        errc = std::max(*err, 1e-12);
      }
    }
    if (accepted) {
      std::swap(y, work);
      ++ctl.stats.accepted;
      tau = tau + h_try;
      const double proposal = h_try * accepted_factor(errc, ctl.err_prev, settings);
      // A step cut short by the frame end says nothing against the step it replaced.
      ctl.h = cut ? std::max(proposal, ctl.h) : proposal;
      ctl.err_prev = errc;
      // These extremes record the proposals for the next substep, not the lengths just taken.
      ctl.stats.h_min = std::min(ctl.stats.h_min, ctl.h);
      ctl.stats.h_max = std::max(ctl.stats.h_max, ctl.h);
    } else {
      ++ctl.stats.rejected;
      ctl.h = h_try * rejected_factor(errc, settings);
    }
    // Tested after accepted substeps too, and relative to the frame: a fraction of 1e-8 with dt =
    // 2 fails below 2e-8.
    if (ctl.h < settings.min_step_fraction * dt) {
      // The tolerances are the controller's own: no argument changes them. Values whose
      // rounding alone exceeds the absolute tolerance (where the field is still zero the
      // error is all rounding) meet it at no step: an amplitude, not stiffness.
      double amplitude = largest_finite(y);
      for (const double w : drive.values)
        if (std::isfinite(w)) amplitude = std::max(amplitude, std::fabs(w));
      const double rounding = std::numeric_limits<double>::epsilon();
      // Non-finite results are sorted out first because the amplitude ignores them and could look
      // harmless. Next, an amplitude of 1e5 has a rounding of about 2.2e-11, which would exceed an
      // atol of 1e-12; stiffness is what remains.
      std::string cause;
      if (!finite)
        cause = "Its last substep gave a state or an error estimate that is not finite: the drive or the state is too "
                "large for double precision.";
      else if (rounding * amplitude > settings.atol)
        cause = fmt::format("The drive or the state reaches {}, whose rounding ({} of it) is above the controller's "
                            "fixed absolute tolerance atol={}: no step meets it. The run is linear: a drive scaled "
                            "down gives frames scaled down alike; or method='exponential' or 'explicit' runs it.",
                            text::significant(amplitude, 3), text::significant(rounding, 2),
                            text::exponent(settings.atol));
      else
        cause = fmt::format("The operator is likely too stiff for the controller's fixed tolerances (atol={}, "
                            "rtol={}); method='exponential' or 'explicit' run it.",
                            text::exponent(settings.atol), text::exponent(settings.rtol));
      return fail(fmt::format("adaptive stepper: step size collapsed below {}·dt after {} accepted, {} rejected "
                              "substeps. {}",
                              text::exponent(settings.min_step_fraction), ctl.stats.accepted, ctl.stats.rejected,
                              cause));
    }
  }
  return {};
}

}  // namespace quellon::td
