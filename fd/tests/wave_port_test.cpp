// The numerical wave port: its refusals, its propagation constant and impedance per
// mode class, and the power its field carries (TE and TM wave impedances).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <regex>
#include <string>

#include "common/cancel.hpp"
#include "core/port_eigen.hpp"
#include "core/tests/support/port_meshes.hpp"
#include "fd/boundary_model.hpp"

using namespace quellon;
using namespace quellon::fd;

namespace {

using P = std::array<double, 3>;
using C = std::complex<double>;
constexpr double kEtaFree = 376.73031366857;

// A 2 x 1 x 0.5 box in centimetres (l0 = 1 cm); tag 1 on z = 0.
struct Guide {
  TetMesh mesh;
  std::vector<double> er;
  SparseFactorMaker solver = sparse_ldlt_factor();
  explicit Guide(std::size_t cells = 20)
      : mesh(port_meshes::grid(port_meshes::span(0, 2, 2 * cells), port_meshes::span(0, 1, cells),
                               port_meshes::span(0, 0.5, 1))) {
    port_meshes::tag_faces(mesh, 1, [](const P& p) { return p[2] == 0.0; });
    er.assign(mesh.tets.size(), 1.0);
  }
  BoundaryInputs inputs(const SparseFactorMaker* s) const {
    return BoundaryInputs{mesh, mesh.face_tags.at(1), 0.01, 1e9, 1, er, {}, s};
  }
  Result<std::optional<Port>> make(const FaceSpec::WaveNumerical& w, bool with_solver = true) const {
    return make_port({w}, inputs(with_solver ? &solver : nullptr));
  }
};

// Midpoint integral of |E|^2 over the 2 x 1 face.
double power_integral(const Port& p, const FreqContext& ctx, int n = 200) {
  double sum = 0.0;
  for (int i = 0; i < 2 * n; ++i)
    for (int j = 0; j < n; ++j) {
      const P e = *p.mode_field(ctx, {(i + 0.5) / n, (j + 0.5) / n, 0.0});
      sum += e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    }
  return sum / (n * n);
}

}  // namespace

TEST(WavePortModel, Refusals) {
  const Guide g(4);
  auto no_f0 = g.make({1, {}, 0, WaveModeKind::Te, {}, 1.0});
  ASSERT_FALSE(no_f0.ok());
  EXPECT_EQ(no_f0.error().message,
            "WavePort on tag 1: the frequency-domain backend needs f0 (the operating frequency of the 2D mode "
            "eigensolve)");
  auto no_mode = g.make({1, 12.5e9, 5000, WaveModeKind::Te, {}, 1.0});
  ASSERT_FALSE(no_mode.ok());
  EXPECT_EQ(no_mode.error().message,
            "WavePort on tag 1: the cross-section eigensolve at f0 = 12.5000 GHz found no mode 5000; the port face as "
            "meshed carries 152 TE modes: refine the port faces to carry more");
  // Mended: these gave NaN fields or a misleading "no mode".
  for (const double f0 : {0.0, -1e9, std::numeric_limits<double>::quiet_NaN()}) {
    auto bad = g.make({1, f0, 0, WaveModeKind::Vector, {}, 1.0});
    ASSERT_FALSE(bad.ok()) << f0;
    EXPECT_EQ(bad.error().message.rfind("WavePort on tag 1: f0 must be positive and finite, got ", 0), 0u)
        << bad.error().message;
  }
  auto negative = g.make({1, 12.5e9, 0, WaveModeKind::Te, {}, -1.0});
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message, "WavePort on tag 1: power must be non-negative and finite, got -1");
  auto no_solver = g.make({1, 12.5e9, 0, WaveModeKind::Te, {}, 1.0}, false);
  ASSERT_FALSE(no_solver.ok());
  EXPECT_EQ(no_solver.error().kind, ErrorKind::NotImplemented);
}

TEST(WavePortModel, ScalarModesCarryTheirPower) {
  const Guide g;
  // TE10 of the 2 cm guide (cut-off 7.49 GHz) and TM11 (16.76 GHz), at 20 GHz.
  const FreqContext ctx = FreqContext::at(20e9, 0.01);
  for (const WaveModeKind kind : {WaveModeKind::Te, WaveModeKind::Tm}) {
    SCOPED_TRACE(kind == WaveModeKind::Te ? "TE" : "TM");
    auto r = g.make({1, 20e9, 0, kind, {}, 2.5});
    ASSERT_TRUE(r.ok()) << r.error().message;
    const Port& p = **r;
    const auto& w = std::get<WavePort>(p.model());
    const double kc = kind == WaveModeKind::Te ? M_PI / 2 : std::hypot(M_PI / 2, M_PI);
    EXPECT_NEAR(w.mode.kc, kc, 0.01 * kc);
    const double beta = std::sqrt(ctx.k0 * ctx.k0 - w.mode.kc * w.mode.kc);
    EXPECT_DOUBLE_EQ(p.beta(ctx), beta);
    const double z = kind == WaveModeKind::Te ? kEtaFree * ctx.k0 / beta : kEtaFree * beta / ctx.k0;
    EXPECT_NEAR(p.impedance(ctx), z, 1e-9 * z);
    EXPECT_NEAR(power_integral(p, ctx) / (2 * z), 2.5, 0.01 * 2.5);
  }
}

TEST(WavePortModel, TeBelowCutoffAndVectorAtEveryFrequency) {
  const Guide g;
  auto te = g.make({1, 20e9, 0, WaveModeKind::Te, {}, 1.0});
  ASSERT_TRUE(te.ok());
  const FreqContext low = FreqContext::at(5e9, 0.01);  // below 7.49 GHz
  EXPECT_EQ((*te)->beta(low), 0.0);
  EXPECT_TRUE(std::isinf((*te)->impedance(low)));
  EXPECT_EQ(*(*te)->mode_field(low, {1, 0.5, 0}), (P{0, 0, 0}));
  EXPECT_EQ(*(*te)->source_term(low, {1, 0.5, 0}), (CVec3{}));

  // The vector mode solved at 20 GHz serves every frequency through its cut-off:
  // beta^2 = k0^2 - kc^2 with kc^2 = k0(f0)^2 (1 - n_eff^2), the TE impedance
  // eta0 k0 / beta and the power at each frequency.
  auto v = g.make({1, 20e9, 0, WaveModeKind::Vector, {}, 1.0});
  ASSERT_TRUE(v.ok()) << v.error().message;
  const auto& w = std::get<WavePort>((*v)->model());
  const double k00 = FreqContext::at(20e9, 0.01).k0;
  EXPECT_NEAR(w.n_eff * w.n_eff, 1 - std::pow((M_PI / 2) / k00, 2), 0.005);
  const double kc2 = k00 * k00 * (1 - w.n_eff * w.n_eff);
  for (double f : {9e9, 20e9, 40e9}) {
    SCOPED_TRACE(f);
    const FreqContext ctx = FreqContext::at(f, 0.01);
    const double beta = std::sqrt(ctx.k0 * ctx.k0 - kc2);
    EXPECT_NEAR((*v)->beta(ctx), beta, 1e-9 * beta);
    EXPECT_NEAR((*v)->impedance(ctx), kEtaFree * ctx.k0 / beta, 1e-6 * kEtaFree * ctx.k0 / beta);
    EXPECT_NEAR(power_integral(**v, ctx) / (2 * kEtaFree * ctx.k0 / beta), 1.0, 0.01);
  }
  EXPECT_EQ((*v)->beta(low), 0.0);
  EXPECT_EQ(*(*v)->mode_field(low, {1, 0.5, 0}), (P{0, 0, 0}));
}

TEST(WavePortModel, ScalarModesSeeTheFilling) {
  // The same guide filled with er = 2.2 (and ur = 1.5 for TE): beta^2 = er ur k0^2 - kc^2,
  // the TE impedance eta0 ur k0 / beta, the TM impedance eta0 beta / (er k0).
  Guide g;
  const double er = 2.2;
  for (const WaveModeKind kind : {WaveModeKind::Te, WaveModeKind::Tm}) {
    SCOPED_TRACE(kind == WaveModeKind::Te ? "TE" : "TM");
    const double ur = kind == WaveModeKind::Te ? 1.5 : 1.0;
    g.er.assign(g.mesh.tets.size(), er);
    const std::vector<double> urs(g.mesh.tets.size(), ur);
    BoundaryInputs in = g.inputs(&g.solver);
    in.tet_ur = urs;
    auto r = make_port({FaceSpec::WaveNumerical{1, 12e9, 0, kind, {}, 1.0}}, in);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const Port& p = **r;
    const auto& w = std::get<WavePort>(p.model());
    const double kc = kind == WaveModeKind::Te ? M_PI / 2 : std::hypot(M_PI / 2, M_PI);
    EXPECT_NEAR(w.mode.kc, kc, 1e-4 * kc);  // second-order potential
    for (double f : {12e9, 14e9}) {
      const FreqContext ctx = FreqContext::at(f, 0.01);
      const double beta = std::sqrt(er * ur * ctx.k0 * ctx.k0 - w.mode.kc * w.mode.kc);
      EXPECT_NEAR(p.beta(ctx), beta, 1e-12 * beta);
      const double z = kind == WaveModeKind::Te ? kEtaFree * ur * ctx.k0 / beta : kEtaFree * beta / (er * ctx.k0);
      EXPECT_NEAR(p.impedance(ctx), z, 1e-9 * z);
      EXPECT_NEAR(power_integral(p, ctx) / (2 * z), 1.0, 0.01);
    }
  }
  // A face of two materials has no scalar mode: the vector solve is the way.
  for (std::size_t t = 0; t < g.er.size(); ++t) g.er[t] = g.mesh.nodes[g.mesh.tets[t][0]][0] < 1.0 ? 4.0 : 1.0;
  auto mixed = g.make({1, 12e9, 0, WaveModeKind::Te, {}, 1.0});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().message,
            "WavePort on tag 1: the scalar TE solve needs a face of one material, but its er runs from 1 to 4 and its "
            "ur from 1 to 1; mode_kind \"auto\" with f0 solves the full vector field of any filling");
}

TEST(WavePortModel, LineAndTmImpedancesOfAParallelPlate) {
  // The 2 x 1 face with magnetic walls on y = 0 and y = 1 is a parallel-plate line: its
  // TEM mode has the line impedance V^2 / (2 P) = eta0 a / b, its TM10 mode (kc = pi / 2)
  // the wave impedance eta0 beta / k0.
  Guide g;
  port_meshes::tag_faces(g.mesh, 2, [](const P& p) { return p[1] == 0.0 || p[1] == 1.0; });
  const std::vector<Tag> pmc{2};
  BoundaryInputs in = g.inputs(&g.solver);
  in.pmc_tags = pmc;
  const FreqContext ctx = FreqContext::at(20e9, 0.01);
  auto tem = make_port({FaceSpec::WaveNumerical{1, 20e9, 0, WaveModeKind::Vector, {}, 1.0}}, in);
  ASSERT_TRUE(tem.ok()) << tem.error().message;
  EXPECT_NEAR((*tem)->beta(ctx), ctx.k0, 1e-6 * ctx.k0);
  EXPECT_NEAR((*tem)->impedance(ctx), 2 * kEtaFree, 1e-4 * 2 * kEtaFree);
  EXPECT_NEAR(power_integral(**tem, ctx) / (2 * kEtaFree), 1.0, 1e-3);
  auto tm = make_port({FaceSpec::WaveNumerical{1, 20e9, 1, WaveModeKind::Vector, {}, 1.0}}, in);
  ASSERT_TRUE(tm.ok()) << tm.error().message;
  const double beta = std::sqrt(ctx.k0 * ctx.k0 - M_PI * M_PI / 4);
  EXPECT_NEAR((*tm)->beta(ctx), beta, 1e-4 * beta);
  for (double f : {20e9, 30e9}) {
    const FreqContext c = FreqContext::at(f, 0.01);
    const double b = (*tm)->beta(c);
    EXPECT_NEAR((*tm)->impedance(c), kEtaFree * b / c.k0, 1e-3 * kEtaFree * b / c.k0) << f;
    EXPECT_NEAR(power_integral(**tm, c) / (2 * kEtaFree * b / c.k0), 1.0, 0.01) << f;
  }
}

TEST(WavePortModel, HeavyTwoMaterialFaceSolvesAFewFrequenciesAndInterpolates) {
  // er = 4 on x < 1: beta and the shape change with the frequency. Over 17 sweep
  // frequencies the port solves some and interpolates the rest; there beta, the
  // impedance and the field agree with a port solved at that frequency alone.
  Guide g(10);
  for (std::size_t t = 0; t < g.er.size(); ++t) g.er[t] = g.mesh.nodes[g.mesh.tets[t][0]][0] < 1.0 ? 4.0 : 1.0;
  std::vector<double> sweep;
  for (int i = 0; i <= 16; ++i) sweep.push_back(12e9 + 0.5e9 * i);
  BoundaryInputs in = g.inputs(&g.solver);
  in.frequencies = sweep;
  auto r = make_port({FaceSpec::WaveNumerical{1, 16e9, 0, WaveModeKind::Vector, {}, 1.0}}, in);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& w = std::get<WavePort>((*r)->model());
  EXPECT_FALSE(w.modes.exact.has_value());
  EXPECT_LT(w.modes.solves, sweep.size());
  EXPECT_GE(w.modes.solves, 3u);
  EXPECT_EQ(w.modes.sweep_frequencies, sweep.size());
  std::size_t interpolated = 0;
  for (const double f : sweep) {
    bool solved = false;
    for (const auto& s : w.modes.samples) solved |= s.f_hz == f;
    if (solved) continue;
    ++interpolated;
    SCOPED_TRACE(f);
    BoundaryInputs one = g.inputs(&g.solver);
    const std::vector<double> just{f};
    one.frequencies = just;
    auto direct = make_port({FaceSpec::WaveNumerical{1, f, 0, WaveModeKind::Vector, {}, 1.0}}, one);
    ASSERT_TRUE(direct.ok());
    const FreqContext ctx = FreqContext::at(f, 0.01);
    EXPECT_NEAR((*r)->beta(ctx), (*direct)->beta(ctx), 1e-5 * (*direct)->beta(ctx));
    EXPECT_NEAR((*r)->impedance(ctx), (*direct)->impedance(ctx), 1e-4 * (*direct)->impedance(ctx));
    const P x{0.7, 0.4, 0.0};
    const P a = *(*r)->mode_field(ctx, x);
    const P b = *(*direct)->mode_field(ctx, x);
    EXPECT_NEAR(a[1], b[1], 1e-3 * std::abs(b[1]));
    EXPECT_NEAR(power_integral(**r, ctx) / power_integral(**direct, ctx), 1.0, 1e-3);
  }
  EXPECT_GT(interpolated, 0u);
}

namespace {

// The system's solver behind a seam that requests a stop at its `stop_at`-th call
// (factorisation, refactorisation or solve), as Ctrl-C would in the middle of a mode
// solve, and counts the calls made.
class StopAtCall final : public SparseFactor {
 public:
  StopAtCall(int& calls, int stop_at) : inner_(sparse_ldlt_factor()()), calls_(calls), stop_at_(stop_at) {}
  bool factorize(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                 std::span<const double> vals) override {
    tick();
    return inner_->factorize(n, rows, cols, vals);
  }
  bool refactor(std::size_t n, std::span<const std::size_t> rows, std::span<const std::size_t> cols,
                std::span<const double> vals) override {
    tick();
    return inner_->refactor(n, rows, cols, vals);
  }
  bool solve(std::span<double> rhs) override {
    tick();
    return inner_->solve(rhs);
  }

 private:
  void tick() {
    if (++calls_ == stop_at_) cancel::request();
  }
  std::unique_ptr<SparseFactor> inner_;
  int& calls_;
  int stop_at_;
};

struct ClearStop {
  ~ClearStop() { cancel::clear(); }
};

}  // namespace

TEST(WavePortModel, AStopEndsTheModeSolvesAtOnceAndEachSolveIsReported) {
  // The two-material face of 17 sweep frequencies solves its mode several times, each
  // a factorisation and dozens of solves. A stop requested in the middle of the third
  // solve ends the port there: the call that saw it is the last, no solve after it
  // starts, and the two finished solves were reported, as the sweep reports its
  // frequencies.
  Guide g(4);
  for (std::size_t t = 0; t < g.er.size(); ++t) g.er[t] = g.mesh.nodes[g.mesh.tets[t][0]][0] < 1.0 ? 4.0 : 1.0;
  std::vector<double> sweep;
  for (int i = 0; i <= 16; ++i) sweep.push_back(12e9 + 0.5e9 * i);
  const FaceSpec::WaveNumerical spec{1, 16e9, 0, WaveModeKind::Vector, {}, 1.0, {}};
  // The whole port: the calls of each solve.
  int calls = 0;
  SparseFactorMaker counting = [&] { return std::make_unique<StopAtCall>(calls, -1); };
  BoundaryInputs in = g.inputs(&counting);
  in.frequencies = sweep;
  testing::internal::CaptureStderr();
  const auto whole_port = make_port({spec}, in);
  const std::string whole = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(whole_port.ok()) << whole_port.error().message;
  const std::regex line("    WavePort on tag 1: mode solve (at f0 = 1\\.6000e10 Hz|\\d+ of at most 18 at f = "
                        "\\d\\.\\d{4}e10 Hz) in \\d+\\.\\dms\n");
  const auto reported = [&](const std::string& text) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
  };
  const auto solves = static_cast<std::ptrdiff_t>(std::get<WavePort>((*whole_port)->model()).modes.solves);
  ASSERT_GE(solves, 3);
  EXPECT_EQ(reported(whole), solves) << whole;
  const int per_port = calls;

  ClearStop clear;
  for (const int stop_at : {1, per_port / 2}) {
    SCOPED_TRACE(stop_at);
    calls = 0;
    SparseFactorMaker stopping = [&] { return std::make_unique<StopAtCall>(calls, stop_at); };
    BoundaryInputs stopped_in = g.inputs(&stopping);
    stopped_in.frequencies = sweep;
    testing::internal::CaptureStderr();
    EXPECT_THROW((void)make_port({spec}, stopped_in), cancel::Cancelled);
    const std::string cut = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, stop_at);
    EXPECT_LT(reported(cut), solves) << cut;
    cancel::clear();
  }
}
