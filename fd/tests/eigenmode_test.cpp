// Eigenmodes: the resonances of a PEC box against the closed-form cavity modes, the
// quality factor of a lossy fill, the iteration against a dense generalised
// eigen-solve of the same matrices, and the refusals and warnings.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <stop_token>

#include "common/tests/support/source_dir.hpp"
#include "fd/eigenmode.hpp"
#include "fd/memory_estimate.hpp"
#include "fd/tests/support/gmsh_box.hpp"
#include "fd/tests/support/meshes.hpp"
#include "fd/tests/support/problem.hpp"

using namespace quellon;
using namespace quellon::fd;
using namespace quellon::fd::test_problems;

namespace {

using C = std::complex<double>;

constexpr double kA = 22.86e-3, kB = 10.16e-3, kD = 30e-3;

double cavity_mode(int m, int n, int p) {
  const double c0 = 299792458.0;
  return c0 / 2.0 * std::sqrt(std::pow(m / kA, 2) + std::pow(n / kB, 2) + std::pow(p / kD, 2));
}

// The PEC box 22.86 x 10.16 x 30 mm meshed by gmsh (coordinates in mm), its volume
// under tag 10.
const TetMesh& box_mesh() {
  static const TetMesh mesh = [] {
    const std::string src = quellon::test_support::source_dir();
    auto m = test_meshes::gmsh_box(QUELLON_PYTHON, src, 22.86, 10.16, 30.0, 3.5);
    if (!m) {
      ADD_FAILURE() << "gmsh could not mesh the box";
      return TetMesh{};
    }
    m->length_scale = 1e-3;
    auto& all = m->volume_tags[10];
    for (Index t = 0; t < m->tets.size(); ++t) all.push_back(t);
    return std::move(*m);
  }();
  return mesh;
}

struct ModeRun {
  Result<std::vector<Eigenmode>> modes;
  std::string log;
  std::size_t n_dofs = 0;
};

ModeRun solve_modes(TetMesh mesh, Model model, double f, std::uint64_t n, std::uint8_t order = 2) {
  ProblemSettings s = settings_at({f}, order);
  s.eigenmode = std::pair{f, n};
  auto built = build_problem(std::move(mesh), std::move(model), std::move(s));
  EXPECT_TRUE(built.problem.ok());
  testing::internal::CaptureStderr();
  auto modes = eigenmode::solve(*built.problem);
  return {std::move(modes), testing::internal::GetCapturedStderr(), built.problem->dofs.n_dofs};
}

TEST(Eigenmode, PecBoxResonancesNearestTheTargetFirst) {
  ModeRun r = solve_modes(box_mesh(), Model{}, 12e9, 4);
  ASSERT_TRUE(r.modes.ok()) << r.modes.error().message;
  const auto& modes = *r.modes;
  ASSERT_EQ(modes.size(), 4u) << r.log;
  // TE102, TE201, TE101, TE011: by distance of k^2 from the target's.
  const double expected[] = {cavity_mode(1, 0, 2), cavity_mode(2, 0, 1), cavity_mode(1, 0, 1), cavity_mode(0, 1, 1)};
  EXPECT_NEAR(expected[0], 11.9523e9, 1e6);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(modes[i].frequency_hz / expected[i], 1.0, 5e-3) << "mode " << i;
    EXPECT_EQ(modes[i].frequency_imag_hz, 0.0);
    EXPECT_TRUE(std::isinf(modes[i].q_factor));
    EXPECT_LE(modes[i].residual, 1e-8);
    EXPECT_EQ(modes[i].field.size(), r.n_dofs);
  }
  EXPECT_NE(r.log.find("  Eigenmode: assembled E,B in "), std::string::npos);
  EXPECT_NE(r.log.find(" free DOFs, target = 1.2000e10 Hz\n"), std::string::npos);
  EXPECT_NE(r.log.find("  Eigenmode: kestrix LDLᵀ shift-invert in "), std::string::npos);
  EXPECT_NE(r.log.find(" modes converged\n"), std::string::npos);
  EXPECT_EQ(r.log.find("WARNING"), std::string::npos);
}

TEST(Eigenmode, LossTangentGivesQOfItsInverse) {
  Model model;
  MaterialSpec fill;
  fill.volume_tag = 10;
  fill.er = 1.0;
  fill.ur = 1.0;
  fill.tand = 1e-3;
  model.materials.push_back(fill);
  ModeRun r = solve_modes(box_mesh(), model, 12e9, 2);
  ASSERT_TRUE(r.modes.ok()) << r.modes.error().message;
  ASSERT_EQ(r.modes->size(), 2u) << r.log;
  for (const Eigenmode& m : *r.modes) {
    EXPECT_NEAR(m.q_factor / 1000.0, 1.0, 0.01);
    EXPECT_GT(m.frequency_imag_hz, 0.0);
  }
}

// The Lanczos modes are eigenpairs of the discrete problem itself: a dense
// generalised eigen-solve of the same free K and M finds the same eigenvalues, the
// nearest nonzero ones to sigma.
TEST(Eigenmode, AgreesWithDenseGeneralisedEigenSolve) {
  TetMesh mesh = test_meshes::kuhn_cube(3, 0.2, 7, 0.02);
  ProblemSettings s = settings_at({12e9}, 1);
  s.eigenmode = std::pair{12e9, 3};
  auto built = build_problem(std::move(mesh), Model{}, std::move(s));
  ASSERT_TRUE(built.problem.ok());
  testing::internal::CaptureStderr();
  auto sys = eigenmode::assemble(*built.problem, 12e9);
  auto modes = eigenmode::solve(*built.problem);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sys.ok() && modes.ok());
  const auto n = static_cast<Eigen::Index>(sys->n);
  Eigen::MatrixXd k = Eigen::MatrixXd::Zero(n, n), m = Eigen::MatrixXd::Zero(n, n);
  for (std::size_t t = 0; t < sys->rows.size(); ++t) {
    k(static_cast<Eigen::Index>(sys->rows[t]), static_cast<Eigen::Index>(sys->cols[t])) += sys->k[t].real();
    m(static_cast<Eigen::Index>(sys->rows[t]), static_cast<Eigen::Index>(sys->cols[t])) += sys->m[t].real();
  }
  Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> ges(k, m);
  ASSERT_EQ(ges.info(), Eigen::Success);
  std::vector<double> physical;
  for (Eigen::Index i = 0; i < n; ++i)
    if (ges.eigenvalues()[i] > 1e-6 * sys->sigma) physical.push_back(ges.eigenvalues()[i]);
  std::stable_sort(physical.begin(), physical.end(), [&](double a, double b) {
    return std::abs(a - sys->sigma) < std::abs(b - sys->sigma);
  });
  ASSERT_EQ(modes->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*modes)[i].eigenvalue.real() / physical[i], 1.0, 1e-9) << i;
}

TEST(Eigenmode, TooFewConvergedModesWarnAndReturnTheConvergedOnes) {
  ModeRun r = solve_modes(test_meshes::kuhn_cube(2, 0.0, 3, 0.02), Model{}, 12e9, 500);
  ASSERT_TRUE(r.modes.ok()) << r.modes.error().message;
  EXPECT_LT(r.modes->size(), 500u);
  EXPECT_NE(r.log.find("  Eigenmode: WARNING - only " + std::to_string(r.modes->size()) +
                       " of the 500 requested modes converged to a residual below 1e-8 in "),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("  Eigenmode:   Shift-invert can only reach f < √2·f_target = 1.6971e10 Hz here; beyond "
                       "that a mode sits behind the discrete-gradient kernel. Put the target in the MIDDLE of the "
                       "band of interest rather than on its lowest mode.\n"),
            std::string::npos)
      << r.log;
}

TEST(Eigenmode, RefusalsAndEmptyRequests) {
  // No target.
  auto built = build_problem(test_meshes::kuhn_cube(2, 0.0, 3, 0.02), Model{}, settings_at({1e9}));
  ASSERT_TRUE(built.problem.ok());
  auto none = eigenmode::solve(*built.problem);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no eigenmode target: build the Simulation with eigenmode=(f, n)");

  // Zero modes asked: an empty list.
  ModeRun zero = solve_modes(box_mesh(), Model{}, 12e9, 0);
  ASSERT_TRUE(zero.modes.ok());
  EXPECT_TRUE(zero.modes->empty());

  // One tetrahedron: every DOF lies on the PEC boundary.
  TetMesh one = TetMesh::build({{0, 0, 0}, {1e-2, 0, 0}, {0, 1e-2, 0}, {0, 0, 1e-2}}, {{0, 1, 2, 3}});
  ModeRun all_pec = solve_modes(std::move(one), Model{}, 12e9, 2, 1);
  ASSERT_FALSE(all_pec.modes.ok());
  EXPECT_EQ(all_pec.modes.error().message, "every DOF is constrained: nothing to solve");
}

}  // namespace

namespace {

// A Lanczos recurrence that picked up non-finite values ends in an error, not a crash.
TEST(Eigenmode, NonFiniteRecurrenceIsAnError) {
  eigenmode::FreeSystem sys;
  sys.n = 1;
  sys.n_dofs = 1;
  sys.rows = {0};
  sys.cols = {0};
  sys.k = {C(2.0)};
  sys.m = {C(1.0)};
  sys.free_to_global = {0};
  const auto products = eigenmode::Products::create(sys);
  eigenmode::LanczosVectors v{1, 1, {C(1.0)}};
  for (const C alpha : {C(std::nan(""), 0.0), C(std::nan(""), 1.0)}) {
    const std::vector<C> a{alpha};
    auto out = eigenmode::extract_ritz(1.0, 1.0, a, {}, v, products, sys.free_to_global, 1, 4);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, ErrorKind::Runtime);
  }
}

// A stop requested before the analysis ends it in its assembly, with the stop's error
// and before any later stretch; the Ritz extraction ends on it too.
TEST(Eigenmode, AStopRequestedBeforehandEndsTheAnalysisInItsAssembly) {
  ProblemSettings s = settings_at({12e9}, 2);
  s.eigenmode = std::pair{12e9, 3};
  auto built = build_problem(test_meshes::kuhn_cube(2, 0.0, 3, 0.02), Model{}, std::move(s));
  ASSERT_TRUE(built.problem.ok());
  std::stop_source stop;
  stop.request_stop();
  testing::internal::CaptureStderr();
  auto modes = eigenmode::solve(*built.problem, stop.get_token());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(modes.ok());
  EXPECT_EQ(modes.error().message, "eigenmode: stopped on request");
  EXPECT_EQ(log.find("assembled E,B"), std::string::npos) << log;
  EXPECT_EQ(log.find("free DOFs"), std::string::npos) << log;

  testing::internal::CaptureStderr();
  auto sys = eigenmode::assemble(*built.problem, 12e9);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sys.ok());
  const auto products = eigenmode::Products::create(*sys);
  eigenmode::LanczosVectors v{sys->n, 1, std::vector<C>(sys->n, C(1.0))};
  const std::vector<C> a{C(0.5)};
  auto ritz = eigenmode::extract_ritz(sys->sigma, 1.0, a, {}, v, products, sys->free_to_global, sys->n_dofs, 4,
                                      stop.get_token());
  ASSERT_FALSE(ritz.ok());
  EXPECT_EQ(ritz.error().message, "eigenmode: stopped on request");
}

}  // namespace

namespace {

// The iteration keeps at most 400 basis vectors, whatever the count of modes asked:
// an estimate that grew (or wrapped) with the count would refuse (or pass) wrongly.
TEST(EigenmodeEstimate, BasisAndModeFieldsAreCappedForAnyModeCount) {
  memory_estimate::RunCounts c;
  c.tets = 5000;
  c.dofs = 120000;
  c.free_dofs = 100000;
  c.element_triplets = 2000000;
  c.kept_triplets = 1500000;
  c.factor_entries = 1e6;  // a small factor: the iteration's live set is the largest
  const std::uint64_t basis = 400ull * 16 * c.free_dofs;
  const auto parts_of = [&](std::uint64_t n_modes) { return memory_estimate::eigenmode_peak(c, n_modes); };
  const memory::PeakEstimate capped = parts_of(1000);
  for (const std::uint64_t n_modes : {std::uint64_t{5000}, ~std::uint64_t{0}, ~std::uint64_t{0} - 3}) {
    const memory::PeakEstimate e = parts_of(n_modes);
    EXPECT_EQ(e.parts, capped.parts) << n_modes;
  }
  const auto basis_part = std::find_if(capped.parts.begin(), capped.parts.end(),
                                       [](const auto& p) { return p.first == "Lanczos basis"; });
  ASSERT_NE(basis_part, capped.parts.end());
  EXPECT_EQ(basis_part->second, basis);
  // Fewer modes: a shorter basis and a smaller estimate.
  EXPECT_LT(parts_of(4).bytes(), capped.bytes());
}

}  // namespace
