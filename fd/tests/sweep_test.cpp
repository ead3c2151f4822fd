// The full sweep end to end. A straight WR-90 section between TE10 ports, meshed by
// gmsh, must read as the analytic through line: S21 = exp(-j beta L) with
// beta = sqrt(k0^2 - (pi/a)^2), S11 = 0, and reference impedances omega mu0 / beta.
// Around it: the progress lines, COCG on the last factor against direct solves,
// stopping early, constrained DOFs, the adaptive settings check and dumps.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <filesystem>
#include <numbers>
#include <regex>
#include <stop_token>

#include "common/tests/support/source_dir.hpp"
#include "core/constants.hpp"
#include "fd/simulation.hpp"
#include "fd/sparam.hpp"
#include "fd/sweep.hpp"
#include "fd/tests/support/gmsh_box.hpp"
#include "fd/tests/support/meshes.hpp"
#include "fd/tests/support/problem.hpp"

using namespace quellon;
using namespace quellon::fd;
using test_problems::ScopedEnv;

namespace {

using C = std::complex<double>;
constexpr double kWr90Width = 22.86e-3, kWr90Height = 10.16e-3, kLen = 50e-3;

// The WR-90 section in metres: tags 1 and 2 the ports, 3 the walls, volume 1.
const TetMesh& wr90_mesh() {
  static const TetMesh mesh = [] {
    const std::string src = quellon::test_support::source_dir();
    auto m = test_meshes::gmsh_box(QUELLON_PYTHON, src, kWr90Width, kWr90Height, kLen, 4e-3);
    if (!m) {
      ADD_FAILURE() << "gmsh could not mesh the WR-90 section";
      return TetMesh{};
    }
    std::vector<Index> all(m->tets.size());
    for (std::size_t t = 0; t < all.size(); ++t) all[t] = t;
    m->volume_tags[1] = all;
    return std::move(*m);
  }();
  return mesh;
}

Model wr90_model() {
  Model model;
  MaterialSpec air{};
  air.volume_tag = 1;
  air.er = 1.0;
  air.ur = 1.0;
  model.materials.push_back(air);
  model.pec_tags = {3};
  for (const Tag t : {1, 2}) model.faces.push_back({FaceSpec::Rectangular{t, kWr90Width, kWr90Height, {1, 0}, 1.0, 1.0}});
  return model;
}

ProblemFD wr90(std::vector<double> frequencies, std::optional<AdaptiveSettings> adaptive = std::nullopt) {
  ProblemSettings s = test_problems::settings_at(std::move(frequencies), 2);
  s.adaptive = adaptive;
  auto built = test_problems::build_problem(wr90_mesh(), wr90_model(), std::move(s));
  EXPECT_TRUE(built.problem.ok()) << built.problem.error().message;
  return std::move(built.problem).value();
}

double beta_of(double f) {
  const double k0 = constants::TWO_PI * f / constants::C0;
  return std::sqrt(k0 * k0 - std::pow(std::numbers::pi / kWr90Width, 2));
}

double wrap_deg(double rad) { return std::remainder(rad, 2 * std::numbers::pi) * 180 / std::numbers::pi; }

struct SweepRun {
  Result<SweepResult> result;
  std::string report;
};

SweepRun sweep_of(const ProblemFD& pb, const SweepProgress& progress = {}) {
  testing::internal::CaptureStderr();
  auto r = pb.sweep(progress);
  return {std::move(r), testing::internal::GetCapturedStderr()};
}

std::vector<std::string> lines_with(const std::string& report, const std::string& needle) {
  std::vector<std::string> out;
  std::stringstream ss(report);
  for (std::string l; std::getline(ss, l);)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace

TEST(Sweep, Wr90ThroughLineMatchesTheAnalyticGuide) {
  std::vector<double> f;
  for (int k = 0; k < 9; ++k) f.push_back(8e9 + 0.5e9 * k);
  const ProblemFD pb = wr90(f);
  const SweepRun run = sweep_of(pb);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  const SweepResult& r = run.result.value();
  ASSERT_EQ(r.frequencies, f);
  EXPECT_EQ(r.full_solve_frequencies, f);
  EXPECT_EQ(r.n_driven, 2u);
  EXPECT_NEAR(beta_of(8e9), 96.053, 1e-3);
  EXPECT_NEAR(beta_of(10e9), 158.238, 1e-3);
  EXPECT_NEAR(beta_of(12e9), 210.634, 1e-3);
  for (std::size_t k = 0; k < f.size(); ++k) {
    SCOPED_TRACE(f[k]);
    const SMatrix& s = r.sparams[k];
    const double beta = beta_of(f[k]);
    for (int d = 0; d < 2; ++d) {
      const C s21 = s.at(1 - d, d), s11 = s.at(d, d);
      EXPECT_NEAR(std::abs(s21), 1.0, 0.01) << s21;
      EXPECT_LT(std::abs(s11), 0.03) << s11;
      EXPECT_LT(std::abs(wrap_deg(std::arg(s21) + beta * kLen)), 1.0);
    }
    const double z = constants::TWO_PI * f[k] * constants::MU0 / beta;
    for (const double zp : r.port_impedances[k]) EXPECT_NEAR(zp, z, 1e-9 * z);
  }
  EXPECT_EQ(lines_with(run.report, "  f=").size(), f.size());
  EXPECT_EQ(lines_with(run.report, "  S-parameters extracted in ").size(), 1u);
  EXPECT_EQ(lines_with(run.report, "  Assembled E,B in ").size(), 1u);
}

// Mended: below the 6.557 GHz cut-off of TE10 the ports have no wave (beta 0, no field,
// no source), so the sweep runs on with a finite system: their S-parameters read 0 and
// their reference impedance is infinite; above it the through line reads as usual.
TEST(Sweep, StartsBelowCutoffAndRunsOn) {
  const std::vector<double> f{5e9, 6.557e9, 10e9};
  const ProblemFD pb = wr90(f);
  const SweepRun run = sweep_of(pb);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  const SweepResult& r = run.result.value();
  ASSERT_EQ(r.sparams.size(), 3u);
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(f[k]);
    for (const C v : r.sparams[k].values) EXPECT_EQ(v, C(0.0));
    for (const double z : r.port_impedances[k]) EXPECT_TRUE(std::isinf(z));
    for (const auto& u : r.solutions[k])
      for (const C v : u) EXPECT_EQ(v, C(0.0));
  }
  const SMatrix& s = r.sparams[2];
  EXPECT_NEAR(std::abs(s.at(1, 0)), 1.0, 0.01);
  EXPECT_LT(std::abs(s.at(0, 0)), 0.03);
  EXPECT_LT(std::abs(wrap_deg(std::arg(s.at(1, 0)) + beta_of(10e9) * kLen)), 1.0);
  for (const double z : r.port_impedances[2]) EXPECT_TRUE(std::isfinite(z));
}

TEST(Sweep, CloseFrequenciesIterateOnTheLastFactor) {
  const std::vector<double> close{10e9, 10.001e9, 10.002e9};
  const ProblemFD pb = wr90(close);
  const SweepRun run = sweep_of(pb);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  const auto progress = lines_with(run.report, "  f=");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_NE(progress[0].find("kestrix LDLᵀ"), std::string::npos) << progress[0];
  const std::regex cocg(R"(cocg \d+ it on the last factor \(assembly \d+ms\)$)");
  EXPECT_TRUE(std::regex_search(progress[1], cocg)) << progress[1];
  EXPECT_TRUE(std::regex_search(progress[2], cocg)) << progress[2];
  // The iterated frequencies read as the analytic guide too.
  for (std::size_t k = 0; k < close.size(); ++k) {
    const SMatrix& s = run.result->sparams[k];
    EXPECT_NEAR(std::abs(s.at(1, 0)), 1.0, 0.01);
    EXPECT_LT(std::abs(s.at(0, 0)), 0.03);
    EXPECT_LT(std::abs(wrap_deg(std::arg(s.at(1, 0)) + beta_of(close[k]) * kLen)), 1.0);
  }
  // Each frequency alone is factored directly; the iterated solutions agree.
  for (std::size_t k = 1; k < close.size(); ++k) {
    const ProblemFD alone = wr90({close[k]});
    const SweepRun direct = sweep_of(alone);
    ASSERT_TRUE(direct.result.ok());
    EXPECT_NE(direct.report.find("kestrix LDLᵀ"), std::string::npos);
    for (std::size_t p = 0; p < 2; ++p) {
      const auto& it = run.result->solutions[k][p];
      const auto& dir = direct.result->solutions[0][p];
      double diff = 0.0, norm = 0.0;
      for (std::size_t i = 0; i < it.size(); ++i) {
        diff += std::norm(it[i] - dir[i]);
        norm += std::norm(dir[i]);
      }
      EXPECT_LT(std::sqrt(diff / norm), 1e-8);
    }
  }
}

TEST(Sweep, ProgressLinesAndAnEarlyStop) {
  const ProblemFD pb = wr90({8e9, 9e9, 10e9, 11e9, 12e9});
  std::vector<std::size_t> seen;
  const SweepRun run = sweep_of(pb, [&](std::size_t i, double f, const SMatrix& s) {
    seen.push_back(i);
    EXPECT_EQ(f, pb.settings.frequencies[i]);
    EXPECT_EQ(s.n, 2u);
    return i < 1;
  });
  ASSERT_TRUE(run.result.ok());
  const SweepResult& r = run.result.value();
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(r.frequencies.size(), 2u);
  EXPECT_EQ(r.sparams.size(), 2u);
  EXPECT_EQ(r.solutions.size(), 2u);
  EXPECT_EQ(r.port_impedances.size(), 2u);
  EXPECT_EQ(r.full_solve_frequencies.size(), 2u);
  EXPECT_NE(run.report.find("  sweep stopped early after frequency 2/5 (interrupt)\n"), std::string::npos);
  const auto progress = lines_with(run.report, "  f=");
  ASSERT_EQ(progress.size(), 2u);
  const std::regex line(R"(^  f=8\.0000e9 Hz \[ 1/ 5\]  [ \d]{3}\d\.\dms  kestrix LDLᵀ \(assembly \d+ms\)$)");
  EXPECT_TRUE(std::regex_search(progress[0], line)) << progress[0];
  EXPECT_EQ(progress[1].rfind("  f=9.0000e9 Hz [ 2/ 5]  ", 0), 0u) << progress[1];

  // Constrained DOFs are exactly 0 in every stored solution.
  const FreeDofs free = constrain_faces(pb.dofs, pb.mesh.tri_edges, pb.pec_triangles);
  std::size_t constrained = 0;
  for (std::size_t d = 0; d < free.map.size(); ++d) {
    if (free.map[d] >= 0) continue;
    ++constrained;
    for (const auto& per_freq : r.solutions)
      for (const auto& u : per_freq) EXPECT_EQ(u[d], C(0.0));
  }
  EXPECT_GT(constrained, 0u);
}

// A stop request ends the sweep, full or adaptive, with the frequencies that the
// progress saw and no others: asked before the sweep, none; asked from the progress
// of frequency 1 (which lets the sweep go on), frequencies 0 and 1.
TEST(Sweep, AStopRequestReturnsOnlyWhatTheProgressSaw) {
  const std::vector<double> f{8e9, 9e9, 10e9, 11e9, 12e9};
  for (const bool adaptive : {false, true}) {
    const ProblemFD pb = adaptive ? wr90(f, AdaptiveSettings{1e-3, 20, 2}) : wr90(f);
    for (const std::size_t ask_at : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(fmt::format("{} sweep, stop asked {}", adaptive ? "adaptive" : "full",
                               ask_at == 0 ? "before it" : "at frequency 1"));
      std::stop_source stop;
      if (ask_at == 0) stop.request_stop();
      std::vector<std::size_t> seen;
      testing::internal::CaptureStderr();
      auto r = pb.sweep(
          [&](std::size_t i, double, const SMatrix&) {
            seen.push_back(i);
            if (i == ask_at) stop.request_stop();
            return true;
          },
          stop.get_token());
      const std::string report = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r.ok()) << r.error().message;
      const std::size_t kept = ask_at == 0 ? 0 : 2;
      EXPECT_EQ(seen.size(), kept);
      EXPECT_EQ(r->frequencies, std::vector<double>(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(kept)));
      EXPECT_EQ(r->sparams.size(), kept);
      EXPECT_EQ(r->solutions.size(), kept);
      EXPECT_EQ(r->port_impedances.size(), kept);
      EXPECT_NE(report.find(fmt::format("  sweep stopped early after frequency {}/5 (interrupt)\n", kept)),
                std::string::npos)
          << report;
    }
  }
}

// The set-up of a sweep (element matrices, conductivity matrices, the cache) answers a
// stop requested part-way through each stage, from the stage's progress after its k-th
// block: no block starts after it, so only those under way on the other threads finish
// (none on one thread), no later stage starts, and the set-up fails with the stop's
// error. A stage that ignored the stop would run its blocks to the end.
TEST(Sweep, TheSetUpStopsInTheStageWhereTheStopIsRequested) {
  TetMesh mesh = test_meshes::kuhn_cube(8, 0.2, 5, 0.02);
  std::vector<Index> all(mesh.tets.size());
  for (std::size_t t = 0; t < all.size(); ++t) all[t] = t;
  mesh.volume_tags[1] = all;
  Model model;
  MaterialSpec lossy{};
  lossy.volume_tag = 1;
  lossy.er = 2.0;
  lossy.ur = 1.0;
  lossy.conductivity = 0.5;
  model.materials.push_back(lossy);
  auto built = test_problems::build_problem(std::move(mesh), std::move(model), test_problems::settings_at({5e9}, 2));
  ASSERT_TRUE(built.problem.ok()) << built.problem.error().message;
  const ProblemFD& pb = *built.problem;

  constexpr std::size_t kStages = 3;
  const auto index = [](sweep::SetupStage s) { return static_cast<std::size_t>(s); };
  std::array<std::uint64_t, kStages> total{};
  testing::internal::CaptureStderr();
  auto whole = sweep::prepare_system(pb, 5e9, {}, [&](sweep::SetupStage s, std::uint64_t) { ++total[index(s)]; });
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(whole.ok());
  for (const std::uint64_t n : total) ASSERT_GE(n, 8u);

  for (const std::uint64_t threads : {1u, 2u})
    for (std::size_t stage = 0; stage < kStages; ++stage)
      for (const std::uint64_t k : {std::uint64_t{1}, total[stage] - threads}) {
        SCOPED_TRACE(fmt::format("{} threads, stop after block {} of {} in stage {}", threads, k, total[stage], stage));
        std::stop_source stop;
        std::array<std::atomic<std::uint64_t>, kStages> seen{};
        std::optional<Result<SweepSystem>> cut;
        testing::internal::CaptureStderr();
        tbb::task_arena(static_cast<int>(threads)).execute([&] {
          cut.emplace(sweep::prepare_system(pb, 5e9, stop.get_token(), [&](sweep::SetupStage s, std::uint64_t done) {
            seen[index(s)].fetch_add(1);
            if (index(s) == stage && done == k) stop.request_stop();
          }));
        });
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(cut->ok());
        EXPECT_EQ(cut->error().message, "sweep assembly stopped on request");
        EXPECT_LE(seen[stage].load(), k + threads - 1);
        for (std::size_t later = stage + 1; later < kStages; ++later) EXPECT_EQ(seen[later].load(), 0u) << later;
      }
}

TEST(Sweep, OneFrequencyAndTheAdaptiveSettings) {
  // One frequency: analysed and factored once, no COCG, even with adaptive settings.
  const SweepRun one = sweep_of(wr90({10e9}, AdaptiveSettings{1e-3, 20, 2}));
  ASSERT_TRUE(one.result.ok());
  EXPECT_EQ(lines_with(one.report, "kestrix LDLᵀ").size(), 1u);
  EXPECT_EQ(one.report.find("cocg"), std::string::npos);
  // Two equal frequencies run in full too.
  const SweepRun equal = sweep_of(wr90({10e9, 10e9}, AdaptiveSettings{1e-3, 20, 2}));
  ASSERT_TRUE(equal.result.ok());
  EXPECT_EQ(equal.result->frequencies.size(), 2u);

  // Bad settings fail before anything is solved.
  const std::vector<std::pair<AdaptiveSettings, std::string>> bad{
      {{0.0, 20, 2}, "AdaptiveSettings { tol: 0.0, max_samples: 20, memory: 2 }"},
      {{1e-5, 1, 2}, "AdaptiveSettings { tol: 1e-5, max_samples: 1, memory: 2 }"},
      {{0.001, 20, 0}, "AdaptiveSettings { tol: 0.001, max_samples: 20, memory: 0 }"},
      {{std::nan(""), 20, 2}, "AdaptiveSettings { tol: NaN, max_samples: 20, memory: 2 }"},
  };
  for (const auto& [settings, text] : bad) {
    const SweepRun run = sweep_of(wr90({9e9, 10e9}, settings));
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().message,
              "adaptive sweep: need tol > 0, max_samples >= 2 and memory >= 1, got " + text);
    EXPECT_EQ(run.report.find("  f="), std::string::npos);
  }
}

TEST(Sweep, DumpsEveryFrequencyBeforeItsSolve) {
  const auto dir = std::filesystem::temp_directory_path() / ("quellon-sweep-dump-" + std::to_string(::getpid())) /
                   "a" / "b";
  std::filesystem::remove_all(dir.parent_path().parent_path());
  ScopedEnv d("QUELLON_DUMP_DIR", dir.string());
  ScopedEnv t("QUELLON_DUMP_TAG", "wr");
  ScopedEnv l("QUELLON_DUMP_LIMIT", "");
  const ProblemFD pb = wr90({9e9, 10e9});
  const SweepRun run = sweep_of(pb);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  const auto dumped = lines_with(run.report, "  dumped ");
  ASSERT_EQ(dumped.size(), 2u);
  // Each dump comes before its frequency's progress line.
  EXPECT_LT(run.report.find("wr_f00.veldor"), run.report.find("  f=9.0000e9"));
  EXPECT_LT(run.report.find("wr_f01.veldor"), run.report.find("  f=1.0000e10"));
  const FreeDofs free = constrain_faces(pb.dofs, pb.mesh.tri_edges, pb.pec_triangles);
  const std::size_t n = free.free.size();
  for (const char* name : {"wr_f00.veldor", "wr_f01.veldor"}) {
    const auto path = dir / name;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    std::smatch m;
    const std::string line = run.report.substr(run.report.find(path.string()));
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\(n=(\d+), nnz\(lower\)=(\d+)\))")));
    EXPECT_EQ(std::stoull(m[1]), n);
    const std::uint64_t nnz = std::stoull(m[2]);
    EXPECT_EQ(std::filesystem::file_size(path), 48 + 8 * (n + 1) + 24 * nnz + 16 * n * 2);
  }
  std::filesystem::remove_all(dir.parent_path().parent_path());
}

namespace {

// The paths of a sweep over `frequencies` whose decisions price a refactorisation at
// `refactor` and a COCG step at `iteration` (a budget of refactor / iteration steps),
// with its report; the report's method labels must agree with the paths.
struct PathRun {
  std::vector<SolvePath> paths;
  std::string report;
};

PathRun paths_with_costs(const std::vector<double>& frequencies, double refactor, double iteration) {
  const ProblemFD pb = wr90(frequencies);
  const SparamContext context = sparam::build_context(pb);
  SparamExtraction extraction{pb, context, {}, {}, 0.0, {}};
  auto system = sweep::prepare_system(pb, frequencies.front());
  EXPECT_TRUE(system.ok());
  const reuse::CostModel stub = [=](const reuse::FactorWork&, std::size_t) {
    return reuse::StepCosts{refactor, iteration};
  };
  testing::internal::CaptureStderr();
  auto solved = sweep::solve_frequencies(*system, frequencies, extraction, stub);
  PathRun run{{}, testing::internal::GetCapturedStderr()};
  EXPECT_TRUE(solved.ok()) << solved.error().message;
  const auto lines = lines_with(run.report, "  f=");
  EXPECT_EQ(lines.size(), frequencies.size());
  for (std::size_t k = 0; k < solved->size(); ++k) {
    const SolvePath& p = (*solved)[k].path;
    run.paths.push_back(p);
    const std::string label = p.iterated ? fmt::format("cocg {} it on the last factor", p.iterations) : "kestrix LDLᵀ";
    if (k < lines.size()) {
      EXPECT_NE(lines[k].find(label), std::string::npos) << lines[k];
    }
  }
  return run;
}

// 'D' factored without trying COCG, 'F' factored after an attempt gave up, 'C' solved by COCG.
std::string letters(const std::vector<SolvePath>& paths) {
  std::string s;
  for (const SolvePath& p : paths) s += p.iterated ? 'C' : p.attempted ? 'F' : 'D';
  return s;
}

}  // namespace

TEST(Sweep, StubCostsForceThePredictedPath) {
  // Budget 12 steps. The first frequency is factored; the next, 1 MHz away, is probed
  // with half the budget (nothing learnt yet) and converges in about four steps; the
  // third, 2 MHz from the held factor, is expected at about five and converges too; at
  // 12 GHz (distance 0.44) the third's rate projects to eleven steps, past 9.6 of the
  // 12: refactored untried; 12.001 GHz is close to that new factor again.
  const std::vector<double> band{10e9, 10.001e9, 10.002e9, 12e9, 12.001e9};
  const PathRun cheap = paths_with_costs(band, 1200.0, 100.0);
  EXPECT_EQ(letters(cheap.paths), "DCCDC") << cheap.report;
  for (const SolvePath& p : cheap.paths) EXPECT_LE(p.iterations, 12u);

  // Budget 2 steps: a refactorisation is always the cheaper, nothing is tried.
  EXPECT_EQ(letters(paths_with_costs(band, 100.0, 50.0).paths), "DDDDD");

  // Budget 4 steps. 10.3 GHz is tried (nothing learnt yet) and gives up; that failure
  // at distance 0.06 teaches the decision at 10.6 GHz, as far from the new factor:
  // not tried.
  const PathRun dear = paths_with_costs({10e9, 10.3e9, 10.6e9}, 400.0, 100.0);
  EXPECT_EQ(letters(dear.paths), "DFD") << dear.report;
}

TEST(Sweep, CocgBudgetIsTheStoragePlans) {
  // floor(0.5 E / (35 R m)) with E staged bytes for R planned right-hand sides.
  EXPECT_EQ(sweep::cocg_budget(7000, 1, 1), 100u);
  EXPECT_EQ(sweep::cocg_budget(7000, 2, 1), 50u);
  EXPECT_EQ(sweep::cocg_budget(7000, 1, 2), 50u);
  EXPECT_EQ(sweep::cocg_budget(70, 1, 1), 1u);
  EXPECT_EQ(sweep::cocg_budget(0, 0, 0), 0u);
}
