// Residual error indicator: Doerfler marking, the one-tetrahedron and zero-field cases,
// index refusals, and the total of a cavity mode dropping when the mesh is refined.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>

#include "common/tests/support/source_dir.hpp"
#include "fd/eigenmode.hpp"
#include "fd/error_estimator.hpp"
#include "fd/tests/support/gmsh_box.hpp"
#include "fd/tests/support/meshes.hpp"
#include "fd/tests/support/problem.hpp"

using namespace quellon;
using namespace quellon::fd;
using namespace quellon::fd::test_problems;

namespace {

using C = std::complex<double>;

// Elements are taken from the largest eta down until their squares reach theta times the squared
// total, and the result keeps that order rather than index order. At least one is marked unless
// the list is empty.
TEST(ErrorIndicator, DoerflerMarking) {
  struct Case {
    std::vector<double> eta;
    double theta;
    std::vector<std::size_t> marked;
  };
  // For {1, 3, 2} the squares add up to 14. At theta 0.7 the target is 9.8, so 9 falls short and 4
  // more is needed. In the tie case the target is 9.1 of 13, which takes all three 4s and leaves
  // out index 1.
  const Case cases[] = {
      {{1.0, 3.0, 2.0}, 0.0, {1}},          // theta 0 marks the largest alone
      {{1.0, 3.0, 2.0}, -1.0, {1}},
      {{1.0, 3.0, 2.0}, 0.5, {1}},          // 9 of 14 already reaches 7
      {{1.0, 3.0, 2.0}, 0.7, {1, 2}},
      {{1.0, 3.0, 2.0}, 1.5, {1, 2, 0}},    // beyond 1: everything
      {{2.0, 1.0, 2.0, 2.0}, 0.7, {0, 2, 3}},  // ties in index order
      {{0.0, 0.0, 0.0}, 0.5, {0}},          // a zero field marks the first
      {{}, 0.5, {}},
  };
  for (const Case& c : cases) {
    double total = 0.0;
    // doerfler_mark receives the root of the sum of squares, not the plain sum of eta.
    for (const double e : c.eta) total += e * e;
    EXPECT_EQ(error_estimator::doerfler_mark(c.eta, std::sqrt(total), c.theta), c.marked) << c.theta;
  }
}

struct Built {
  ProblemFD problem;
  SweepResult result;
};

// Wraps a made-up field as a result with one frequency and one port. The pattern repeats over the
// unknowns, so with three entries unknown 4 gets entry 1; an empty pattern means a zero field.
Built with_solution(TetMesh mesh, const std::vector<C>& pattern, bool normalise = true) {
  auto built = build_problem(std::move(mesh), Model{}, settings_at({10e9}, 2), normalise);
  EXPECT_TRUE(built.problem.ok());
  SweepResult r;
  r.frequencies = {10e9};
  std::vector<C> u(built.problem->dofs.n_dofs);
  // The test for an empty pattern must come first, or the remainder would divide by zero.
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = pattern.empty() ? C{} : pattern[i % pattern.size()];
  r.solutions = {{u}};
  return {std::move(*built.problem), std::move(r)};
}

TEST(ErrorIndicator, ZeroFieldOneTetAndRefusals) {
  Built zero = with_solution(test_meshes::kuhn_cube(2, 0.1, 4, 0.01), {});
  auto z = error_estimator::element_errors(zero.problem, zero.result, 0, 0, 0.5);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->total, 0.0);
  // A total of zero still marks index 0, as in the all-zero marking case.
  EXPECT_EQ(z->marked, std::vector<std::size_t>{0});
  for (const double e : z->eta) EXPECT_EQ(e, 0.0);

  // One tetrahedron: no interior face, eta = h sqrt(R).
  TetMesh one = TetMesh::build({{0, 0, 0}, {1e-3, 0, 0}, {0, 2e-3, 0}, {0, 0, 1.5e-3}}, {{0, 1, 2, 3}});
  Built single = with_solution(std::move(one), {C(1.0, 0.5), C(-0.3, 2.0), C(0.7, 0.0)});
  testing::internal::CaptureStderr();
  auto s = error_estimator::element_errors(single.problem, single.result, 0, 0, 0.5);
  // Capturing ends before ASSERT_TRUE, which would otherwise leave the test with stderr still
  // redirected.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->face_jumps[0], 0.0);
  EXPECT_GT(s->volume_residuals[0], 0.0);
  // eta uses the normalised size, while h_k, checked next, is in metres: sqrt(2^2 + 1.5^2) = 2.5
  // mm.
  EXPECT_DOUBLE_EQ(s->eta[0], s->h_k_normalised[0] * std::sqrt(s->volume_residuals[0]));
  EXPECT_NEAR(s->h_k[0], 2.5e-3, 1e-15);  // the longest edge, (0, 2, 0)-(0, 0, 1.5) mm
  EXPECT_NEAR(s->tet_centroids[0][1], 0.5e-3, 1e-15);
  EXPECT_EQ(s->freq_hz, 10e9);
  EXPECT_EQ(s->theta, 0.5);
  EXPECT_NE(log.find("  Error estimate: total="), std::string::npos);
  EXPECT_NE(log.find(", marked=1/1 (100.0%)\n"), std::string::npos);

  // Only (0, 0) exists, so the pairs try a frequency beyond the end, the first one past it, and a
  // bad port.
  for (const auto& [f, p] : {std::pair<std::size_t, std::size_t>{2, 0}, {1, 0}, {0, 3}}) {
    auto out = error_estimator::element_errors(single.problem, single.result, f, p, 0.5);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, ErrorKind::Index);
    EXPECT_EQ(out.error().message,
              "no solution for (freq_idx=" + std::to_string(f) + ", port_idx=" + std::to_string(p) + ")");
  }
  single.result.solutions[0][0][0] = C(std::nan(""), 0.0);
  auto nan = error_estimator::element_errors(single.problem, single.result, 0, 0, 0.5);
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().kind, ErrorKind::Runtime);
  // The NaN is still in place, so the Value error also shows that a wrong length is reported ahead
  // of a non-finite field.
  single.result.solutions[0][0].push_back(C{});
  auto foreign = error_estimator::element_errors(single.problem, single.result, 0, 0, 0.5);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().kind, ErrorKind::Value);
}

// TE101 of a PEC box, solved on a coarse and a fine mesh and scaled to unit energy
// (x^T M x = 1 with L0 fixed at 1 mm): the indicator total drops on refinement.
double te101_indicator_total(double h) {
  const std::string src = quellon::test_support::source_dir();
  auto mesh = test_meshes::gmsh_box(QUELLON_PYTHON, src, 22.86, 10.16, 30.0, h);
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns double.
  EXPECT_TRUE(mesh.has_value());
  mesh->length_scale = 1e-3;
  ProblemSettings s = settings_at({8.2e9}, 1);
  // Asks for one mode near 8.2 GHz. TE101 of a 22.86 mm by 30 mm cross-section lies at about 8.24
  // GHz, close to that target.
  s.eigenmode = std::pair{8.2e9, 1};
  auto built = build_problem(std::move(*mesh), Model{}, std::move(s), false);
  EXPECT_TRUE(built.problem.ok());
  const ProblemFD& problem = *built.problem;
  auto analysis = eigenmode::solve(problem);
  auto sys = eigenmode::assemble(problem, 8.2e9);
  EXPECT_TRUE(analysis.ok() && sys.ok() && analysis->modes.size() == 1);
  const Eigenmode& mode = analysis->modes.front();
  // Sums conj(x) M x over the triplets, so repeated positions add up by themselves. Rows and
  // columns count free unknowns and must go through free_to_global to index the full field. The
  // conjugate makes the energy independent of the mode's phase.
  double energy = 0.0;
  for (std::size_t t = 0; t < sys->rows.size(); ++t)
    energy += (std::conj(mode.field[sys->free_to_global[sys->rows[t]]]) * sys->m[t] *
               mode.field[sys->free_to_global[sys->cols[t]]])
                  .real();
  SweepResult r;
  r.frequencies = {mode.frequency_hz};
  r.solutions = {{mode.field}};
  // An eigenvector has arbitrary amplitude and the indicator scales with it, so totals from two
  // meshes compare only at equal energy. An energy of 4 halves the field and leaves 1.
  for (C& v : r.solutions[0][0]) v /= std::sqrt(energy);
  auto e = error_estimator::element_errors(problem, r, 0, 0, 0.5);
  EXPECT_TRUE(e.ok());
  return e->total;
}

TEST(ErrorIndicator, TotalDropsOnRefinement) {
  const double coarse = te101_indicator_total(6.0);
  const double fine = te101_indicator_total(3.0);
  // The mesh size is halved, and at least 30 percent of the total must go, so a marginal drop does
  // not pass.
  EXPECT_LT(fine, 0.7 * coarse) << coarse << " -> " << fine;
}

}  // namespace
