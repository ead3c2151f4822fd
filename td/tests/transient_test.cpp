#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include "common/tests/support/scoped_env.hpp"
#include "td/td.hpp"
#include "td/tests/fixtures.hpp"
#include "td/tests/model_fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
using quellon::td::testing::random_state;
using quellon::td::testing::RecordingWaveform;

namespace {

PyTdSession cube(unsigned order = 1) { return box_cavity_session(1, 1, 1, 1.0, 1.0, 1.0, order, "upwind", 1.0).value(); }

RunSettings settings(RunMethod method, std::size_t warmup = 0, bool verbose = false) {
  RunSettings s;
  s.method = method;
  s.warmup = warmup;
  s.verbose = verbose;
  return s;
}

const RunMethod METHODS[] = {RunMethod::Exponential, RunMethod::Explicit, RunMethod::Adaptive};

// A run with everything but the named arguments at rest.
struct RunCall {
  std::optional<std::span<const double>> y0;
  std::size_t steps = 3;
  SourceSpec source;
  Waveform* waveform = nullptr;
  double dt = 0.05;
  std::optional<std::vector<Index>> probes;
  RunSettings settings;
  SignalCheck check;

  Result<RunOutput, std::string> on(PyTdSession& s) const {
    return run_transient(s, y0, steps, source, waveform, dt, probes, settings, check);
  }
};

std::string failure(const Result<RunOutput, std::string>& r) { return r.ok() ? "ok" : r.error(); }

}  // namespace

TEST(Transient, ZeroStateStaysZero) {
  PyTdSession s = cube();
  for (const RunMethod m : METHODS) {
    RunCall run;
    run.dt = 1e-12;
    run.steps = 10;
    run.settings = settings(m);
    const RunOutput out = run.on(s).value();
    EXPECT_EQ(out.rows, 11u);
    EXPECT_EQ(out.cols, s.op.n_dof());
    ASSERT_EQ(out.frames.size(), 11 * s.op.n_dof());
    for (const double v : out.frames) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(out.stats.has_value(), m == RunMethod::Adaptive);
  }
  RunCall none;
  none.steps = 0;
  none.settings = settings(RunMethod::Adaptive);
  const RunOutput out = none.on(s).value();
  EXPECT_EQ(out.rows, 1u);
  EXPECT_EQ(out.stats->accepted, 0u);
  EXPECT_EQ(out.stats->rejected, 0u);
  EXPECT_EQ(out.stats->h_min, std::numeric_limits<double>::infinity());
  EXPECT_EQ(out.stats->h_max, 0.0);
}

TEST(Transient, ValidationOrderAndTexts) {
  PyTdSession s = cube();
  const std::size_t n = s.op.n_dof();
  ASSERT_EQ(n, 144u);
  RecordingWaveform w;
  const std::vector<double> short_vector(3), y3(3);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    RunCall run;
    std::string text;
  };
  std::vector<Case> cases;
  for (const auto& [dt, text] : {std::pair{0.0, "0"}, {-0.001, "-0.001"}, {nan, "NaN"}, {inf, "inf"}}) {
    RunCall r;
    r.dt = dt;
    r.source = PointSource{n};  // the dt comes first
    cases.push_back({r, std::string("dt must be positive, got ") + text});
  }
  RunCall r;
  r.source = PointSource{n};
  cases.push_back({r, "source DOF 144 out of range (n_dof = 144)"});
  r.source = std::span<const double>(short_vector);
  cases.push_back({r, "the source vector has 3 entries, expected n_dof = 144"});
  r.source = PointSource{0};
  r.probes = std::vector<Index>{200};
  cases.push_back({r, "a driven run needs a waveform"});
  r.waveform = &w;
  r.probes = std::vector<Index>{5, 144, 300};
  cases.push_back({r, "probe DOF 144 out of range (n_dof = 144)"});
  r.probes.reset();
  r.y0 = std::span<const double>(y3);
  r.settings = settings(RunMethod::Adaptive, 1);
  cases.push_back({r, "warmup is not supported with method='adaptive' (the controller stabilises itself in the "
                      "first few frames)"});
  r.settings = settings(RunMethod::Adaptive);
  cases.push_back({r, "y0 has 3 entries, expected n_dof = 144"});
  for (const Case& c : cases) EXPECT_EQ(failure(c.run.on(s)), c.text);
  // After validation, a run beyond the memory (or beyond any size at all) is refused
  // with its estimate before anything is allocated.
  RunCall big;
  for (const std::size_t steps : {std::size_t{1} << 50, std::numeric_limits<std::size_t>::max()}) {
    big.steps = steps;
    try {
      (void)big.on(s);
      ADD_FAILURE() << "no refusal of " << steps << " steps";
    } catch (const memory::OutOfMemory& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with(fmt::format("transient ({} steps of 144 values): estimated peak ", steps))) << text;
      EXPECT_NE(text.find(" + frames "), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("; record fewer steps or use probes, lower krylov_dim, or raise the limit")) << text;
    }
  }
  big.dt = 0.0;
  EXPECT_EQ(failure(big.on(s)), "dt must be positive, got 0");
  EXPECT_TRUE(w.times.empty());
  // A warm-up with no steps passes; the adaptive warm-up check needs both.
  RunCall ok;
  ok.steps = 0;
  ok.settings = settings(RunMethod::Adaptive, 4);
  EXPECT_TRUE(ok.on(s).ok());
}

TEST(Transient, ProbesAndInitialState) {
  PyTdSession s = cube();
  const std::vector<double> y0 = random_state(s.op.n_dof(), 3);
  RunCall whole;
  whole.y0 = std::span<const double>(y0);
  RunCall probed = whole;
  probed.probes = std::vector<Index>{5, 5, 0};
  const RunOutput all = whole.on(s).value(), some = probed.on(s).value();
  ASSERT_EQ(some.cols, 3u);
  for (std::size_t row = 0; row < 4; ++row) {
    const double* state = all.frames.data() + row * all.cols;
    EXPECT_EQ(some.frames[3 * row], state[5]);
    EXPECT_EQ(some.frames[3 * row + 1], state[5]);
    EXPECT_EQ(some.frames[3 * row + 2], state[0]);
  }
  EXPECT_EQ(std::vector<double>(all.frames.begin(), all.frames.begin() + all.cols), y0);  // row 0
  RunCall empty = whole;
  empty.probes = std::vector<Index>{};
  const RunOutput none = empty.on(s).value();
  EXPECT_EQ(none.cols, 0u);
  EXPECT_EQ(none.rows, 4u);
  EXPECT_TRUE(none.frames.empty());
}

TEST(Transient, DriveSampling) {
  PyTdSession s = cube(2);
  const double cfl = estimate_stable_dt(s, false).value();
  // Exponential frames sample a constant drive at the ends of each frame (the end of one
  // opening the next), at the other Chebyshev-Lobatto nodes of degree 8 and at the
  // eight nodes between those, which find no need of a higher degree.
  RecordingWaveform exp_w;
  RunCall r;
  r.source = PointSource{7};
  r.waveform = &exp_w;
  r.steps = 4;
  r.dt = 0.1;
  r.settings = settings(RunMethod::Exponential);
  ASSERT_TRUE(r.on(s).ok());
  auto lobatto = [](double a, double b, int i, int d) {
    const double u = std::sin(M_PI * i / (2.0 * d));
    return a + (b - a) * (u * u);
  };
  auto exponential_frame = [&](int k, double dt) {
    const double a = k * dt, b = (k + 1) * dt;
    std::vector<double> t;
    if (k == 0) t.push_back(a);
    t.push_back(b);
    for (int i = 1; i < 8; ++i) t.push_back(lobatto(a, b, i, 8));
    for (int i = 0; i < 8; ++i) t.push_back(lobatto(a, b, 2 * i + 1, 16));
    return t;
  };
  std::vector<double> want;
  for (int k = 0; k < 4; ++k) {
    const auto t = exponential_frame(k, 0.1);
    want.insert(want.end(), t.begin(), t.end());
  }
  ASSERT_EQ(exp_w.times.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(exp_w.times[i], want[i], 1e-16) << i;
  // Explicit frames of 2.5 stable steps take three equal substeps, each sampled at its
  // five stage times; the warm-up frame before them is exponential.
  RecordingWaveform lserk_w;
  r.waveform = &lserk_w;
  r.dt = 2.5 * cfl;
  r.steps = 3;
  r.settings = settings(RunMethod::Explicit, 1);
  ASSERT_TRUE(r.on(s).ok());
  const double h = r.dt / 3.0;
  want = exponential_frame(0, r.dt);
  for (int k = 1; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      for (const double c : LSERK4_C) want.push_back(k * r.dt + j * h + c * h);
  ASSERT_EQ(lserk_w.times.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(lserk_w.times[i], want[i], 1e-16) << i;
  // Adaptive attempts sample at their five stage times (not in ascending order), within
  // the frame.
  RecordingWaveform kcl_w;
  r.waveform = &kcl_w;
  r.settings = settings(RunMethod::Adaptive);
  const RunOutput out = r.on(s).value();
  ASSERT_EQ(kcl_w.times.size(), 5 * (out.stats->accepted + out.stats->rejected));
  EXPECT_EQ(kcl_w.times.front(), 0.0);
  std::vector<double> starts;
  for (std::size_t i = 0; i < kcl_w.times.size(); i += 5) {
    starts.push_back(kcl_w.times[i]);
    for (std::size_t j = 1; j < 5; ++j) EXPECT_GT(kcl_w.times[i + j], kcl_w.times[i]);
  }
  EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
  EXPECT_LT(kcl_w.times.back(), 3.0 * r.dt);
  // An undriven run never samples a waveform it is given.
  RecordingWaveform idle;
  RunCall undriven;
  undriven.waveform = &idle;
  ASSERT_TRUE(undriven.on(s).ok());
  EXPECT_TRUE(idle.times.empty());
}

TEST(Transient, FailuresEndTheRun) {
  PyTdSession s = cube();
  // The waveform fails at its 40th sample, inside the third exponential frame (17
  // samples for the first, 16 for each next one): that frame never runs.
  RecordingWaveform failing(1.0, 39);
  RunCall r;
  r.source = PointSource{0};
  r.waveform = &failing;
  r.steps = 10;
  EXPECT_EQ(failure(r.on(s)), "boom");
  EXPECT_EQ(failing.times.size(), 40u);
  EXPECT_GT(failing.times.back(), 2 * 0.05);
  EXPECT_LT(failing.times.back(), 3 * 0.05);
  // An interrupt, whenever it comes (here at the k-th check, checks falling after
  // every frame and substep), stops the run at once: the frames finished before it
  // come back, the same as the start of an uninterrupted run.
  const std::vector<double> y0 = random_state(s.op.n_dof(), 5);
  for (const RunMethod m : METHODS) {
    RunCall full;
    full.y0 = y0;
    full.steps = 10;
    full.settings = settings(m);
    const auto whole = full.on(s);
    ASSERT_TRUE(whole.ok());
    for (const int at : {1, 2, 3, 7}) {
      int checks = 0;
      RunCall interrupted = full;
      interrupted.check = [&checks, at]() -> std::optional<std::string> {
        if (++checks >= at) return std::string("KeyboardInterrupt: ");
        return std::nullopt;
      };
      const auto part = interrupted.on(s);
      ASSERT_TRUE(part.ok());
      EXPECT_LT(part->rows, 11u);
      EXPECT_LE(static_cast<int>(part->rows), at);  // no frame is kept past the interrupt
      EXPECT_GE(checks, at);
      EXPECT_LE(checks, at + 2);  // and the run does not go on checking
      ASSERT_EQ(part->frames.size(), part->rows * part->cols);
      EXPECT_TRUE(std::equal(part->frames.begin(), part->frames.end(), whole->frames.begin()));
    }
  }
  // The session stays usable.
  RunCall again;
  EXPECT_TRUE(again.on(s).ok());
}

TEST(Transient, SourcesAndWarmup) {
  PyTdSession s = cube(2);
  const std::size_t n = s.op.n_dof();
  const std::vector<double> y0 = random_state(n, 11);
  std::vector<double> unit(n, 0.0);
  unit[17] = 1.0;
  GaussianPulse pulse{0.1, 0.05, std::nullopt};
  PulseWaveform w(pulse);
  const double dt = 1.5 * estimate_stable_dt(s, false).value();
  for (const RunMethod m : METHODS) {
    SCOPED_TRACE(static_cast<int>(m));
    RunCall point;
    point.y0 = std::span<const double>(y0);
    point.source = PointSource{17};
    point.waveform = &w;
    point.dt = dt;
    point.steps = 6;
    point.settings = settings(m);
    RunCall vector = point;
    vector.source = std::span<const double>(unit);
    const RunOutput a = point.on(s).value(), b = vector.on(s).value();
    double worst = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < a.frames.size(); ++i) {
      worst = std::max(worst, std::fabs(a.frames[i] - b.frames[i]));
      scale = std::max(scale, std::fabs(a.frames[i]));
    }
    EXPECT_LE(worst, 1e-13 * scale);
    // Linearity: driven from y0 = undriven from y0 + driven from zero.
    RunCall free = point;
    free.source = std::monostate{};
    RunCall from_zero = point;
    from_zero.y0.reset();
    const RunOutput f = free.on(s).value(), z = from_zero.on(s).value();
    worst = 0.0;
    for (std::size_t i = 0; i < a.frames.size(); ++i)
      worst = std::max(worst, std::fabs(a.frames[i] - f.frames[i] - z.frames[i]));
    // Exact steps for LSERK4; the propagator's tolerance; the controller's (its three
    // runs take different substeps).
    const double tol = m == RunMethod::Explicit ? 1e-13 : m == RunMethod::Exponential ? 1e-8 : 1e-3;
    EXPECT_LE(worst, tol * scale);
  }
  // A warm-up longer than the run makes every explicit frame exponential; a shorter one
  // makes the first frames exponential.
  RunCall expo;
  expo.y0 = std::span<const double>(y0);
  expo.dt = dt;
  expo.steps = 5;
  RunCall warm = expo;
  warm.settings = settings(RunMethod::Explicit, 8);
  EXPECT_EQ(warm.on(s)->frames, expo.on(s)->frames);
  warm.settings = settings(RunMethod::Explicit, 2);
  const RunOutput mixed = warm.on(s).value(), pure = expo.on(s).value();
  EXPECT_TRUE(std::equal(mixed.frames.begin(), mixed.frames.begin() + 3 * n, pure.frames.begin()));
  EXPECT_FALSE(std::equal(mixed.frames.begin(), mixed.frames.end(), pure.frames.begin()));
}

TEST(Transient, LinesOnStandardError) {
  PyTdSession s = cube();
  const double dt = 1.5 * estimate_stable_dt(s, false).value();
  const auto lines = [&](RunCall r) {
    ::testing::internal::CaptureStderr();
    const auto out = r.on(s);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.ok());
    return err;
  };
  RecordingWaveform w;
  RunCall r;
  r.dt = dt;
  r.steps = 5;
  r.settings = settings(RunMethod::Explicit, 8, true);
  const std::string warm = lines(r);
  EXPECT_TRUE(warm.starts_with(
      "  [quellon-td] transient: 5 exponential warmup step(s), then explicit LSERK4 on the CPU (2 substeps/step)\n"
      "  [quellon-td] transient 1/5  ("))
      << warm;
  EXPECT_TRUE(std::regex_search(warm, std::regex(R"(\n  \[quellon-td\] transient complete - 5 steps in \d+\.\ds\n$)")))
      << warm;
  r.source = PointSource{3};
  r.waveform = &w;
  r.settings = settings(RunMethod::Exponential, 0, true);
  EXPECT_TRUE(lines(r).starts_with("  [quellon-td] driven transient: exponential (CPU)\n")) << lines(r);
  r.settings = settings(RunMethod::Adaptive, 0, true);
  const std::string adaptive = lines(r);
  EXPECT_TRUE(adaptive.starts_with("  [quellon-td] driven transient: KCL adaptive on the CPU (atol=1e-8, rtol=1e-4)\n"));
  EXPECT_TRUE(std::regex_search(
      adaptive, std::regex(R"(\n  \[quellon-td\]   KCL controller: \d+ accepted, \d+ rejected; h in \[\d\.\d{3}e-?\d+, \d\.\d{3}e-?\d+\]\n$)")))
      << adaptive;
  // The GPU request fails once and for all; the run goes to the CPU with the method
  // already chosen.
  r.settings = settings(RunMethod::Explicit, 0, true);
  r.settings.gpu = true;
  {
    const test_support::ScopedEnv missing("OPENCL_DYLIB_PATH", "/nonexistent/libOpenCL.so.1");
    EXPECT_TRUE(lines(r).starts_with(
        "  [quellon-td] no GPU (OpenCL device query failed: DLOPEN_RUNTIME_LOAD_FAILED), running on the CPU\n"
        "  [quellon-td] driven transient: explicit LSERK4 on the CPU (2 substeps/step)\n"));
  }
  EXPECT_EQ(session_gpu(s).error(), "OpenCL device query failed: DLOPEN_RUNTIME_LOAD_FAILED");
  // Quiet runs write nothing and record the same frames.
  r.settings.verbose = false;
  const std::string quiet = lines(r);
  EXPECT_EQ(quiet, "");
  RunCall loud = r, silent = r;
  loud.settings.verbose = true;
  ::testing::internal::CaptureStderr();
  const auto a = loud.on(s);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a->frames, silent.on(s)->frames);
}

TEST(Transient, GpuRefusesDispersiveOperators) {
  const TetMesh mesh = td::testing::tagged_box({1, 1, 1}, {1.0, 1.0, 1.0});
  Model model;
  MaterialSpec m = td::testing::vacuum_spec(1);
  m.debye = Debye{2.0, 4.0, 1e-9};
  model.materials = {m};
  PyTdSession s = session_from_model(mesh, model, 1, "upwind", 299792458.0).value();
  EXPECT_EQ(session_gpu(s).error(), "the GPU path does not cover dispersive materials");
}
