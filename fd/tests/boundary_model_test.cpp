// The boundary models: numbering, refusals, and their values against closed forms
// (skin effect, sheet impedances, TE_mn and TEM fields with their power).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>

#include "fd/boundary_model.hpp"
#include "fd/sparam.hpp"
#include "core/tests/support/port_meshes.hpp"

using namespace quellon;
using namespace quellon::fd;

namespace {

using P = std::array<double, 3>;
using C = std::complex<double>;
constexpr double kEta0 = 376.73031366857;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A box [0, a] x [0, b] x [0, len] with tag 1 on z = 0, 2 on z = len, 3 on x = 0 and
// 4 on y = 0.
TetMesh box(double a, double b, double len, std::size_t cells = 4) {
  TetMesh m = port_meshes::grid(port_meshes::span(0, a, cells), port_meshes::span(0, b, cells),
                                port_meshes::span(0, len, cells));
  port_meshes::tag_faces(m, 1, [](const P& p) { return p[2] == 0.0; });
  port_meshes::tag_faces(m, 2, [&](const P& p) { return p[2] == len; });
  port_meshes::tag_faces(m, 3, [](const P& p) { return p[0] == 0.0; });
  port_meshes::tag_faces(m, 4, [](const P& p) { return p[1] == 0.0; });
  return m;
}

BoundaryInputs inputs(const TetMesh& m, std::int32_t tag, double l0 = 1.0, std::uint64_t number = 1) {
  return BoundaryInputs{m, m.face_tags.at(tag), l0, 0.0, number};
}

Port build(const FaceSpec& spec, const BoundaryInputs& in) {
  auto r = make_port(spec, in);
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return std::move(*r.value());
}

std::string refusal(const FaceSpec& spec, const BoundaryInputs& in) {
  auto r = make_port(spec, in);
  if (r.ok()) return "";
  return r.error().message;
}

struct Refusal {
  FaceSpec spec;
  const char* message;
};

void expect_refusals(const TetMesh& m, std::span<const Refusal> cases) {
  for (const Refusal& c : cases) EXPECT_EQ(refusal(c.spec, inputs(m, c.spec.tag())), c.message);
}

double dot(const P& a, const P& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Midpoint integral of |E|^2 over the rectangle [0, a] x [0, b] at z = z0.
double boundary_power_integral(const Port& p, const FreqContext& ctx, double a, double b, double z0, int n = 400) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const P x{(i + 0.5) * a / n, (j + 0.5) * b / n, z0};
      const P e = *p.mode_field(ctx, x);
      sum += dot(e, e);
    }
  return sum * a * b / (n * n);
}

}  // namespace

TEST(BoundaryModels, NumbersCountDrivenPortsAndSkipEmptyOrNaturalFaces) {
  const TetMesh m = box(2, 1, 4);
  std::vector<FaceSpec> faces{{FaceSpec::Abc{1}},
                              {FaceSpec::Pmc{4}},
                              {FaceSpec::Rectangular{2, 0, 0, {1, 0}, 1.0, 1.0}},
                              {FaceSpec::Lumped{9, 50, 0, {}, {0, 1, 0}, 0, 0, 1}},
                              {FaceSpec::Lumped{3, 50, 0, {}, {0, 1, 0}, 0, 0, 1}}};
  auto r = build_boundary_models(m, faces, {1.0, 1e9});
  ASSERT_TRUE(r.ok()) << r.error().message;
  const BoundaryModels& b = *r;
  EXPECT_EQ(b.outcomes, (std::vector<FaceOutcome>{FaceOutcome::Built, FaceOutcome::Natural, FaceOutcome::Built,
                                                  FaceOutcome::Empty, FaceOutcome::Built}));
  ASSERT_EQ(b.ports.size(), 3u);
  EXPECT_EQ(b.ports[0].port_number(), 0u);
  EXPECT_FALSE(b.ports[0].is_port());
  // Port n is row and column n - 1 of the S-matrix: passive models take no number.
  EXPECT_EQ(b.ports[1].port_number(), 1u);
  EXPECT_EQ(b.ports[2].port_number(), 2u);
  EXPECT_TRUE(std::holds_alternative<RectWaveguidePort>(b.ports[1].model()));
  EXPECT_EQ(b.port_faces[1], m.face_tags.at(2));
  // A refused record is the error of the whole list.
  faces.push_back({FaceSpec::Coax{1, 2e-3, 1e-3, {}, {}, 1, 1}});
  auto bad = build_boundary_models(m, faces, {1.0, 1e9});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "CoaxPort on tag 1: the radii must satisfy 0 < ri < ro, got ri 0.002 and ro 0.001 (m)");
}

TEST(SurfaceImpedanceModel, SkinEffectOfCopper) {
  const TetMesh m = box(1, 1, 1);
  const FreqContext ctx = FreqContext::at(1e9, 1.0);
  auto zs_of = [&](const FaceSpec::SurfaceImpedance& s) {
    const Port p = build({s}, inputs(m, 1));
    return std::get<SurfaceImpedance>(p.model()).surface_impedance(ctx.omega);
  };
  const FaceSpec::SurfaceImpedance cu{1, 5.8e7, 1.0, 1.0, {}, false, false, {}};
  const C z = zs_of(cu);
  EXPECT_NEAR(z.real(), 8.2502e-3, 1e-7);
  EXPECT_NEAR(z.imag(), 8.2502e-3, 1e-7);
  auto sheet = cu;
  sheet.sheet = true;
  EXPECT_LT(std::abs(zs_of(sheet) - z / 2.0), 1e-15);
  // A film much thinner than the skin depth is its DC sheet resistance 1 / (sigma t).
  auto film = cu;
  film.thickness = 1e-8;
  EXPECT_NEAR(zs_of(film).real(), 1.0 / (5.8e7 * 1e-8), 1e-4);
  EXPECT_LT(std::abs(zs_of(film).imag()), 1e-3);
  // two_sided halves the thickness only; sheet also halves the result.
  auto two = film;
  two.thickness = 2e-8;
  two.two_sided = true;
  EXPECT_LT(std::abs(zs_of(two) - zs_of(film)), 1e-12);
  auto sheet_film = two;
  sheet_film.two_sided = false;
  sheet_film.sheet = true;
  EXPECT_LT(std::abs(zs_of(sheet_film) - zs_of(film) / 2.0), 1e-12);
  // A conductor thousands of skin depths thick is the half-space value, not NaN.
  auto thick = cu;
  thick.thickness = 1e-2;
  EXPECT_LT(std::abs(zs_of(thick) - z), 1e-12);
  // gamma = j k0 eta0 / Zs.
  const Port p = build({cu}, inputs(m, 1));
  EXPECT_LT(std::abs(p.gamma(ctx) - C(0, 1) * ctx.k0 * kEta0 / z), 1e-9 * std::abs(p.gamma(ctx)));
  EXPECT_FALSE(p.is_port());
  EXPECT_TRUE(p.separable());
}

TEST(SurfaceImpedanceModel, GivenZsAndRefusals) {
  const TetMesh m = box(1, 1, 1);
  const FaceSpec::SurfaceImpedance given{1, 0.0, 1.0, 1.0, {}, false, false, std::array<double, 2>{2.0, 3.0}};
  const Port p = build({given}, inputs(m, 1));
  for (double f : {1e6, 1e9, 1e12}) {
    const FreqContext ctx = FreqContext::at(f, 1.0);
    EXPECT_EQ(std::get<SurfaceImpedance>(p.model()).surface_impedance(ctx.omega), C(2.0, 3.0));
    EXPECT_FALSE(p.element_term(ctx, 0).has_value());
  }
  EXPECT_TRUE(p.separable());
  using S = FaceSpec::SurfaceImpedance;
  const Refusal cases[] = {
      {{S{1, 0.0, 1.0, 1.0, {}, false, false, {}}},
       "SurfaceImpedance on tag 1: the conductivity must be positive and finite without zs, got 0"},
      {{S{1, 1e6, 1.0, 1.0, {}, false, false, std::array<double, 2>{0.0, 0.0}}},
       "SurfaceImpedance on tag 1: zs must be finite and nonzero, got (0, 0)"},
      {{S{1, 1e6, 1.0, 1.0, 0.0, false, false, {}}}, "SurfaceImpedance on tag 1: the thickness must be positive, got 0"},
  };
  expect_refusals(m, cases);
}

TEST(LumpedModels, SheetImpedanceSourceAndSizes) {
  // Lumped port on x = 0 (the face spans y in [0, 1] and z in [0, 4]), current along y.
  const TetMesh m = box(2, 1, 4);
  const FreqContext ctx = FreqContext::at(2e9, 1.0);
  const FaceSpec::Lumped base{3, 50.0, 0.0, {}, {0, 1, 0}, 0.0, 0.0, 2.0};
  const Port p = build({base}, inputs(m, 3));
  const auto& lp = std::get<LumpedPort>(p.model());
  EXPECT_DOUBLE_EQ(lp.w, 4.0);  // the face's extent across y
  EXPECT_DOUBLE_EQ(lp.h, 1.0);  // and along it
  // Resistive sheet: gamma = j k0 eta0 h / (z0 w).
  EXPECT_LT(std::abs(p.gamma(ctx) - C(0, ctx.k0 * kEta0 * 1.0 / (50.0 * 4.0))), 1e-12);
  const double v = std::sqrt(2 * 2.0 * 50.0);
  const CVec3 src = *p.source_term(ctx, {0, 0.5, 1});
  EXPECT_DOUBLE_EQ(src[1].imag(), -2 * ctx.k0 * (kEta0 / (50.0 * 4.0)) * v);
  EXPECT_EQ(src[0], C(0, 0));
  const auto ex = *p.lumped_excitation();
  EXPECT_DOUBLE_EQ(ex.voltage, v);
  EXPECT_DOUBLE_EQ(ex.length, 1.0);

  // The direction's length does not scale the gap, and L and C leave the source alone.
  auto other = base;
  other.direction = {0, -7, 0};
  other.l = 1e-9;
  other.c = 1e-12;
  const Port q = build({other}, inputs(m, 3));
  EXPECT_DOUBLE_EQ(std::get<LumpedPort>(q.model()).h, 1.0);
  EXPECT_EQ((*q.source_term(ctx, {}))[1], -src[1]);
  const double x = ctx.omega * 1e-9 - 1.0 / (ctx.omega * 1e-12);
  EXPECT_LT(std::abs(q.gamma(ctx) - C(0, 1) * ctx.k0 * kEta0 / (C(50.0, x) * 4.0)), 1e-12);
  // c <= 0 adds no capacitive reactance.
  other.c = -1.0;
  const Port r = build({other}, inputs(m, 3));
  EXPECT_LT(std::abs(r.gamma(ctx) - C(0, 1) * ctx.k0 * kEta0 / (C(50.0, ctx.omega * 1e-9) * 4.0)), 1e-12);
  // Given sizes are divided by l0.
  auto sized = base;
  sized.width = 2e-3;
  sized.height = 1e-3;
  const Port s = build({sized}, inputs(m, 3, 1e-3));
  EXPECT_DOUBLE_EQ(std::get<LumpedPort>(s.model()).w, 2.0);
  EXPECT_DOUBLE_EQ(std::get<LumpedPort>(s.model()).h, 1.0);
}

TEST(LumpedModels, Refusals) {
  const TetMesh m = box(2, 1, 4);
  const Refusal cases[] = {
      {{FaceSpec::Lumped{3, 0.0, 1e-9, {}, {0, 1, 0}, 0, 0, 1}}, "LumpedPort on tag 3: z0 must be a positive resistance, got 0"},
      {{FaceSpec::Lumped{3, 50, 0, {}, {0, 0, 0}, 0, 0, 1}},
       "LumpedPort on tag 3: the direction (0, 0, 0) must be nonzero and finite"},
      {{FaceSpec::Lumped{3, 50, 0, {}, {1, 0, 0}, 0, 0, 1}},
       "LumpedPort on tag 3: the sheet needs a positive width and gap length, got width 0 and length 0 (m); give width "
       "and height, or a direction along which the face has an extent"},
      {{FaceSpec::LumpedElement{3, 0.0, 0.0, {}, 0, 0, {0, 1, 0}}},
       "LumpedElement on tag 3: zero impedance (r = 0, l = 0 and no capacitance) is a short circuit; use a PEC face "
       "instead"},
      // Mended: each of these put NaN into the system or the source.
      {{FaceSpec::Lumped{3, 50, kNan, {}, {0, 1, 0}, 0, 0, 1}}, "LumpedPort on tag 3: l must be finite, got NaN"},
      {{FaceSpec::Lumped{3, 50, 0, {}, {0, 1, 0}, 0, 0, -2}},
       "LumpedPort on tag 3: power must be non-negative and finite, got -2"},
      {{FaceSpec::LumpedElement{3, kNan, 0.0, {}, 0, 0, {0, 1, 0}}}, "LumpedElement on tag 3: r must be finite, got NaN"},
      {{FaceSpec::LumpedElement{3, 1.0, 0.0, kInf, 0, 0, {0, 1, 0}}}, "LumpedElement on tag 3: c must be finite, got inf"},
  };
  expect_refusals(m, cases);
  // A pure inductor or capacitor is fine, and an element with both sizes needs no direction.
  EXPECT_EQ(refusal({FaceSpec::LumpedElement{3, 0.0, 1e-9, {}, 0, 0, {0, 1, 0}}}, inputs(m, 3)), "");
  EXPECT_EQ(refusal({FaceSpec::LumpedElement{3, 0.0, 0.0, 1e-12, 1, 1, {0, 0, 0}}}, inputs(m, 3)), "");
}

TEST(UserDefinedModel, FieldAndSourceIgnoreThePower) {
  const TetMesh m = box(1, 1, 1);
  const FreqContext ctx = FreqContext::at(3e9, 1.0);
  const Port a = build({FaceSpec::UserDefined{1, {0, 2, 0}, 1.0}}, inputs(m, 1));
  const Port b = build({FaceSpec::UserDefined{1, {0, 2, 0}, 7.0}}, inputs(m, 1));
  EXPECT_EQ(*a.source_term(ctx, {}), *b.source_term(ctx, {}));
  EXPECT_DOUBLE_EQ((*a.source_term(ctx, {}))[1].imag(), -4 * ctx.k0);
  EXPECT_EQ(a.impedance(ctx), 1.0);
  EXPECT_EQ(a.gamma(ctx), C(0, ctx.k0));
}

// WR-90 in centimetres (l0 = 1 cm): TE10, TE01, TE20 and TE11 against the textbook
// field pattern (Pozar: E ~ (n/b cos(m pi x/a) sin(n pi y/b), -m/a sin(m pi x/a)
// cos(n pi y/b))) and the power they carry.
TEST(RectWaveguideModel, TeModesMatchTheAnalyticFieldAndPower) {
  const double a = 2.286, b = 1.016, l0 = 0.01;
  const TetMesh m = box(a, b, 5.0);
  const FreqContext ctx = FreqContext::at(40e9, l0);  // every mode below propagates
  for (const auto& [mm, nn] : std::vector<std::array<std::size_t, 2>>{{1, 0}, {0, 1}, {2, 0}, {1, 1}}) {
    SCOPED_TRACE(testing::Message() << "TE" << mm << nn);
    const Port near = build({FaceSpec::Rectangular{1, 0, 0, {mm, nn}, 1.0, 3.0}}, inputs(m, 1, l0));
    const Port far = build({FaceSpec::Rectangular{2, 0, 0, {mm, nn}, 1.0, 3.0}}, inputs(m, 2, l0));
    double ratio = 0.0;
    for (double x : {0.13, 0.7, 1.4, 2.1})
      for (double y : {0.05, 0.3, 0.61, 0.97}) {
        const P e = *near.mode_field(ctx, {x, y, 0.0});
        EXPECT_NEAR(e[2], 0.0, 1e-12);
        const double px = nn / b * std::cos(mm * M_PI * x / a) * std::sin(nn * M_PI * y / b);
        const double py = -(mm / a) * std::sin(mm * M_PI * x / a) * std::cos(nn * M_PI * y / b);
        // e = ratio * pattern everywhere (one constant).
        const double k = std::abs(px) > std::abs(py) ? e[0] / px : e[1] / py;
        if (ratio == 0.0) ratio = k;
        EXPECT_NEAR(k, ratio, 1e-9 * std::abs(ratio));
        EXPECT_NEAR(e[0], ratio * px, 1e-9 * std::abs(ratio));
        EXPECT_NEAR(e[1], ratio * py, 1e-9 * std::abs(ratio));
        // The port at the far end carries the same pattern (a through line reads
        // exp(-j beta L)).
        const P f = *far.mode_field(ctx, {x, y, 5.0});
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(f[c], e[c], 1e-12 * std::abs(ratio));
      }
    const double kc2 = std::pow(mm * M_PI / a, 2) + std::pow(nn * M_PI / b, 2);
    const double beta = std::sqrt(ctx.k0 * ctx.k0 - kc2);
    EXPECT_NEAR(near.beta(ctx), beta, 1e-12);
    const double z = kEta0 * ctx.k0 / beta;
    EXPECT_NEAR(near.impedance(ctx), z, 1e-9 * z);
    EXPECT_NEAR(boundary_power_integral(near, ctx, a, b, 0.0) / (2 * z), 3.0, 1e-4);
    const CVec3 s = *near.source_term(ctx, {0.7, 0.3, 0.0});
    const P e = *near.mode_field(ctx, {0.7, 0.3, 0.0});
    for (int c = 0; c < 3; ++c) EXPECT_EQ(s[c], C(0, -2 * beta * e[c]));
  }
}

TEST(RectWaveguideModel, Wr90Te10AtTenGigahertz) {
  const double a = 22.86e-3, b = 10.16e-3;
  const TetMesh m = box(a, b, 50e-3);
  const FreqContext ctx = FreqContext::at(10e9, 1.0);
  const Port p = build({FaceSpec::Rectangular{1, 0, 0, {1, 0}, 1.0, 1.0}}, inputs(m, 1));
  EXPECT_NEAR(p.beta(ctx), 158.238, 1e-3);
  EXPECT_EQ(p.gamma(ctx), C(0, p.beta(ctx)));
  const auto& r = std::get<RectWaveguidePort>(p.model());
  EXPECT_DOUBLE_EQ(r.a, a);  // from the face
  EXPECT_DOUBLE_EQ(r.b, b);
  // Field maximum at the centre, zero at the side walls.
  const P centre = *p.mode_field(ctx, {a / 2, b / 2, 0});
  EXPECT_NEAR(std::abs(centre[1]), std::sqrt(4 * kEta0 / (a * b)) * std::sqrt((kEta0 * ctx.k0 / p.beta(ctx)) / kEta0),
              1e-9 * std::abs(centre[1]));
  EXPECT_NEAR((*p.mode_field(ctx, {0, b / 2, 0}))[1], 0.0, 1e-9 * std::abs(centre[1]));
  EXPECT_NEAR((*p.mode_field(ctx, {a, b / 3, 0}))[1], 0.0, 1e-9 * std::abs(centre[1]));
}

TEST(RectWaveguideModel, BelowCutoffIsSilentAndFinite) {
  const TetMesh m = box(22.86e-3, 10.16e-3, 50e-3);
  const Port p = build({FaceSpec::Rectangular{1, 0, 0, {1, 0}, 1.0, 1.0}}, inputs(m, 1));
  for (double f : {5e9, 6.557e9}) {  // below and just at the 6.557 GHz cut-off
    const FreqContext ctx = FreqContext::at(f, 1.0);
    EXPECT_EQ(p.beta(ctx), 0.0);
    EXPECT_EQ(p.gamma(ctx), C(0, 0));
    EXPECT_EQ(*p.mode_field(ctx, {0.01, 0.005, 0}), (P{0, 0, 0}));
    EXPECT_EQ(*p.source_term(ctx, {0.01, 0.005, 0}), (CVec3{}));
    EXPECT_TRUE(std::isinf(p.impedance(ctx)));
  }
  EXPECT_EQ(refusal({FaceSpec::Rectangular{1, 0, 0, {0, 0}, 1.0, 1.0}}, inputs(m, 1)),
            "RectWaveguidePort on tag 1: TE00 is not a waveguide mode; give a mode (m, n) with m or n above 0");
}

// Mended: a negative or non-finite power gave NaN fields and sources, and er <= 0 a
// port below cut-off at every frequency. A zero power is a port that drives nothing.
TEST(ModalPorts, PowerAndFillingRefusals) {
  const TetMesh m = box(2, 2, 1);
  const Refusal cases[] = {
      {{FaceSpec::Rectangular{1, 0, 0, {1, 0}, 1.0, -1.0}},
       "RectWaveguidePort on tag 1: power must be non-negative and finite, got -1"},
      {{FaceSpec::Rectangular{1, 0, 0, {1, 0}, 0.0, 1.0}}, "RectWaveguidePort on tag 1: er must be positive and finite, got 0"},
      {{FaceSpec::Rectangular{1, 0, 0, {1, 0}, kNan, 1.0}},
       "RectWaveguidePort on tag 1: er must be positive and finite, got NaN"},
      {{FaceSpec::Floquet{1, 0.0, 0.0, 1, kInf}}, "FloquetPort on tag 1: power must be non-negative and finite, got inf"},
      {{FaceSpec::Coax{1, 0.3, 0.9, {}, {}, 1.0, kNan}}, "CoaxPort on tag 1: power must be non-negative and finite, got NaN"},
  };
  expect_refusals(m, cases);
  const Port silent = build({FaceSpec::Rectangular{1, 0, 0, {1, 0}, 1.0, 0.0}}, inputs(m, 1));
  const FreqContext ctx = FreqContext::at(1e9, 0.01);
  EXPECT_EQ(*silent.mode_field(ctx, {0.5, 0.5, 0.0}), (P{0, 0, 0}));
}

TEST(FloquetModel, PolarisationPowerAndObliqueScan) {
  const TetMesh m = box(2, 3, 1);
  const FreqContext ctx = FreqContext::at(10e9, 1.0);
  // Face z = 0: u = y (the wider axis), oriented v = +x.
  const Port te = build({FaceSpec::Floquet{1, 0.0, 0.0, 1, 2.0}}, inputs(m, 1));
  const Port tm = build({FaceSpec::Floquet{1, 0.0, 0.0, 0, 2.0}}, inputs(m, 1));
  const double amp = std::sqrt(2 * kEta0 * 2.0 / 6.0);
  const P e_te = *te.mode_field(ctx, {});
  const P e_tm = *tm.mode_field(ctx, {});
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(e_te[c], amp * (c == 0 ? 1.0 : 0.0), 1e-12);   // along v
    EXPECT_NEAR(e_tm[c], amp * (c == 1 ? -1.0 : 0.0), 1e-12);  // along -u
  }
  EXPECT_NEAR(dot(e_te, e_te) * 6.0 / (2 * kEta0), 2.0, 1e-12);
  EXPECT_EQ(te.impedance(ctx), kEta0);
  EXPECT_EQ(te.beta(ctx), ctx.k0);
  EXPECT_EQ(refusal({FaceSpec::Floquet{1, 1e-9, 0.0, 1, 1.0}}, inputs(m, 1)),
            "FloquetPort: oblique scan (θ=0.000°) is not supported in the frequency-domain solver: it needs a phase shift "
            "between the periodic sides (the scan's phase progression across the cell), which the "
            "solver does not apply; only normal incidence (θ=0) is valid");
}

TEST(CoaxModel, FrameFieldAndPower) {
  const TetMesh m = box(2, 2, 1);
  const FreqContext ctx = FreqContext::at(1e9, 1.0);
  const double ri = 0.3, ro = 0.9, er = 2.25, power = 1.5;
  const double z0 = kEta0 / std::sqrt(er) / (2 * M_PI) * std::log(ro / ri);
  {
    // A face without two outlines (no solver either): the circular 1/rho field about
    // the frame's centre, scaled to carry the power over the meshed face
    // (|E|^2 / (2 eta), eta the filling's wave impedance).
    const Port p = build({FaceSpec::Coax{2, ri, ro, {}, {}, er, power}}, inputs(m, 2));
    const auto& c = std::get<CoaxPort>(p.model());
    EXPECT_FALSE(c.tem.has_value());
    EXPECT_EQ(c.origin, (P{1, 1, 1}));
    EXPECT_EQ(c.z_axis, (P{0, 0, 1}));
    EXPECT_NEAR(p.impedance(ctx), z0, 1e-12);
    EXPECT_NEAR(p.beta(ctx), ctx.k0 * 1.5, 1e-12);
    EXPECT_EQ(*p.mode_field(ctx, {1, 1, 1}), (P{0, 0, 0}));
    const P e1 = *p.mode_field(ctx, {1.5, 1, 1});
    const P e2 = *p.mode_field(ctx, {1, 1.25, 1});
    EXPECT_NEAR(e1[1], 0.0, 1e-12);
    EXPECT_GT(e1[0], 0.0);
    EXPECT_NEAR(e2[1] * 0.25, e1[0] * 0.5, 1e-12);
    const auto sum = sparam::integrate_triangles(m, m.face_tags.at(2), [&](const P& x) {
      const P f = *p.mode_field(ctx, x);
      return dot(f, f);
    });
    EXPECT_NEAR(sum.real() / (2 * kEta0 / std::sqrt(er)), power, 1e-9 * power);
  }
  {
    // A meshed annulus: the static field of the faceted line, radial and close to
    // 1/rho, carrying the power (|E|^2 / (2 eta) over the face).
    TetMesh line = port_meshes::coax(ri, ro, 0.5, 8, 48, 1);
    const SparseFactorMaker solver = sparse_ldlt_factor();
    BoundaryInputs in{line, line.face_tags.at(1), 1.0, 0.0, 1};
    in.mode_solver = &solver;
    const Port p = build({FaceSpec::Coax{1, ri, ro, P{0, 0, 0}, P{0, 0, 1}, er, power}}, in);
    const auto& c = std::get<CoaxPort>(p.model());
    ASSERT_TRUE(c.tem.has_value());
    const auto sum = sparam::integrate_triangles(line, line.face_tags.at(1), [&](const P& x) {
      const P f = *p.mode_field(ctx, x);
      return dot(f, f);
    });
    EXPECT_NEAR(sum.real() / (2 * kEta0 / std::sqrt(er)), power, 1e-9 * power);
    const double amp = std::sqrt(2 * power * z0) / std::log(ro / ri);  // the circular field times rho
    for (const double rho : {0.4, 0.6, 0.8}) {
      const P f = *p.mode_field(ctx, {rho * std::cos(0.3), rho * std::sin(0.3), 0.0});
      EXPECT_NEAR(f[0] * rho, amp * std::cos(0.3), 0.03 * amp) << rho;
      EXPECT_NEAR(f[1] * rho, amp * std::sin(0.3), 0.03 * amp) << rho;
    }
  }
  // A z axis mostly along x takes y as the reference.
  const Port q = build({FaceSpec::Coax{2, ri, ro, P{1, 1, 1}, P{2, 0, 0}, er, power}}, inputs(m, 2));
  const auto& cq = std::get<CoaxPort>(q.model());
  EXPECT_EQ(cq.x_axis, (P{0, 1, 0}));
  EXPECT_EQ(cq.y_axis, (P{0, 0, 1}));
  EXPECT_EQ(refusal({FaceSpec::Coax{2, 0.9, 0.9, {}, {}, 1, 1}}, inputs(m, 2)),
            "CoaxPort on tag 2: the radii must satisfy 0 < ri < ro, got ri 0.9 and ro 0.9 (m)");
}
