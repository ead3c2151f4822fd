// Eigenmodes: the resonances of a PEC box against the closed-form cavity modes, the
// quality factor of a lossy fill, the iteration against a dense generalised
// eigen-solve of the same matrices, and the refusals and warnings.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <stop_token>

#include "common/tests/support/source_dir.hpp"
#include "fd/eigenmode.hpp"
#include "fd/eigenmode_gradients.hpp"
#include "fd/eigenmode_nonlinear.hpp"
#include "fd/simulation.hpp"
#include "fd/memory_estimate.hpp"
#include "fd/tests/support/gmsh_box.hpp"
#include "fd/tests/support/meshes.hpp"
#include "common/text_format.hpp"
#include "fd/tests/support/problem.hpp"
#include "fd/tests/support/stage_stops.hpp"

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
  std::vector<std::string> warnings;
};

ModeRun solve_modes(TetMesh mesh, Model model, double f, std::uint64_t n, std::uint8_t order = 2) {
  ProblemSettings s = settings_at({f}, order);
  s.eigenmode = std::pair{f, n};
  auto built = build_problem(std::move(mesh), std::move(model), std::move(s));
  EXPECT_TRUE(built.problem.ok());
  testing::internal::CaptureStderr();
  auto analysis = eigenmode::solve(*built.problem);
  std::string log = testing::internal::GetCapturedStderr();
  if (!analysis) return {fail(analysis.error()), std::move(log), built.problem->dofs.n_dofs, {}};
  return {std::move(analysis->modes), std::move(log), built.problem->dofs.n_dofs, std::move(analysis->warnings)};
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
// nearest nonzero ones to sigma. Also where the target lies far below every mode (the
// nearest over six times sigma, farther than the gradients' eigenvalue 0), on a cube
// whose meshing keeps its degenerate pairs: both members of each come back.
TEST(Eigenmode, AgreesWithDenseGeneralisedEigenSolve) {
  struct Case {
    double jitter;
    double f_target;
    std::uint64_t n_modes;
    std::uint8_t order;
  };
  for (const Case c : {Case{0.2, 12e9, 3, 1}, Case{0.0, 4.24e9, 5, 2}}) {
    SCOPED_TRACE(c.f_target);
    ProblemSettings s = settings_at({c.f_target}, c.order);
    s.eigenmode = std::pair{c.f_target, c.n_modes};
    auto built = build_problem(test_meshes::kuhn_cube(3, c.jitter, 7, 0.02), Model{}, std::move(s));
    ASSERT_TRUE(built.problem.ok());
    testing::internal::CaptureStderr();
    auto sys = eigenmode::assemble(*built.problem, c.f_target);
    auto analysis = eigenmode::solve(*built.problem);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sys.ok() && analysis.ok());
    const auto& modes = analysis->modes;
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
    ASSERT_EQ(modes.size(), c.n_modes);
    for (std::size_t i = 0; i < c.n_modes; ++i)
      EXPECT_NEAR(modes[i].eigenvalue.real() / physical[i], 1.0, 1e-9) << i;
    if (c.jitter == 0.0) {
      // The meshing keeps the cube's axis permutations: its lowest three modes split
      // into one and a pair, the next two stay a pair; the sixth lies well beyond.
      EXPECT_NEAR(physical[2] / physical[1], 1.0, 1e-12);
      EXPECT_NEAR(physical[4] / physical[3], 1.0, 1e-12);
      EXPECT_GT(physical[5] / physical[4], 1.5);
      EXPECT_GT(physical[0] / sys->sigma, 6.0);
    }
  }
}

// Fewer modes than asked: the converged ones come back with a warning that says why
// (here the mesh holds no more: its free DOFs less its gradients, every one found).
TEST(Eigenmode, TooFewConvergedModesWarnAndReturnTheConvergedOnes) {
  ModeRun r = solve_modes(test_meshes::kuhn_cube(2, 0.0, 3, 0.02), Model{}, 12e9, 500);
  ASSERT_TRUE(r.modes.ok()) << r.modes.error().message;
  EXPECT_EQ(r.modes->size(), 169u);  // 196 free DOFs, 27 gradients (interior nodes and order-2 edges)
  ASSERT_EQ(r.warnings.size(), 1u);
  const std::string text = "run_eigenmode found 169 of the 500 modes asked for near 12 GHz: the discrete problem "
                           "holds no more (the iteration spanned every direction of the mesh's space); a finer mesh "
                           "holds more";
  EXPECT_EQ(r.warnings[0], text);
  EXPECT_NE(r.log.find("  Eigenmode: WARNING - " + text + "\n"), std::string::npos) << r.log;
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

// The assembly (element matrices, the matrices of a conducting part, the passes over
// the triplets) stops in the stage where the stop is requested.
TEST(Eigenmode, TheAssemblyStopsInTheStageWhereTheStopIsRequested) {
  ProblemSettings s = settings_at({5e9}, 2);
  s.eigenmode = std::pair{5e9, 1};
  auto built = conducting_cube_problem(std::move(s));
  ASSERT_TRUE(built.problem.ok()) << built.problem.error().message;
  const ProblemFD& pb = *built.problem;
  expect_stop_in_each_stage<3, eigenmode::SetupStage>(
      [&](const std::stop_token& stop, const eigenmode::SetupProgress& progress) {
        return eigenmode::assemble(pb, 5e9, stop, progress);
      },
      "eigenmode: stopped on request");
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
  // A pencil that follows the frequency adds the search for its roots, with its
  // refactorisation, and stays capped as well.
  c.follows_frequency = true;
  const memory::PeakEstimate searched = parts_of(1000);
  EXPECT_GT(searched.bytes(), capped.bytes());
  EXPECT_TRUE(std::any_of(searched.parts.begin(), searched.parts.end(),
                          [](const auto& p) { return p.first == "refactorisation"; }));
  EXPECT_EQ(parts_of(~std::uint64_t{0}).parts, searched.parts);
  EXPECT_LT(parts_of(4).bytes(), searched.bytes());
}

}  // namespace

namespace {

// Every outer triangle of `mesh` under face tag `tag`.
TetMesh tagged_outside(TetMesh mesh, std::int32_t tag) {
  auto& faces = mesh.face_tags[tag];
  for (Index f = 0; f < mesh.tris.size(); ++f)
    if (mesh.tri_tets[f][1] == NONE) faces.push_back(f);
  return mesh;
}

// A copper-walled cube: its three lowest modes from a target at 0.4 times their
// frequency, beyond the reach of a pencil with the walls' term on its mass side, are
// those of a target on them, frequencies and Q alike.
TEST(Eigenmode, CopperWallsGiveTheSameModesFromATargetFarBelow) {
  FaceSpec::SurfaceImpedance copper{};
  copper.tag = 5;
  copper.conductivity = 5.8e7;
  copper.mur = 1.0;
  copper.er = 1.0;
  std::vector<std::vector<Eigenmode>> runs;
  for (const double f : {4.24e9, 10.6e9}) {
    Model model;
    model.faces.push_back({copper});
    ProblemSettings s = settings_at({f}, 2);
    s.eigenmode = std::pair{f, 3};
    auto built = build_problem(tagged_outside(test_meshes::kuhn_cube(3, 0.2, 11, 0.02), 5), model, std::move(s));
    ASSERT_TRUE(built.problem.ok());
    testing::internal::CaptureStderr();
    auto analysis = eigenmode::solve(*built.problem);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(analysis.ok());
    EXPECT_TRUE(analysis->warnings.empty());
    ASSERT_EQ(analysis->modes.size(), 3u) << f;
    std::vector<Eigenmode> modes = std::move(analysis->modes);
    std::sort(modes.begin(), modes.end(),
              [](const Eigenmode& a, const Eigenmode& b) { return a.frequency_hz < b.frequency_hz; });
    runs.push_back(std::move(modes));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(runs[0][i].frequency_hz / runs[1][i].frequency_hz, 1.0, 1e-9) << i;
    EXPECT_NEAR(runs[0][i].q_factor / runs[1][i].q_factor, 1.0, 1e-6) << i;
    EXPECT_GT(runs[0][i].q_factor, 1000.0);
    EXPECT_LT(runs[0][i].q_factor, 1e5);
  }
}

// The gradient columns lie in the kernel of the pencil's stiffness side, one per node
// off the conductors (and off the faces whose surface term went to the stiffness side)
// and one per free order-2 edge, or every node but one where nothing grounds the mesh;
// G^T M G factors (the columns are independent) and the projection leaves no part
// along them.
TEST(EigenmodeGradients, SpanTheKernelOfThePencil) {
  FaceSpec::SurfaceImpedance copper{};
  copper.tag = 5;
  copper.conductivity = 5.8e7;
  copper.mur = 1.0;
  copper.er = 1.0;
  struct Case {
    const char* name;
    std::optional<FaceSpec> outside;
    bool grounded;
  };
  const Case cases[] = {{"conductors", std::nullopt, true},
                        {"copper surface impedance", FaceSpec{copper}, true},
                        {"magnetic walls", FaceSpec{FaceSpec::Pmc{5}}, false}};
  for (const Case& c : cases) {
    for (const std::uint8_t order : {std::uint8_t{1}, std::uint8_t{2}}) {
      SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(order));
      Model model;
      if (c.outside) model.faces.push_back(*c.outside);
      ProblemSettings s = settings_at({10e9}, order);
      s.eigenmode = std::pair{10e9, 1};
      auto built = build_problem(tagged_outside(test_meshes::kuhn_cube(3, 0.2, 11, 0.02), 5), model, std::move(s));
      ASSERT_TRUE(built.problem.ok()) << built.problem.error().message;
      const ProblemFD& problem = *built.problem;
      testing::internal::CaptureStderr();
      auto sys = eigenmode::assemble(problem, 10e9);
      ASSERT_TRUE(sys.ok());
      const auto products = eigenmode::Products::create(*sys);
      std::vector<std::int64_t> free_map(sys->n_dofs, -1);
      for (std::size_t i = 0; i < sys->n; ++i) free_map[sys->free_to_global[i]] = static_cast<std::int64_t>(i);
      auto space = eigenmode::gradient_space(problem, free_map, sys->stiffness_faces, products.pattern, products.m);
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(space.ok() && space->has_value());
      const eigenmode::GradientColumns& g = (*space)->g;

      // Nodes and edges off the outer faces, from the mesh itself.
      const TetMesh& mesh = problem.mesh;
      std::vector<std::uint8_t> outer_node(mesh.nodes.size(), 0), outer_edge(mesh.edges.size(), 0);
      for (Index f = 0; f < mesh.tris.size(); ++f) {
        if (mesh.tri_tets[f][1] != NONE) continue;
        for (const Index v : mesh.tris[f]) outer_node[v] = 1;
        for (const Index e : mesh.tri_edges[f]) outer_edge[e] = 1;
      }
      const auto inner = [](const std::vector<std::uint8_t>& outer) {
        return static_cast<std::size_t>(std::count(outer.begin(), outer.end(), 0));
      };
      const std::size_t expected =
          c.grounded ? inner(outer_node) + (order == 2 ? inner(outer_edge) : 0)
                     : mesh.nodes.size() - 1 + (order == 2 ? mesh.edges.size() : 0);
      EXPECT_EQ(inner(outer_node), 8u);
      EXPECT_EQ(g.n_columns, expected);

      // K G = 0, column by column.
      double k_max = 0.0;
      for (const auto& v : products.k) k_max = std::max(k_max, std::abs(v));
      std::vector<C> col(sys->n), kcol(sys->n);
      for (std::size_t j = 0; j < g.n_columns; ++j) {
        std::fill(col.begin(), col.end(), C{});
        double norm = 0.0;
        for (std::size_t i = 0; i < sys->n; ++i)
          for (int t = 0; t < 2; ++t)
            if (g.column[i][t] == static_cast<std::int64_t>(j)) {
              col[i] = g.value[i][t];
              norm = std::max(norm, std::abs(g.value[i][t]));
            }
        products.pattern.multiply(products.k, col, kcol);
        double worst = 0.0;
        for (const C& v : kcol) worst = std::max(worst, std::abs(v));
        ASSERT_LE(worst, 1e-12 * k_max * norm) << "column " << j;
      }

      // A vector projected has G^T M z = 0.
      std::vector<C> z(sys->n), mz(sys->n);
      for (std::size_t i = 0; i < sys->n; ++i) z[i] = C(std::sin(1.0 + static_cast<double>(i)), 0.3);
      products.pattern.multiply(products.m, z, mz);
      double before = 0.0;
      for (const C& v : mz) before = std::max(before, std::abs(v));
      ASSERT_TRUE((*space)->project(z, mz).ok());
      products.pattern.multiply(products.m, z, mz);
      std::vector<C> gtmz(g.n_columns, C{});
      for (std::size_t i = 0; i < sys->n; ++i)
        for (int t = 0; t < 2; ++t)
          if (g.column[i][t] >= 0) gtmz[static_cast<std::size_t>(g.column[i][t])] += g.value[i][t] * mz[i];
      for (const C& v : gtmz) EXPECT_LE(std::abs(v), 1e-10 * before * 1e3);
    }
  }
}

}  // namespace

namespace {

// A cube a third filled with a conductor: the mode of the empty cube is a poor start
// for it.
ProblemFD third_filled_cube(double conductivity) {
  TetMesh mesh = test_meshes::kuhn_cube(3, 0.1, 13, 0.02);
  for (Index t = 0; t < mesh.tets.size(); ++t) {
    double x = 0.0;
    for (const Index v : mesh.tets[t]) x += 0.25 * mesh.nodes[v][0];
    mesh.volume_tags[x < 0.02 / 3.0 ? 1 : 2].push_back(t);
  }
  Model model;
  for (const Tag tag : {1, 2}) {
    MaterialSpec fill;
    fill.volume_tag = tag;
    fill.er = tag == 1 ? 2.0 : 1.0;
    fill.ur = 1.0;
    fill.conductivity = tag == 1 ? conductivity : 0.0;
    model.materials.push_back(fill);
  }
  ProblemSettings s = settings_at({6e9}, 2);
  s.eigenmode = std::pair{6e9, 1};
  auto built = build_problem(std::move(mesh), std::move(model), std::move(s));
  EXPECT_TRUE(built.problem.ok());
  return std::move(built.problem).value();
}

// The lossy cube with `n_modes` asked for: its own analysis, that of the empty cube, and
// its linear pencil at the target, factored, for the root search.
struct CubeSearch {
  ProblemFD lossy;
  eigenmode::Analysis own, empty;
  eigenmode::FreeSystem sys;
  eigenmode::Products products;
  SparseLdlt<C> shifted;
};
std::unique_ptr<CubeSearch> cube_search(std::uint64_t n_modes) {
  auto out = std::make_unique<CubeSearch>();
  out->lossy = third_filled_cube(1.0);
  out->lossy.settings.eigenmode = std::pair{6e9, n_modes};
  const ProblemFD lossless = third_filled_cube(0.0);
  testing::internal::CaptureStderr();
  auto own = eigenmode::solve(out->lossy);
  auto empty = eigenmode::solve(lossless);
  auto sys = eigenmode::assemble(out->lossy, 6e9);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(own.ok() && empty.ok() && sys.ok());
  out->own = std::move(own).value();
  out->empty = std::move(empty).value();
  out->sys = std::move(sys).value();
  out->products = eigenmode::Products::create(out->sys);
  EXPECT_TRUE(out->shifted.factorize(out->sys.n, out->sys.rows, out->sys.cols, out->sys.a).ok());
  return out;
}

// Refined from the empty cube's mode the search reaches the analysis's own mode; with
// no step allowed it does not settle and is reported with its figures, which it keeps.
TEST(EigenmodeNonlinear, AModeThatDoesNotSettleIsReportedWithItsFigures) {
  const auto cube = cube_search(1);
  const auto& own = cube->own;
  ASSERT_EQ(own.modes.size(), 1u);
  ASSERT_EQ(cube->empty.modes.size(), 1u);
  EXPECT_TRUE(own.warnings.empty());
  ASSERT_EQ(cube->products.parts.size(), 1u);  // the conductivity

  for (const std::size_t max_steps : {std::size_t{30}, std::size_t{0}}) {
    SCOPED_TRACE(max_steps);
    const eigenmode::NonlinearInputs in{cube->lossy, cube->sys, cube->products, cube->shifted, 6e9, 1, 41, max_steps};
    auto roots = eigenmode::nonlinear_roots(in, cube->empty.modes);
    ASSERT_TRUE(roots.ok());
    ASSERT_EQ(roots->modes.size(), 1u);
    const Eigenmode& mode = roots->modes[0];
    if (max_steps > 0) {
      EXPECT_TRUE(roots->warnings.empty());
      EXPECT_LE(mode.residual, 1e-8);
      EXPECT_NEAR(mode.frequency_hz / own.modes[0].frequency_hz, 1.0, 1e-9);
      EXPECT_NEAR(mode.q_factor / own.modes[0].q_factor, 1.0, 1e-6);
      EXPECT_LT(mode.q_factor, 100.0);
      continue;
    }
    ASSERT_EQ(roots->warnings.size(), 1u);
    EXPECT_GT(mode.residual, 1e-8);
    const std::string expected =
        "run_eigenmode: the mode at " + text::significant(mode.frequency_hz / 1e9, 6) + " GHz (Q " +
        text::significant(mode.q_factor, 4) + ") did not settle at its own complex frequency: its residual is " +
        text::exponent(mode.residual, 1) + " after 0 steps (1e-8 wanted); its frequency and Q are those of the "
        "last step. A call with the target at " + text::significant(mode.frequency_hz / 1e9, 4) + " GHz settles it";
    EXPECT_EQ(roots->warnings[0], expected);
  }
}

// A stop requested before the search ends it, before any root is mapped, with the stop's
// error.
TEST(EigenmodeNonlinear, AStopRequestedBeforehandEndsTheSearch) {
  const auto cube = cube_search(1);
  const eigenmode::NonlinearInputs in{cube->lossy, cube->sys, cube->products, cube->shifted, 6e9, 1, 41};
  std::stop_source stop;
  stop.request_stop();
  auto roots = eigenmode::nonlinear_roots(in, cube->empty.modes, stop.get_token());
  ASSERT_FALSE(roots.ok());
  EXPECT_EQ(roots.error().message, "eigenmode: stopped on request");
}

// Two starts that lead to one root (here the same start twice): the root comes once,
// and the second mode is another root, the next nearest, as the analysis with two modes
// asked for finds it.
TEST(EigenmodeNonlinear, StartsThatLeadToOneRootGiveItOnce) {
  const auto cube = cube_search(2);
  const auto& own = cube->own;
  ASSERT_EQ(own.modes.size(), 2u);
  const std::vector<Eigenmode> twice{cube->empty.modes[0], cube->empty.modes[0]};
  const eigenmode::NonlinearInputs in{cube->lossy, cube->sys, cube->products, cube->shifted, 6e9, 2, 41};
  auto roots = eigenmode::nonlinear_roots(in, twice);
  ASSERT_TRUE(roots.ok());
  EXPECT_TRUE(roots->warnings.empty());
  ASSERT_EQ(roots->modes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(roots->modes[i].residual, 1e-8);
    EXPECT_NEAR(std::abs(roots->modes[i].eigenvalue - own.modes[i].eigenvalue) / std::abs(own.modes[i].eigenvalue),
                0.0, 1e-7);
  }
  // Not one field twice.
  const auto& a = roots->modes[0].field;
  const auto& b = roots->modes[1].field;
  C dot{};
  double na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += std::conj(a[i]) * b[i];
    na += std::norm(a[i]);
    nb += std::norm(b[i]);
  }
  EXPECT_LT(std::abs(dot) / std::sqrt(na * nb), 0.99);
}

}  // namespace
