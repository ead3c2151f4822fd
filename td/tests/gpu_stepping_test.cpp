// Time stepping on the GPU operator, on PoCL's CPU device: explicit, adaptive and
// exponential runs against the same runs on the CPU, the chunking of explicit frames,
// breakdowns of the device Arnoldi, and the run's device choice.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "common/tests/support/scoped_env.hpp"
#include "td/explicit.hpp"
#include "td/gpu/expmv.hpp"
#include "td/gpu/stepping.hpp"
#include "td/propagator.hpp"
#include "td/tests/gpu_fixtures.hpp"
#include "td/transient.hpp"

namespace quellon::td {
namespace {

using test_support::ScopedEnv;
using testing::random_state;
using testing::RecordingWaveform;

// The largest difference of two runs' frames, relative to the largest value of the
// reference frame.
double frame_difference(const RunOutput& got, const RunOutput& want) {
  // These checks do not stop the function, so the loop below is bounded by the smaller row count
  // and still returns a number after a mismatch.
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.cols, want.cols);
  double worst = 0.0;
  for (std::size_t r = 0; r < std::min(got.rows, want.rows); ++r) {
    // Both maxima restart for each frame, so a decaying run is judged against its current size and
    // not against its large first frame.
    double diff = 0.0, scale = 0.0;
    for (std::size_t c = 0; c < want.cols; ++c) {
      diff = std::max(diff, std::fabs(got.frames[r * got.cols + c] - want.frames[r * want.cols + c]));
      scale = std::max(scale, std::fabs(want.frames[r * want.cols + c]));
    }
    // A reference frame of zeros, such as the start of a run from rest, has no scale to divide by
    // and is passed over. Tests that begin at rest need another check that something moved.
    if (scale > 0.0) worst = std::max(worst, diff / scale);
  }
  return worst;
}

// The remaining settings keep their defaults; tests change krylov_dim, warmup or verbose on the
// result.
RunSettings stepping_settings(RunMethod method, bool gpu) {
  RunSettings s;
  s.method = method;
  s.gpu = gpu;
  return s;
}

// Sessions whose GPU requests go to PoCL's CPU device.
class GpuRuns : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the bodies may assume that a CPU
  // device exists.
  void SetUp() override {
    if (const auto why = testing::no_cpu_device()) GTEST_SKIP() << *why << ": install PoCL (pocl-opencl-icd)";
  }
  // The default of 2 cells a side at order 2 gives 48 tetrahedra, or 48 x 10 x 6 = 2880 values.
  // Tests that look at messages and counts use 1 cell.
  static PyTdSession session(std::uint64_t cells = 2, unsigned order = 2) {
    return box_cavity_session(cells, cells, cells, 1.0, 1.0, 1.0, order, "upwind", 1.0).value();
  }
  // The run on the device and the same run on the CPU.
  static std::pair<RunOutput, RunOutput> both(PyTdSession& s, std::optional<std::span<const double>> y0,
                                              std::size_t steps, const SourceSpec& source, Waveform* w, double dt,
                                              RunSettings cfg) {
    // cfg is a copy, so the switch does not reach the caller. The waveform is shared: after both
    // runs, a recorder holds the sample times of the two in a row.
    cfg.gpu = true;
    auto gpu = run_transient(s, y0, steps, source, w, dt, std::nullopt, cfg, {});
    EXPECT_TRUE(gpu.ok()) << gpu.error();
    cfg.gpu = false;
    auto cpu = run_transient(s, y0, steps, source, w, dt, std::nullopt, cfg, {});
    EXPECT_TRUE(cpu.ok()) << cpu.error();
    return {std::move(gpu).value(), std::move(cpu).value()};
  }
  // A member and not a local of SetUp: the variable must stay set through the test body, where the
  // session first looks for its device.
  ScopedEnv device_type_{"QUELLON_OPENCL_DEVICE_TYPE", "cpu"};
};

// The chunk length is a tenth of the range, rounded down, but at least 1: 25 frames give 2 with a
// last chunk of 1, 9 frames give 1, and the 31 frames of 5..36 give 3. Empty and reversed ranges
// give no chunks.
TEST(GpuStepping, ExplicitChunks) {
  struct Case {
    std::size_t first, end;
    std::vector<std::size_t> counts;
  };
  const Case cases[] = {
      {0, 25, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1}},
      {0, 20, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
      {0, 9, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {5, 36, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1}},
      {4, 4, {}},
      {6, 2, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> counts;
    // Follows the expected start through the range, so a gap or an overlap between chunks fails
    // even where the counts are right.
    std::size_t next = c.first;
    for (const FrameChunk& chunk : explicit_chunks(c.first, c.end)) {
      EXPECT_EQ(chunk.first, next);
      next += chunk.count;
      counts.push_back(chunk.count);
    }
    EXPECT_EQ(counts, c.counts) << c.first << ".." << c.end;
  }
}

TEST(GpuStepping, KrylovBasisIndexable) {
  constexpr std::size_t MAX_INT = std::numeric_limits<std::int32_t>::max();
  EXPECT_TRUE(krylov_basis_indexable(1000, 40));
  // A basis of dimension m stores m + 1 vectors. With m = 40, 41 x 52377649 = 2147483609 still
  // fits in a signed 32-bit integer, and one more value per vector gives 2147483650, which does
  // not.
  EXPECT_TRUE(krylov_basis_indexable(MAX_INT / 41, 40));
  EXPECT_FALSE(krylov_basis_indexable(MAX_INT / 41 + 1, 40));
  // Here m + 1 wraps round to 0, so a plain product would look small enough. The answer must still
  // be no.
  EXPECT_FALSE(krylov_basis_indexable(2, std::numeric_limits<std::size_t>::max()));
}

TEST(GpuStepping, AdaptiveFrameEndsOnItsSliver) {
  for (const float T : {1e-3f, 0.75f, 3.0f}) {
    EXPECT_TRUE(gpu_kcl_frame_done(T, T));
    EXPECT_TRUE(gpu_kcl_frame_done(T, std::nextafter(T, 2 * T)));
    // Rounding of the clock over a few substeps leaves ulps of T: no step is taken.
    float t = T;
    // Eight ulps are less than 1e-6 of T, while the last check leaves 1e-5 of T to go. The
    // threshold has to lie between the two, or real remainders would be dropped or useless steps
    // taken.
    for (int ulp = 0; ulp < 8; ++ulp) t = std::nextafter(t, 0.0f);
    EXPECT_TRUE(gpu_kcl_frame_done(T, t)) << T;
    EXPECT_FALSE(gpu_kcl_frame_done(T, 0.0f));
    EXPECT_FALSE(gpu_kcl_frame_done(T, T * (1.0f - 1e-5f))) << T;
  }
}

// An empty frame range returns its start, 4, before an operator is asked for. The missing library
// would otherwise turn the result into an error, and s.gpu would hold that outcome.
TEST(GpuStepping, NoFramesNoOperator) {
  PyTdSession s = box_cavity_session(1, 1, 1, 1.0, 1.0, 1.0, 1, "upwind", 1.0).value();
  const ScopedEnv missing("OPENCL_DYLIB_PATH", "/nonexistent/libOpenCL.so.1");
  std::vector<double> y(s.op.n_dof(), 1.0);
  FrameRecorder recorder(std::nullopt, y.size(), 0);
  const RunProgress progress("transient", 0, false);
  EXPECT_EQ(gpu_lserk4(s, y, 4, 4, 1, std::monostate{}, nullptr, 0.1, recorder, progress, {}).value(), 4u);
  EXPECT_FALSE(s.gpu.has_value());
  EXPECT_TRUE(recorder.frames.empty());
}

TEST_F(GpuRuns, ExplicitFramesFollowTheCpu) {
  PyTdSession s = session();
  const std::vector<double> y0 = random_state(s.op.n_dof(), 3);
  // The step sizes in these tests are multiples of this estimate, which fixes the number of
  // substeps: 0.9 needs one per frame, and 2.5 is rounded up to three.
  const double cfl = estimate_stable_dt(s, false).value();
  // Undriven, one substep per frame.
  auto [gpu, cpu] = both(s, y0, 20, std::monostate{}, nullptr, 0.9 * cfl, stepping_settings(RunMethod::Explicit, true));
  EXPECT_LT(frame_difference(gpu, cpu), 1e-4);
  // A point source at 3 substeps per frame: substep s of frame f samples the drive at
  // its five stage times (3 f + s + c_i) dt / 3, as the CPU does.
  const double dt = 2.5 * cfl;
  // Each run gets its own recorder, so the sample times checked below are those of the GPU run
  // alone.
  RecordingWaveform w_gpu(0.7), w_cpu(0.7);
  RunSettings cfg = stepping_settings(RunMethod::Explicit, true);
  auto g = run_transient(s, std::nullopt, 20, PointSource{17}, &w_gpu, dt, std::nullopt, cfg, {});
  cfg.gpu = false;
  auto c = run_transient(s, std::nullopt, 20, PointSource{17}, &w_cpu, dt, std::nullopt, cfg, {});
  ASSERT_TRUE(g.ok() && c.ok());
  EXPECT_LT(frame_difference(*g, *c), 1e-4);
  // First the drive's spectrum on its grid of dt / 8 (drive_spectrum.hpp), then the stages.
  const std::size_t grid = 20 * 8 + 1;
  // 20 frames of 8 intervals give 161 grid points, and 20 frames x 3 substeps x 5 stages give the
  // 300 after them.
  ASSERT_EQ(w_gpu.times.size(), grid + 300u);
  // q counts substeps through the whole run, q = 3 f + s, so the check also covers the change from
  // one frame to the next.
  for (std::size_t q = 0; q < 60; ++q)
    for (std::size_t i = 0; i < 5; ++i)
      EXPECT_NEAR(w_gpu.times[grid + 5 * q + i], (static_cast<double>(q) + LSERK4_C[i]) * dt / 3.0, 1e-15) << q;
  // Guards the comparison above: two runs that ignored the source would agree perfectly on zeros.
  // Row 20 is the last frame and 17 the driven value.
  EXPECT_GT(std::fabs(g->frames[20 * g->cols + 17]), 0.0);
}

TEST_F(GpuRuns, ChunksCheckSignalsAndTick) {
  PyTdSession s = session(1, 1);
  const std::vector<double> y0 = random_state(s.op.n_dof(), 4);
  const double dt = 0.5 * estimate_stable_dt(s, false).value();
  // With stop_at at 0 the count never matches, since checks is raised before the comparison. The
  // first run therefore goes to its end.
  int checks = 0, stop_at = 0;
  const SignalCheck count = [&]() -> std::optional<std::string> {
    ++checks;
    return checks == stop_at ? std::optional<std::string>("KeyboardInterrupt") : std::nullopt;
  };
  RunSettings cfg = stepping_settings(RunMethod::Explicit, true);
  cfg.verbose = true;
  ::testing::internal::CaptureStderr();
  auto out = run_transient(s, y0, 25, std::monostate{}, nullptr, dt, std::nullopt, cfg, count);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(checks, 13);  // once per chunk: twelve of 2 frames, one of 1
  // The initial state is stored as row 0, so 25 frames make 26 rows.
  EXPECT_EQ(out->rows, 26u);
  EXPECT_TRUE(err.starts_with("  [quellon-td] transient: explicit LSERK4 on the GPU (1 substeps/step)\n")) << err;
  for (int done = 2; done <= 24; done += 2)
    EXPECT_NE(err.find(fmt::format("  [quellon-td] transient {}/25  (", done)), std::string::npos) << done;
  // The last frame gets no progress line of this form, so the loop above stops at 24.
  EXPECT_EQ(err.find("transient 25/25"), std::string::npos);
  // An interrupt after the third chunk keeps the six frames done.
  checks = 0, stop_at = 3;
  cfg.verbose = false;
  ::testing::internal::CaptureStderr();
  out = run_transient(s, y0, 25, std::monostate{}, nullptr, dt, std::nullopt, cfg, count);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "  [quellon-td] transient stopped early after frame 6/25 (interrupt)\n");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rows, 7u);
  EXPECT_EQ(out->frames.size(), 7 * y0.size());
}

TEST_F(GpuRuns, AdaptiveFramesFollowTheCpu) {
  PyTdSession s = session();
  const std::vector<double> y0 = random_state(s.op.n_dof(), 5);
  const double dt = 2.0 * estimate_stable_dt(s, false).value();
  auto [gpu, cpu] = both(s, y0, 12, std::monostate{}, nullptr, dt, stepping_settings(RunMethod::Adaptive, true));
  // The bound is ten times wider than for the explicit run, since the step control works to a
  // tolerance of its own.
  EXPECT_LT(frame_difference(gpu, cpu), 1e-3);
  ASSERT_TRUE(gpu.stats.has_value());
  // A frame takes at least one accepted step, so 12 frames cannot have fewer than 12.
  EXPECT_GE(gpu.stats->accepted, 12u);
  EXPECT_GT(gpu.stats->h_min, 0.0);
  EXPECT_LE(gpu.stats->h_min, gpu.stats->h_max);
  // h is in seconds: the session's c is not 1 here.
  PyTdSession fast = box_cavity_session(1, 1, 1, 1.0, 1.0, 1.0, 1, "upwind", 4.0).value();
  auto zero = run_transient(fast, std::nullopt, 0, std::monostate{}, nullptr, 0.1, std::nullopt,
                            stepping_settings(RunMethod::Adaptive, true), {});
  ASSERT_TRUE(zero.ok());
  ASSERT_TRUE(zero->stats.has_value());
  EXPECT_EQ(zero->stats->accepted, 0u);
  EXPECT_EQ(zero->stats->rejected, 0u);
  // With no steps taken, the smallest and largest step keep the starting values of a running
  // minimum and maximum. Code that prints them must expect infinity and 0.
  EXPECT_EQ(zero->stats->h_min, std::numeric_limits<double>::infinity());
  EXPECT_EQ(zero->stats->h_max, 0.0);
  auto one = run_transient(fast, random_state(fast.op.n_dof(), 6), 3, std::monostate{}, nullptr, 0.1, std::nullopt,
                           stepping_settings(RunMethod::Adaptive, true), {});
  ASSERT_TRUE(one.ok());
  EXPECT_LE(one->stats->h_max, 0.1 * 5.0 + 1e-9);
}

TEST_F(GpuRuns, AdaptiveSamplesTheDriveAtEveryStage) {
  PyTdSession s = session(1, 2);
  const std::size_t n = s.op.n_dof();
  std::vector<double> pattern(n, 0.0);
  // Every seventh value is driven, which sends a spread-out pattern through the upload instead of
  // a single point.
  for (std::size_t i = 0; i < n; i += 7) pattern[i] = 1.0;
  const double dt = 3.0 * estimate_stable_dt(s, false).value();
  RecordingWaveform w(0.5);
  auto out = run_transient(s, std::nullopt, 6, std::span<const double>(pattern), &w, dt, std::nullopt,
                           stepping_settings(RunMethod::Adaptive, true), {});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_GT(out->stats->accepted, 6u);  // several substeps per frame
  // Five samples per attempt, the first of each at its start and the rest inside it.
  ASSERT_EQ(w.times.size(), 5 * (out->stats->accepted + out->stats->rejected));
  EXPECT_EQ(w.times[0], 0.0);
  // Each group of five is one attempt. Times may go back between groups after a rejection, so the
  // comparison stays within a group.
  for (std::size_t a = 0; a < w.times.size(); a += 5)
    for (std::size_t i = 1; i < 5; ++i) EXPECT_GT(w.times[a + i], w.times[a]) << a;
  // No sample may lie past the end of the sixth frame. The small slack allows for rounding in the
  // device's clock.
  EXPECT_LE(*std::max_element(w.times.begin(), w.times.end()), 6.0 * dt * (1.0 + 1e-6));
  RecordingWaveform w_cpu(0.5);
  auto cpu = run_transient(s, std::nullopt, 6, std::span<const double>(pattern), &w_cpu, dt, std::nullopt,
                           stepping_settings(RunMethod::Adaptive, false), {});
  ASSERT_TRUE(cpu.ok());
  EXPECT_LT(frame_difference(*out, *cpu), 1e-3);
}

TEST_F(GpuRuns, ExponentialFramesFollowTheCpu) {
  PyTdSession s = session();
  const std::vector<double> y0 = random_state(s.op.n_dof(), 7);
  // Short frames, at bases of 8 vectors and of the device's 12.
  const double dt = estimate_stable_dt(s, false).value();
  for (std::size_t m : {8u, 12u, 40u}) {
    RunSettings cfg = stepping_settings(RunMethod::Exponential, true);
    cfg.krylov_dim = m;
    // The same basis size applies to both runs, so a difference comes from the device's arithmetic
    // and not from another setting.
    auto [gpu, cpu] = both(s, y0, 5, std::monostate{}, nullptr, dt, cfg);
    EXPECT_LT(frame_difference(gpu, cpu), 1e-4) << m;
    RecordingWaveform w(1.0);
    auto [dg, dc] = both(s, y0, 5, PointSource{11}, &w, dt, cfg);
    EXPECT_LT(frame_difference(dg, dc), 1e-4) << m;
  }
}

TEST_F(GpuRuns, LongExponentialFramesAnswerAnInterrupt) {
  // A frame of 100 stable steps takes dozens of substeps: the signal check is asked
  // after each, and an interrupt drops the frame under way.
  PyTdSession s = session(1, 1);
  const std::vector<double> y0 = random_state(s.op.n_dof(), 13);
  const double dt = 100.0 * estimate_stable_dt(s, false).value();
  int checks = 0;
  // Stops at the third question, which falls inside the first frame only if the check is asked
  // between substeps.
  const SignalCheck third = [&]() -> std::optional<std::string> {
    return ++checks == 3 ? std::optional<std::string>("KeyboardInterrupt") : std::nullopt;
  };
  ::testing::internal::CaptureStderr();
  auto out = run_transient(s, y0, 2, std::monostate{}, nullptr, dt, std::nullopt,
                           stepping_settings(RunMethod::Exponential, true), third);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "  [quellon-td] transient stopped early after frame 0/2 (interrupt)\n");
  ASSERT_TRUE(out.ok()) << out.error();
  // Only the initial state is left: a half-finished frame is never recorded, and the run still
  // returns ok.
  EXPECT_EQ(out->rows, 1u);
  // After the interrupt the check is not asked again.
  EXPECT_EQ(checks, 3);
}

TEST_F(GpuRuns, ZeroDriveFromRestStaysZero) {
  // The augmented Arnoldi meets a zero vector at once: the state stays zero (no NaN).
  PyTdSession s = session(1, 1);
  RecordingWaveform silent(0.0);
  for (std::size_t m : {1u, 12u, 40u}) {
    RunSettings cfg = stepping_settings(RunMethod::Exponential, true);
    cfg.krylov_dim = m;
    auto out = run_transient(s, std::nullopt, 3, PointSource{5}, &silent, 0.05, std::nullopt, cfg, {});
    ASSERT_TRUE(out.ok()) << out.error();
    // The comparison with zero is exact and also catches NaN, which is not equal to 0.0. A bound
    // on the magnitude would be less strict about tiny leftovers.
    EXPECT_TRUE(std::all_of(out->frames.begin(), out->frames.end(), [](double v) { return v == 0.0; })) << m;
  }
}

// An apply kernel that writes A y = 0, so that every Krylov space breaks down at once.
constexpr std::string_view ZERO_APPLY = R"CLC(
__kernel void apply(__global const float* y, __global float* dy, __constant const float* diff_r,
                    __constant const float* diff_s, __constant const float* diff_t, __constant const float* lift,
                    __constant const int* face_nodes, __global const float* jinv, __global const float* inv_eps,
                    __global const float* inv_mu, __global const float* sigma_eps, __global const float* sigma_mu,
                    __global const float* face_normal, __global const float* face_fscale,
                    __global const int* face_neighbor, __global const int* face_nbr_local,
                    __global const int* face_port, __global const int* face_perm, float flux_alpha, int n_elem) {
  const int lid = (int)get_local_id(0);
  const int e = (int)get_group_id(0) * EPG + lid / NP, node = lid % NP;
  if (e < n_elem)
    for (int c = 0; c < 6; ++c) dy[(size_t)e * 6 * NP + node * 6 + c] = 0.0f;
}
)CLC";

TEST_F(GpuRuns, BreakdownEndsTheKrylovSpace) {
  const DgOperator op = testing::test_operator(1, 1, 1.0, false, 3);
  // A copy of the real programs with only the apply text exchanged, so the orthogonalisation and
  // combination kernels under test are the ones used in real runs.
  gpu::ProgramSources sources = gpu::program_sources();
  sources.apply = ZERO_APPLY;
  auto g = testing::cpu_device_operator(op, sources);
  if (!g) return;
  ASSERT_TRUE(g->build_expmv_kernels().ok());
  const std::vector<double> y = random_state(g->n_dof, 8);
  // exp(h 0) y = y in one substep, whatever the dimension.
  for (std::size_t m : {1u, 5u, 12u}) {
    std::vector<double> out = y;
    auto frame = gpu_exponential_frame(*g, out, {}, nullptr, 0.3, m);
    ASSERT_TRUE(frame.ok()) << frame.error();
    // With A y = 0 the first basis vector already spans the space and the result is exact, so
    // there is no reason to split the step, even at dimension 1.
    EXPECT_EQ(frame->substeps, 1u);
    // The bound is far below f32 rounding of about 6e-8, so it holds only if the state is carried
    // in double. The added 1e-300 keeps the bound above zero where y is zero.
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(out[i], y[i], 1e-14 * std::fabs(y[i]) + 1e-300) << m;
  }
  // y' = b held: y + h b, from rest and from y.
  const std::vector<double> b = random_state(g->n_dof, 9);
  for (const bool from_rest : {true, false}) {
    std::vector<double> out = from_rest ? std::vector<double>(y.size(), 0.0) : y;
    // out is both input and result, so the starting values are kept for the comparison.
    const std::vector<double> start = out;
    // One coefficient, 1.0, means a drive that stays constant over the piece. With A = 0 the state
    // then grows by 0.25 b and nothing else.
    const DrivePiece held = drive_piece(0.0, 0.25, std::vector<double>{1.0}, 0.0);
    auto frame = gpu_exponential_frame(*g, out, b, &held, 0.25, 12);
    ASSERT_TRUE(frame.ok()) << frame.error();
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(out[i], start[i] + 0.25 * b[i], 1e-13) << i;
  }
}

TEST_F(GpuRuns, DrivenFramesMatchTheCpu) {
  // From y = 0 a held drive gives h phi1(h A) b; a polynomial drive over a frame of 30
  // stable steps, split into many substeps, carries its clock across them. The CPU
  // driven propagator gives each in f64.
  PyTdSession s = session(1, 2);
  auto built = session_gpu(s);
  ASSERT_TRUE(built.ok()) << built.error();
  GpuOperator& g = *built.value();
  const std::size_t n = s.op.n_dof();
  const std::vector<double> b = random_state(n, 10), y0 = random_state(n, 12);
  const double h = estimate_stable_dt(s, false).value();
  const LinearMap a(s.op);
  // A single coefficient is a constant drive; the six of the second set make it vary over the
  // frame, which shows a clock that restarts at each substep.
  const std::vector<double> held{1.0}, polynomial{0.3, -0.5, 0.8, 0.2, -0.05, 0.01};
  // The cases get harder in turn: rest with a held drive, then a nonzero state with a varying one,
  // then the same over 30 stable steps with 40 basis vectors.
  for (const auto& [start, z, m, steps] : {std::tuple{std::vector<double>(n, 0.0), held, 12u, 1.0},
                                           std::tuple{y0, polynomial, 12u, 1.0},
                                           std::tuple{y0, polynomial, 40u, 30.0}}) {
    std::vector<double> y = start, want(n);
    const DrivePiece piece = drive_piece(0.0, steps * h, z, 0.0);
    const auto frame = gpu_exponential_frame(g, y, b, &piece, steps * h, m);
    ASSERT_TRUE(frame.ok()) << frame.error();
    // The reference uses 40 vectors in each case, whatever the device run was given. It also works
    // from start, because y has been overwritten by then.
    ASSERT_TRUE(expmv_driven(a, s.krylov, s.driven, start, b, piece, steps * h, 40, want).ok());
    double diff = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      diff = std::max(diff, std::fabs(y[i] - want[i]));
      scale = std::max(scale, std::fabs(want[i]));
    }
    // Measured against the largest reference value, not entry by entry, so values near zero do not
    // ask for more accuracy than the state as a whole.
    EXPECT_LT(diff, 1e-5 * scale) << z.size() << " " << m;
  }
}

TEST_F(GpuRuns, DeviceChoiceLines) {
  PyTdSession s = session(1, 1);
  auto built = session_gpu(s);
  ASSERT_TRUE(built.ok()) << built.error();
  GpuOperator& g = *built.value();
  const std::vector<double> y0 = random_state(s.op.n_dof(), 11);
  // Returns the messages up to the word " complete" and so cuts off the end of the closing line.
  // If that word is absent, find returns npos and the whole text comes back.
  auto first_lines = [&](RunSettings cfg) {
    cfg.verbose = true;
    ::testing::internal::CaptureStderr();
    auto out = run_transient(s, y0, 2, std::monostate{}, nullptr, 0.01, std::nullopt, cfg, {});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.ok());
    return err.substr(0, err.find(" complete"));
  };
  RunSettings exp = stepping_settings(RunMethod::Exponential, true);
  EXPECT_TRUE(
      first_lines(exp).starts_with("  [quellon-td] transient: exponential (GPU)\n  [quellon-td] transient 1/2"));
  RunSettings adaptive = stepping_settings(RunMethod::Adaptive, true);
  // Compared in full: between the opening line and the closing one this run prints no line per
  // frame, unlike the other two methods.
  EXPECT_EQ(first_lines(adaptive),
            "  [quellon-td] transient: KCL adaptive on the GPU (atol=1e-8, rtol=1e-4)\n  [quellon-td] transient");
  RunSettings warm = stepping_settings(RunMethod::Explicit, true);
  // One warmup frame makes a run that uses both propagators, which is needed to see them assigned
  // to different devices below.
  warm.warmup = 1;
  EXPECT_TRUE(first_lines(warm).starts_with(
      "  [quellon-td] transient: 1 exponential warmup step(s), then explicit LSERK4 on the GPU (1 substeps/step)\n"
      "  [quellon-td] transient 1/2  ("));
  // Without double precision the exponential frames go to the CPU, the others stay.
  g.has_fp64 = false;
  // The flag is changed on the operator that the session keeps, so the following runs meet a
  // device without double precision although PoCL has it.
  const std::string no_fp64 =
      fmt::format("  [quellon-td] GPU {} has no fp64: the exponential propagator runs on the CPU\n", g.device_name);
  EXPECT_TRUE(first_lines(exp).starts_with(no_fp64 + "  [quellon-td] transient: exponential (CPU)\n"));
  // Only the warmup step moves to the CPU; the explicit frames stay on the GPU, as the second line
  // says.
  EXPECT_TRUE(first_lines(warm).starts_with(
      no_fp64 + "  [quellon-td] transient: 1 exponential warmup step(s), then explicit LSERK4 on the GPU"));
  // The adaptive method does not depend on double precision on the device, so it gives no notice
  // and stays there.
  EXPECT_TRUE(choose_devices(s, adaptive).lines.empty());
  EXPECT_TRUE(choose_devices(s, adaptive).main_on_gpu);
  g.has_fp64 = true;
  // A basis the kernels' 32-bit offsets cannot reach keeps the exponential frames on the CPU.
  exp.krylov_dim = std::numeric_limits<std::int32_t>::max() / g.n_dof;
  // Just past the limit: with 144 values per vector the dimension is 14913080, and 14913081 x 144
  // = 2147483664 exceeds the 32-bit maximum by 17. Choosing devices allocates nothing, so the huge
  // number is harmless here.
  const RunDevices far = choose_devices(s, exp);
  EXPECT_FALSE(far.exp_on_gpu);
  // The exponential propagator is the main method of this run, so both answers turn to no
  // together.
  EXPECT_FALSE(far.main_on_gpu);
  ASSERT_EQ(far.lines.size(), 1u);
  EXPECT_EQ(far.lines[0], fmt::format("GPU {}: a Krylov basis of {} x {} values is past the kernels' 32-bit offsets: "
                                      "the exponential propagator runs on the CPU",
                                      g.device_name, exp.krylov_dim + 1, g.n_dof));
  exp.krylov_dim -= 1;
  // One vector fewer gives 14913080 x 144 = 2147483520, which fits again.
  EXPECT_TRUE(choose_devices(s, exp).exp_on_gpu);
  // A matched modal port's flux is not on the device: the whole run goes to the CPU.
  s.op.ports.push_back(OperatorPort{});
  s.op.ports.back().coupling.e_index = {0};
  s.op.ports.back().admittance = 0.5;
  // Asked with the adaptive settings, which passed on this operator a moment ago, so the port
  // alone causes the refusal.
  const RunDevices matched = choose_devices(s, adaptive);
  EXPECT_FALSE(matched.exp_on_gpu || matched.main_on_gpu);
  ASSERT_EQ(matched.lines.size(), 1u);
  EXPECT_EQ(matched.lines[0],
            fmt::format("GPU {}: the modal ports' matched flux is not on the device, running on the CPU", g.device_name));
  // The port itself is no obstacle: with an admittance of 1 the same port leaves the run on the
  // GPU.
  s.op.ports.back().admittance = 1.0;
  EXPECT_TRUE(choose_devices(s, adaptive).main_on_gpu);
  s.op.ports.pop_back();
}

}  // namespace
}  // namespace quellon::td
