// The numerical wave port: its refusals, its propagation constant and impedance per
// mode class, and the power its field carries (TE and TM wave impedances).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/port_eigen.hpp"
#include "core/tests/support/port_meshes.hpp"
#include "fd/boundary_model.hpp"

using namespace quellon;
using namespace quellon::fd;

namespace {

using P = std::array<double, 3>;
using C = std::complex<double>;
constexpr double kEta0 = 376.73031366857;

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
            "WavePort on tag 1: the cross-section eigensolve at f0 = 12.5000 GHz found no mode 5000; the port face "
            "may be meshed too coarsely to carry it (refine the port faces) or the mode does not propagate at f0");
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
    const double z = kind == WaveModeKind::Te ? kEta0 * ctx.k0 / beta : kEta0 * beta / ctx.k0;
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

  auto v = g.make({1, 20e9, 0, WaveModeKind::Vector, {}, 1.0});
  ASSERT_TRUE(v.ok()) << v.error().message;
  const auto& w = std::get<WavePort>((*v)->model());
  EXPECT_NEAR(w.n_eff * w.n_eff, 1 - std::pow((M_PI / 2) / FreqContext::at(20e9, 0.01).k0, 2), 0.005);
  for (double f : {5e9, 20e9, 40e9}) {
    const FreqContext ctx = FreqContext::at(f, 0.01);
    EXPECT_DOUBLE_EQ((*v)->beta(ctx), ctx.k0 * w.n_eff);
    EXPECT_DOUBLE_EQ((*v)->impedance(ctx), kEta0 / w.n_eff);
    EXPECT_EQ((*v)->gamma(ctx), C(0, ctx.k0 * w.n_eff));
  }
}
