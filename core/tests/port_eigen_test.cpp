// Port-mode solves on structured faces, against the closed forms of rectangular guides
// and the TEM mode of a coaxial line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <regex>
#include <sstream>
#include <string>

#include "core/port_eigen.hpp"
#include "core/tests/support/eigen_sparse_factor.hpp"
#include "core/tests/support/port_meshes.hpp"

using namespace quellon;

namespace {

using P = std::array<double, 3>;
constexpr double kPi = std::numbers::pi;

// An a x b x len box; tag 1 on its face z = 0.
TetMesh box(double a, double b, double len, std::size_t na, std::size_t nb) {
  TetMesh m = port_meshes::grid(port_meshes::span(0, a, na), port_meshes::span(0, b, nb), port_meshes::span(0, len, 1));
  port_meshes::tag_faces(m, 1, [](const P& p) { return p[2] == 0.0; });
  return m;
}

std::optional<SolvedPortMode> solve(const TetMesh& m, PortFormulation f, std::size_t index, double k0,
                                    const std::vector<double>& er = {}) {
  PortModeInputs in;
  in.face_triangles = m.face_tags.at(1);
  in.formulation = f;
  in.mode_index = index;
  in.tet_er = er;
  in.k0 = k0;
  return port_eigen::solve_port_modes(m, in, sparse_ldlt_factor());
}

// Solves with a relative error of about 1e-7, so that no Ritz pair ever meets the
// 1e-10 residual test; counts the solves.
class NoisyFactor : public SparseFactor {
 public:
  NoisyFactor(std::unique_ptr<SparseFactor> inner, std::size_t* solves) : inner_(std::move(inner)), solves_(solves) {}
  bool factorize(std::size_t n, std::span<const std::size_t> r, std::span<const std::size_t> c,
                 std::span<const double> v) override {
    return inner_->factorize(n, r, c, v);
  }
  bool refactor(std::size_t n, std::span<const std::size_t> r, std::span<const std::size_t> c,
                std::span<const double> v) override {
    return inner_->refactor(n, r, c, v);
  }
  bool solve(std::span<double> rhs) override {
    ++*solves_;
    if (!inner_->solve(rhs)) return false;
    for (std::size_t i = 0; i < rhs.size(); ++i) rhs[i] *= 1.0 + 1e-7 * std::sin(0.7 * static_cast<double>(i + *solves_));
    return true;
  }

 private:
  std::unique_ptr<SparseFactor> inner_;
  std::size_t* solves_;
};

}  // namespace

TEST(PortEigen, ScalarModesOfARectangle) {
  const double a = 2.0, b = 1.0;
  const TetMesh m = box(a, b, 0.5, 40, 20);
  const auto tm = solve(m, PortFormulation::Tm, 0, 0.0);
  ASSERT_TRUE(tm.has_value());
  const double want_tm = std::pow(kPi / a, 2) + std::pow(kPi / b, 2);
  EXPECT_NEAR(tm->mode.kc * tm->mode.kc, want_tm, 0.01 * want_tm);
  EXPECT_EQ(tm->mode.mode_class, PortModeClass::Tm);
  EXPECT_EQ(tm->n_eff, 0.0);  // no frequency
  const auto te = solve(m, PortFormulation::Te, 0, 0.0);
  ASSERT_TRUE(te.has_value());
  EXPECT_NEAR(te->mode.kc, kPi / a, 0.01 * kPi / a);
  // TE10 of the a x b face: the field lies along y, peaks in the middle, vanishes at
  // x = 0 and x = a, has no normal part, and its sign makes +y the mean direction.
  const P mid = port_eigen::eval_mode_field(te->mode, {a / 2, b / 2, 0.0});
  EXPECT_NEAR(mid[0], 0.0, 1e-2);
  EXPECT_NEAR(mid[2], 0.0, 1e-12);
  EXPECT_GT(mid[1], 0.9);
  EXPECT_LT(std::abs(port_eigen::eval_mode_field(te->mode, {0.0, b / 2, 0.0})[1]), 0.05);
  // The next TE modes: TE20 and TE01 share kc = pi (a = 2 b), then TE11.
  const auto te1 = solve(m, PortFormulation::Te, 1, 0.0);
  ASSERT_TRUE(te1.has_value());
  EXPECT_NEAR(te1->mode.kc, kPi, 0.01 * kPi);
  // A frequency above cut-off gives n_eff = sqrt(1 - (kc / k0)^2).
  const auto te_f = solve(m, PortFormulation::Te, 0, 3.0);
  ASSERT_TRUE(te_f.has_value());
  EXPECT_NEAR(te_f->n_eff, std::sqrt(1 - std::pow(te_f->mode.kc / 3.0, 2)), 1e-12);
  EXPECT_FALSE(solve(box(a, b, 0.5, 8, 4), PortFormulation::Te, 1000, 0.0).has_value());
}

TEST(PortEigen, VectorModeOfWr90) {
  // WR-90 in millimetres at 10 GHz: n_eff^2 = 1 - (kc / k0)^2 = 0.5700.
  const TetMesh m = box(22.86, 10.16, 2.0, 16, 8);
  const double k0 = 2 * kPi * 10e9 / 299792458.0 * 1e-3;
  const auto v = solve(m, PortFormulation::Vector, 0, k0, std::vector<double>(m.tets.size(), 1.0));
  ASSERT_TRUE(v.has_value());
  EXPECT_NEAR(v->n_eff * v->n_eff, 0.5700, 0.005 * 0.5700);
  // An independent sparse solver (Eigen's LU) gives the same mode.
  PortModeInputs in;
  in.face_triangles = m.face_tags.at(1);
  in.formulation = PortFormulation::Vector;
  in.k0 = k0;
  const std::vector<double> er(m.tets.size(), 1.0);
  in.tet_er = er;
  const auto ref = port_eigen::solve_port_modes(m, in, test_support::eigen_sparse_factor());
  ASSERT_TRUE(ref.has_value());
  EXPECT_NEAR(v->n_eff, ref->n_eff, 1e-9);
  EXPECT_EQ(v->mode.mode_class, PortModeClass::Vector);
  EXPECT_NEAR(v->mode.impedance_value, 1.0 / v->n_eff, 1e-12);
  const P mid = port_eigen::eval_mode_field(v->mode, {11.43, 5.08, 0.0});
  EXPECT_GT(mid[1], 0.9);
  EXPECT_LT(std::abs(mid[0]), 0.02);
  // A point displaced along the normal reads the same as its projection.
  const P off = port_eigen::eval_mode_field(v->mode, {11.43, 5.08, 0.7});
  for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(off[c], mid[c]);
}

TEST(PortEigen, SquareFaceGroupsTheDegeneratePair) {
  // On a square face TE10 and TE01 have the same n_eff; one group, and the returned
  // mode is the combination that couples to a uniform x field.
  const TetMesh m = box(20.0, 20.0, 2.0, 10, 10);
  const double k0 = 2 * kPi * 12e9 / 299792458.0 * 1e-3;  // above the 7.5 GHz cut-off
  const auto v0 = solve(m, PortFormulation::Vector, 0, k0, std::vector<double>(m.tets.size(), 1.0));
  ASSERT_TRUE(v0.has_value());
  const double want = 1 - std::pow((kPi / 20.0) / k0, 2);
  EXPECT_NEAR(v0->n_eff * v0->n_eff, want, 0.005 * want);
  const P mid = port_eigen::eval_mode_field(v0->mode, {10.0, 10.0, 0.0});
  EXPECT_GT(mid[0], 0.9);
  EXPECT_LT(std::abs(mid[1]), 0.05);
  // The next mode is not the partner of the pair but the next group (TE11/TM11).
  const auto v1 = solve(m, PortFormulation::Vector, 1, k0, std::vector<double>(m.tets.size(), 1.0));
  ASSERT_TRUE(v1.has_value());
  const double want11 = 1 - 2 * std::pow((kPi / 20.0) / k0, 2);
  EXPECT_NEAR(v1->n_eff * v1->n_eff, want11, 0.01 * want11);
}

TEST(PortEigen, AirCoaxHasATemMode) {
  const TetMesh m = port_meshes::coax(1.0, 2.3, 0.5, 6, 48, 1);
  const double k0 = 0.3;
  const auto v = solve(m, PortFormulation::Vector, 0, k0, std::vector<double>(m.tets.size(), 1.0));
  ASSERT_TRUE(v.has_value());
  EXPECT_NEAR(v->n_eff * v->n_eff, 1.0, 0.01);
  // Radial, falling as 1/r.
  const P at1 = port_eigen::eval_mode_field(v->mode, {1.2, 0.0, 0.0});
  const P at2 = port_eigen::eval_mode_field(v->mode, {0.0, 2.0, 0.0});
  EXPECT_GT(std::abs(at1[0]), 10 * std::abs(at1[1]));
  EXPECT_GT(std::abs(at2[1]), 10 * std::abs(at2[0]));
  EXPECT_NEAR(std::hypot(at1[0], at1[1]) * 1.2, std::hypot(at2[0], at2[1]) * 2.0, 0.05 * std::hypot(at1[0], at1[1]));
}

TEST(PortEigen, NoModeWithoutTrianglesOrFreeNodes) {
  const TetMesh m = box(2.0, 1.0, 0.5, 4, 2);
  PortModeInputs in;
  EXPECT_FALSE(port_eigen::solve_port_modes(m, in, sparse_ldlt_factor()).has_value());
  // TM with every node on a conductor has no free node.
  std::vector<std::uint8_t> all(m.nodes.size(), 1);
  in.face_triangles = m.face_tags.at(1);
  in.formulation = PortFormulation::Tm;
  in.pec_mask = all;
  EXPECT_FALSE(port_eigen::solve_port_modes(m, in, sparse_ldlt_factor()).has_value());
}

TEST(PortEigen, TeKeepsConductorsNaturalAndHoldsMagneticWalls) {
  // A coaxial face whose both outlines are marked as conductors: TE11 of the line
  // (kc ri = 0.61863 for ro/ri = 2.3), not a mode pinned to zero on the conductors.
  const TetMesh c = port_meshes::coax(1.0, 2.3, 0.5, 8, 64, 1);
  PortModeInputs in;
  in.face_triangles = c.face_tags.at(1);
  in.formulation = PortFormulation::Te;
  const std::vector<std::uint8_t> pec(c.nodes.size(), 1);
  in.pec_mask = pec;
  const auto te = port_eigen::solve_port_modes(c, in, sparse_ldlt_factor());
  ASSERT_TRUE(te.has_value());
  EXPECT_NEAR(te->mode.kc, 0.61863, 0.02 * 0.61863);

  // A 2 x 1 face with a magnetic wall on x = 0: half a TE10 (kc = pi / 4) and the TM
  // mode with a free end there (kc^2 = (pi / 4)^2 + pi^2).
  const TetMesh m = box(2.0, 1.0, 0.5, 40, 20);
  std::vector<std::uint8_t> pmc(m.nodes.size(), 0);
  for (std::size_t k = 0; k < m.nodes.size(); ++k) pmc[k] = m.nodes[k][0] == 0.0;
  PortModeInputs w;
  w.face_triangles = m.face_tags.at(1);
  w.pmc_mask = pmc;
  w.formulation = PortFormulation::Te;
  const auto half = port_eigen::solve_port_modes(m, w, sparse_ldlt_factor());
  ASSERT_TRUE(half.has_value());
  EXPECT_NEAR(half->mode.kc, kPi / 4, 0.01 * kPi / 4);
  w.formulation = PortFormulation::Tm;
  const auto tm = port_eigen::solve_port_modes(m, w, sparse_ldlt_factor());
  ASSERT_TRUE(tm.has_value());
  const double want = std::pow(kPi / 4, 2) + kPi * kPi;
  EXPECT_NEAR(tm->mode.kc * tm->mode.kc, want, 0.01 * want);
}

// Mended: when the Ritz pairs do not converge the scalar subspace doubles a bounded
// number of times, never to the whole face (861 free nodes here), and the solve still
// returns its best pair.
TEST(PortEigen, ScalarSubspaceStaysBoundedWithoutConvergence) {
  const double a = 2.0, b = 1.0;
  const TetMesh m = box(a, b, 0.5, 40, 20);
  const std::size_t n = 41 * 21;
  std::size_t solves = 0;
  PortModeInputs in;
  in.face_triangles = m.face_tags.at(1);
  in.formulation = PortFormulation::Te;
  const auto te = port_eigen::solve_port_modes(
      m, in, [&] { return std::make_unique<NoisyFactor>(sparse_ldlt_factor()(), &solves); });
  ASSERT_TRUE(te.has_value());
  EXPECT_NEAR(te->mode.kc, kPi / a, 0.01 * kPi / a);
  EXPECT_GT(solves, 48u);  // it did try larger subspaces
  EXPECT_LT(solves, n);    // but no pass reached the face's size
}

// PORT_EIGEN_DEBUG set to any value (even "0") writes one line per kept Ritz pair and
// per residual rejection; unset, nothing.
TEST(PortEigen, DebugLinesOnlyWhenAsked) {
  const TetMesh m = box(22.86, 10.16, 2.0, 16, 8);
  const double k0 = 2 * kPi * 10e9 / 299792458.0 * 1e-3;
  const std::vector<double> er(m.tets.size(), 1.0);
  auto run = [&](const char* value) {
    if (value)
      setenv("PORT_EIGEN_DEBUG", value, 1);
    else
      unsetenv("PORT_EIGEN_DEBUG");
    testing::internal::CaptureStderr();
    const auto v = solve(m, PortFormulation::Vector, 0, k0, er);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("PORT_EIGEN_DEBUG");
    EXPECT_TRUE(v.has_value());
    std::vector<std::string> lines;
    std::stringstream ss(err);
    for (std::string l; std::getline(ss, l);)
      if (l.find("σ") != std::string::npos) lines.push_back(l);
    return lines;
  };
  EXPECT_TRUE(run(nullptr).empty());
  const auto lines = run("0");
  ASSERT_FALSE(lines.empty());
  const std::regex kept(R"(^  σ_neff²=\d\.\d{3}  β²=-?\d+\.\d{4}  n_eff²=(-?\d+\.\d{4})  k_t²=-?\d\.\d{4}e-?\d+  power=-?\d+\.\d{4}  line=-?\d+\.\d{4}$)");
  const std::regex rejected(R"(^    σ=-?\d\.\d{4}e-?\d+: Ritz λ=-?\d\.\d{4}e-?\d+ rejected, residual \d\.\d{2}e-?\d+$)");
  bool te10 = false;
  for (const std::string& l : lines) {
    std::smatch match;
    if (std::regex_match(l, match, kept)) {
      te10 |= std::abs(std::stod(match[1]) - 0.57) < 0.005;
    } else {
      EXPECT_TRUE(std::regex_match(l, rejected)) << l;
    }
  }
  EXPECT_TRUE(te10);
}

// The scalar potential at the elements' order: on a coarse 8 x 4 face the second-order
// TE10 and TM11 cut-offs are within 1e-3 where the first-order ones are not, and the
// TE10 field follows sin(pi x / a) along y.
TEST(PortEigen, ScalarModesAtTheElementsOrder) {
  const double a = 2.0, b = 1.0;
  const TetMesh m = box(a, b, 0.5, 8, 4);
  PortModeInputs in;
  in.face_triangles = m.face_tags.at(1);
  for (const PortFormulation f : {PortFormulation::Te, PortFormulation::Tm}) {
    const double kc = f == PortFormulation::Te ? kPi / a : std::hypot(kPi / a, kPi / b);
    in.formulation = f;
    in.scalar_order = 1;
    const auto p1 = port_eigen::solve_port_modes(m, in, sparse_ldlt_factor());
    in.scalar_order = 2;
    const auto p2 = port_eigen::solve_port_modes(m, in, sparse_ldlt_factor());
    ASSERT_TRUE(p1 && p2);
    EXPECT_NEAR(p2->mode.kc, kc, 1e-3 * kc);
    EXPECT_GT(std::abs(p1->mode.kc - kc), 5 * std::abs(p2->mode.kc - kc));
    EXPECT_TRUE(std::holds_alternative<PotentialField>(p2->mode.field));
  }
  in.formulation = PortFormulation::Te;
  const auto te = port_eigen::solve_port_modes(m, in, sparse_ldlt_factor());
  ASSERT_TRUE(te.has_value());
  // The amplitude from the face integral of |Et|^2 = amp^2 a b / 2; the field along +y
  // (the sign convention: the mean field's dominant component is positive).
  const double amp = std::sqrt(te->transverse_norm / (a * b / 2));
  for (const double x : {0.1, 0.35, 0.7, 1.0, 1.3}) {
    const P e = port_eigen::eval_transverse_field(te->mode, {x, 0.37, 0.0});
    EXPECT_NEAR(e[1], amp * std::sin(kPi * x / a), 0.02 * amp) << x;
    EXPECT_NEAR(e[0], 0.0, 0.02 * amp) << x;
  }
  EXPECT_EQ(te->power_longitudinal, 0.0);
  EXPECT_FALSE(te->voltage.has_value());
}

// A coaxial line: its TEM mode carries a voltage between the conductors, and
// eta0 V^2 / integral(|Et|^2) is the line impedance eta0 / (2 pi) ln(ro / ri). The static
// field of the same face agrees with it.
TEST(PortEigen, CoaxVoltageAndStaticField) {
  const double ri = 1.0, ro = 2.3;
  const TetMesh m = port_meshes::coax(ri, ro, 0.5, 6, 64, 1);
  const auto v = solve(m, PortFormulation::Vector, 0, 0.3, std::vector<double>(m.tets.size(), 1.0));
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->voltage.has_value());
  const double eta0 = 376.73031366857;
  const double z0 = eta0 / (2 * kPi) * std::log(ro / ri);
  EXPECT_NEAR(eta0 * *v->voltage * *v->voltage / v->transverse_norm, z0, 0.005 * z0);
  EXPECT_NEAR(v->power_longitudinal, 0.0, 1e-6 * v->power_transverse);
  const auto s = port_eigen::static_line_mode(
      m, m.face_tags.at(1), 2, [&](const P& p) { return std::hypot(p[0], p[1]) < 1.5; }, sparse_ldlt_factor());
  ASSERT_TRUE(s.has_value());
  for (const P& x : {P{1.2, 0.3, 0.0}, P{-0.4, 1.9, 0.0}}) {
    const P a = port_eigen::eval_transverse_field(v->mode, x);
    const P b = port_eigen::eval_transverse_field(*s, x);
    // Both run from the inner to the outer conductor (the sign convention's radial
    // moment, the static field's potential); their ratio is one number.
    EXPECT_GT(a[0] * x[0] + a[1] * x[1], 0.0);
    EXPECT_GT(b[0] * x[0] + b[1] * x[1], 0.0);
    EXPECT_NEAR(a[0] * b[1] - a[1] * b[0], 0.0, 1e-3 * std::hypot(a[0], a[1]) * std::hypot(b[0], b[1]));
  }
  // Without two outlines there is no line.
  EXPECT_FALSE(port_eigen::static_line_mode(m, m.face_tags.at(1), 2, [](const P&) { return true; },
                                            sparse_ldlt_factor())
                   .has_value());
}

// The sign of a mode whose mean field cancels (TE20, the coaxial TEM) comes from the
// face's moments in global coordinates: the two ends of a guide, whose face frames point
// opposite ways, give the same field.
TEST(PortEigen, BothEndsOfAGuideShareTheSign) {
  for (const bool coax : {false, true}) {
    SCOPED_TRACE(coax ? "coax TEM" : "TE20");
    TetMesh m = coax ? port_meshes::coax(1.0, 2.3, 0.5, 4, 40, 2) : box(2.0, 1.0, 0.5, 16, 8);
    port_meshes::tag_faces(m, 2, [](const P& p) { return p[2] == 0.5; });
    const std::vector<double> er(m.tets.size(), 1.0);
    PortModeInputs in;
    in.formulation = coax ? PortFormulation::Vector : PortFormulation::Te;
    in.mode_index = coax ? 0 : 1;
    in.scalar_order = 2;
    in.tet_er = er;
    in.k0 = 0.3;
    std::array<PortMode, 2> modes;
    for (int end = 0; end < 2; ++end) {
      in.face_triangles = m.face_tags.at(end + 1);
      auto s = port_eigen::solve_port_modes(m, in, sparse_ldlt_factor());
      ASSERT_TRUE(s.has_value());
      modes[end] = std::move(s->mode);
    }
    EXPECT_NEAR(modes[0].normal[2], 1.0, 1e-12);
    EXPECT_NEAR(modes[1].normal[2], -1.0, 1e-12);
    for (const P& x : {P{0.3, 0.6, 0.0}, P{1.6, 0.2, 0.0}}) {
      const P a = port_eigen::eval_transverse_field(modes[0], x);
      const P b = port_eigen::eval_transverse_field(modes[1], {x[0], x[1], 0.5});
      EXPECT_GT(a[0] * b[0] + a[1] * b[1], 0.5 * (a[0] * a[0] + a[1] * a[1])) << x[0];
    }
  }
}

// A degenerate pair (TE10 / TE01 and TM12 / TM21 of a square) comes out of a solve as
// any orthonormal pair, which the face's mesh decides; the polarisation axis orients it,
// so that two meshes of the face give the same members: the first polarised along the
// axis with its field positive along it at the centre, the second across it.
TEST(PortEigen, ADegeneratePairIsOrientedAlikeOnEveryMesh) {
  auto square = [](const std::vector<double>& xs, const std::vector<double>& ys) {
    TetMesh m = port_meshes::grid(xs, ys, port_meshes::span(0, 0.3, 1));
    port_meshes::tag_faces(m, 1, [](const P& p) { return p[2] == 0.0; });
    return m;
  };
  const std::array<TetMesh, 2> meshes{
      square({0, 0.08, 0.19, 0.33, 0.5, 0.62, 0.77, 0.9, 1.0}, {0, 0.12, 0.25, 0.41, 0.55, 0.7, 0.86, 1.0}),
      square(port_meshes::span(0, 1, 7), port_meshes::span(0, 1, 11))};
  struct Case {
    const char* name;
    PortFormulation formulation;
    std::uint8_t scalar_order;
    std::size_t first;  // mode index of the pair's first member
    bool along_axis;    // a pair polarised along the axis at the centre (TE10 / TE01)
  };
  for (const Case& c : {Case{"TE, first-order potential", PortFormulation::Te, 0, 0, true},
                        Case{"TE, second-order potential", PortFormulation::Te, 2, 0, true},
                        Case{"TM12 / TM21", PortFormulation::Tm, 2, 1, false},
                        Case{"vector TE10", PortFormulation::Vector, 0, 0, true}}) {
    for (const std::optional<P> axis : {std::optional<P>{}, std::optional<P>{P{0.0, 2.0, 0.0}}}) {
      SCOPED_TRACE(std::string(c.name) + (axis ? ", axis y" : ", default axis"));
      const std::size_t members = c.formulation == PortFormulation::Vector ? 1 : 2;
      for (std::size_t k = 0; k < members; ++k) {
        std::array<PortMode, 2> modes;
        for (std::size_t i = 0; i < 2; ++i) {
          const std::vector<double> er(meshes[i].tets.size(), 1.0);
          PortModeInputs in;
          in.face_triangles = meshes[i].face_tags.at(1);
          in.formulation = c.formulation;
          in.mode_index = c.first + k;
          in.scalar_order = c.scalar_order;
          in.tet_er = er;
          in.k0 = 4.0;  // TE10 and TE01 propagate, TE11 does not
          in.polarisation = axis;
          auto s = port_eigen::solve_port_modes(meshes[i], in, sparse_ldlt_factor());
          ASSERT_TRUE(s.has_value());
          modes[i] = std::move(s->mode);
        }
        double peak = 0.0;
        for (const P& x : {P{0.5, 0.5, 0}, P{0.3, 0.7, 0}, P{0.8, 0.35, 0}, P{0.15, 0.2, 0}, P{0.6, 0.9, 0}})
          peak = std::max(peak, std::hypot(port_eigen::eval_transverse_field(modes[0], x)[0],
                                           port_eigen::eval_transverse_field(modes[0], x)[1]));
        for (const P& x : {P{0.5, 0.5, 0}, P{0.3, 0.7, 0}, P{0.8, 0.35, 0}, P{0.15, 0.2, 0}, P{0.6, 0.9, 0}}) {
          const P a = port_eigen::eval_transverse_field(modes[0], x);
          const P b = port_eigen::eval_transverse_field(modes[1], x);
          EXPECT_LT(std::hypot(a[0] - b[0], a[1] - b[1]), 0.1 * peak) << k << " at " << x[0] << ", " << x[1];
        }
        if (c.along_axis) {
          // At the centre: member 0 along the axis and positive, member 1 across it.
          const P mid = port_eigen::eval_transverse_field(modes[0], {0.5, 0.5, 0.0});
          const int along = (axis ? 1 : 0) == static_cast<int>(k) ? 0 : 1;
          EXPECT_GT(std::abs(mid[along]), 0.9 * std::hypot(mid[0], mid[1]));
          if (k == 0) {
            EXPECT_GT(mid[along], 0.0);
          }
        }
      }
    }
  }
}
