#pragma once
// The adaptive integrator: the RK4(3)5[2R+]C pair of Kennedy, Carpenter and Lewis in
// Ketcheson's 2R+ low-storage form (five applications; the operator output, the stage
// point and the error accumulator besides the solution), with an error-per-step
// controller that ends every frame exactly on its boundary.
#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "td/explicit.hpp"
#include "td/run_records.hpp"

namespace quellon::td {

// Solution weights b, error weights b^ - b and stage-point offsets a_{i+1,i} - b_i.
inline constexpr std::array<double, 5> KCL_B{0.05122930664033915, 0.3809548257264019, -0.3733525963923833,
                                             0.5925012850263623, 0.34866717899927996};
inline constexpr std::array<double, 5> KCL_E{0.08598801546288012, -0.1890740633970146, 0.14414587523285177,
                                             0.03179339151753302, -0.0728532188162504};
inline constexpr std::array<double, 4> KCL_S{0.17379315208537388, 0.16308848722500285, 0.5179208398863779,
                                             0.19416305717199445};

// The stage times as fractions of the step: c_i = b_0 + ... + b_{i-1} + s_{i-1}.
inline constexpr std::array<double, 5> KCL_C{0.0, KCL_B[0] + KCL_S[0], KCL_B[0] + KCL_B[1] + KCL_S[1],
                                             KCL_B[0] + KCL_B[1] + KCL_B[2] + KCL_S[2],
                                             KCL_B[0] + KCL_B[1] + KCL_B[2] + KCL_B[3] + KCL_S[3]};

// The operator output k (overwritten by dt A Y_i), the stage point and the error vector.
struct KclWorkspace {
  std::vector<double> k, stage, e;
};

// Advances y in place by one fourth-order step of internal length dt; the embedded
// error sum_i (b^_i - b_i) dt A Y_i is left in ws.e.
void kcl_step(const LinearMap& a, KclWorkspace& ws, std::span<double> y, double dt, const StageDrive& drive = {});

// The root-mean-square of e / (atol + rtol max(|y_old|, |y_new|)); none when y_new is
// not finite.
std::optional<double> kcl_error_norm(std::span<const double> e, std::span<const double> y_old,
                                     std::span<const double> y_new, double atol, double rtol);

// Step-size factors after an accepted substep (clamped to [min_shrink, max_growth]) and
// after a rejected one (at least min_shrink); errc is the error clipped to [1e-12, 10].
double accepted_factor(double errc, double err_prev, const RunSettings& s);
double rejected_factor(double errc, const RunSettings& s);

// The controller's state through a run: the proposed step (seconds), the previous
// accepted error and the statistics.
struct KclController {
  double h = 0.0;
  double err_prev = 0.0;
  AdaptiveStats stats;
  explicit KclController(double dt) : h(dt) {}
};

// The drive at the stage times of the substep of h seconds starting at time t (seconds),
// or the text of why it could not be sampled.
using SourceAt = std::function<Result<StageDrive, std::string>(double t, double h)>;

// Advances y over the frame [t_frame, t_frame + dt] (seconds) in adaptive substeps that
// end on the frame boundary; `work` is the second state buffer (exchanged with y on
// acceptance). Fails with the step-size collapse text or the source's text. When
// `stop` answers true before a substep the frame is left unfinished.
Result<void, std::string> kcl_frame(const LinearMap& a, KclWorkspace& ws, std::vector<double>& y,
                                    std::vector<double>& work, double t_frame, double dt, double c,
                                    const RunSettings& settings, KclController& ctl, const SourceAt& source_at,
                                    const StopCheck& stop = {});

}  // namespace quellon::td
