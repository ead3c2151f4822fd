#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>

#include "td/td.hpp"
#include "td/tests/model_fixtures.hpp"

using namespace quellon;
using namespace quellon::td;
namespace box = quellon::td::testing;

namespace {

// A guide of 2 x 1 x 3 cells with every kind of term the search factors: a TE10 port and
// an absorbing end, conducting y walls and periodic x sides, a lossy dielectric below
// z = 1.5 and a Debye material above it.
PyTdSession loaded_guide(const char* flux, unsigned order) {
  const TetMesh mesh = box::tagged_box({2, 1, 3}, {2.0, 1.0, 3.0}, 1.5);
  Model model;
  MaterialSpec lossy = box::vacuum_spec(1);
  lossy.er = 2.0;
  lossy.conductivity = 2e-12;  // 0.23 per length unit with c = 1
  MaterialSpec debye = box::vacuum_spec(2);
  debye.debye = Debye{2.0, 5.0, 0.3};
  model.materials = {lossy, debye};
  // The port's guide is filled as its face is (er 2).
  model.faces = {FaceSpec{FaceSpec::Rectangular{box::ZMIN, 0.0, 0.0, {1, 0}, 2.0, 1.0}},
                 FaceSpec{FaceSpec::Abc{box::ZMAX}}};
  model.periodic = {{box::XMIN, box::XMAX}};
  model.pec_tags = {box::YMIN, box::YMAX};
  return session_from_model(mesh, model, order, flux, 1.0).value();
}

}  // namespace

// The search factors J (M A - s M) as a symmetric matrix: that holds for the operator
// with every term, matched ports included, with either flux.
TEST(Resonances, TheFactoredFormIsSymmetric) {
  for (const char* flux : {"upwind", "central"}) {
    const PyTdSession s = loaded_guide(flux, 2);
    ASSERT_FALSE(s.op.debye.empty());
    ASSERT_NE(s.op.ports[0].admittance, 1.0);
    EXPECT_LT(symmetry_defect(s.op), 1e-12) << flux;
  }
}

// Every frequency found is an eigenvalue of the operator (Eigen's dense eigenvalues of
// its own matrix, Debye rows included), and they come out ascending.
TEST(Resonances, HeavyAreEigenvaluesOfTheOperator) {
  const PyTdSession s = loaded_guide("upwind", 1);
  const std::vector<double> f = cavity_resonances(s.op, 1.0, 4).value();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_TRUE(std::is_sorted(f.begin(), f.end()));
  const SparseRows a = s.op.state_space();
  const auto n = static_cast<Eigen::Index>(a.n);
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(n, n);
  for (std::size_t r = 0; r < a.n; ++r)
    for (auto q = a.row_ptr[r]; q < a.row_ptr[r + 1]; ++q)
      dense(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(a.col_idx[q])) = a.values[q];
  const Eigen::VectorXcd lambda = Eigen::EigenSolver<Eigen::MatrixXd>(dense, false).eigenvalues();
  for (const double fk : f) {
    double best = INFINITY;
    for (Eigen::Index i = 0; i < n; ++i) best = std::min(best, std::fabs(std::fabs(lambda[i].imag()) / 6.283185307179586 - fk));
    EXPECT_LT(best, 1e-7 * fk) << fk;
  }
}

TEST(Resonances, InterruptAndOperatorsWithoutOscillation) {
  const PyTdSession s = loaded_guide("upwind", 1);
  int asked = 0;
  const auto stopped = cavity_resonances(s.op, 1.0, 4, [&]() -> std::optional<std::string> {
    if (++asked < 2) return std::nullopt;
    return std::string("KeyboardInterrupt: ");
  });
  EXPECT_EQ(stopped.error().message, "KeyboardInterrupt: ");
  EXPECT_EQ(asked, 2);
  // A single element has no resolved oscillation: nothing, not an error.
  const TetMesh one = box::tagged_box({1, 1, 1}, {1.0, 1.0, 1.0});
  const PyTdSession tiny = session_from_model(one, Model{}, 1, "upwind", 1.0).value();
  EXPECT_TRUE(cavity_resonances(tiny.op, 1.0, 3).ok());
}
