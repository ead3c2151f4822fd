// S-parameter extraction on fields whose readings are known: a port's own mode reads
// 0, no field reads -1, a lumped sheet at V0 reads 0 and at 2 V0 reads 1; degenerate
// ports read 0; the callback's answer and the list it fills.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "fd/simulation.hpp"
#include "fd/sparam.hpp"
#include "fd/tests/support/meshes.hpp"
#include "fd/tests/support/problem.hpp"
#include "fd/tests/support/projection.hpp"

using namespace quellon;
using namespace quellon::fd;

namespace {

using C = std::complex<double>;

// The unit cube (4^3 cells, jittered inside) with its x = 0 faces under tag 1, its
// x = 1 faces under tag 2 and every tetrahedron in volume 9.
TetMesh tagged_sparam_cube() {
  TetMesh mesh = test_meshes::kuhn_cube(3, 0.2, 5);
  for (std::size_t f = 0; f < mesh.tris.size(); ++f) {
    if (mesh.tri_tets[f][1] != NONE) continue;
    bool x0 = true, x1 = true;
    for (const Index v : mesh.tris[f]) {
      x0 = x0 && std::abs(mesh.nodes[v][0]) < 1e-12;
      x1 = x1 && std::abs(mesh.nodes[v][0] - 1.0) < 1e-12;
    }
    if (x0) mesh.face_tags[1].push_back(f);
    if (x1) mesh.face_tags[2].push_back(f);
  }
  std::vector<Index> all(mesh.tets.size());
  for (std::size_t t = 0; t < all.size(); ++t) all[t] = t;
  mesh.volume_tags[9] = all;
  return mesh;
}

ProblemFD problem_with(std::vector<FaceSpec> faces, double er = 1.0) {
  Model model;
  MaterialSpec m{};
  m.volume_tag = 9;
  m.er = er;
  m.ur = 1.0;
  model.materials.push_back(m);
  model.faces = std::move(faces);
  auto built = test_problems::build_problem(tagged_sparam_cube(), model, test_problems::settings_at({1e9}), false);
  EXPECT_TRUE(built.problem.ok()) << built.problem.error().message;
  return std::move(built.problem).value();
}

std::vector<C> constant_field(const ProblemFD& pb, const CVec3& e) {
  return test_projection::project(pb.mesh, pb.dofs, [&](const Vec3&) { return e; });
}

SMatrix extract(const ProblemFD& pb, const std::vector<std::vector<C>>& solutions) {
  const SparamContext ctx = sparam::build_context(pb);
  SparamExtraction ex{pb, ctx, {}, {}, 0.0, {}};
  EXPECT_TRUE(sparam::extract_frequency(ex, 0, 1e9, solutions));
  EXPECT_EQ(ex.s_list.size(), 1u);
  return ex.s_list.at(0);
}

}  // namespace

TEST(Sparam, ModalPortsReadTheirOwnModeAndCoupling) {
  // Constant user modes: (0, 1, 0) on x = 0, (0, 0, 2) on x = 1; er = 4 weights both
  // norm and projection alike.
  const ProblemFD pb = problem_with({{FaceSpec::UserDefined{1, {0.0, 1.0, 0.0}, 1.0}},
                                     {FaceSpec::UserDefined{2, {0.0, 0.0, 2.0}, 1.0}}},
                                    4.0);
  const std::vector<C> own = constant_field(pb, {0.0, 1.0, 0.0});
  const std::vector<C> zero(pb.dofs.n_dofs);
  const std::vector<C> mixed = constant_field(pb, {C(0.3, 0.0), C(0.0, 1.0), C(1.0, -0.5)});
  const SMatrix s = extract(pb, {own, zero});
  // Column 0 is driven by port 0 with its own mode: port 0 reads 0, port 1 nothing.
  EXPECT_LT(std::abs(s.at(0, 0)), 1e-10) << s.at(0, 0);
  EXPECT_LT(std::abs(s.at(1, 0)), 1e-10) << s.at(1, 0);
  // Column 1 is driven by port 1 with no field at all: port 1 reads -1, port 0 reads 0.
  EXPECT_EQ(s.at(1, 1), C(-1.0, 0.0));
  EXPECT_EQ(s.at(0, 1), C(0.0, 0.0));

  // No delta off the diagonal: port 1 reads the plain projection (1 - 0.5j) 2 / 4.
  const SMatrix t = extract(pb, {mixed, mixed});
  EXPECT_LT(std::abs(t.at(1, 0) - C(0.5, -0.25)), 1e-10) << t.at(1, 0);
  EXPECT_LT(std::abs(t.at(0, 0) - C(-1.0, 1.0)), 1e-10) << t.at(0, 0);  // j - 1 against mode 1
  EXPECT_LT(std::abs(t.at(1, 1) - C(-0.5, -0.25)), 1e-10) << t.at(1, 1);
}

TEST(Sparam, LumpedPortReadsTheSheetVoltage) {
  const ProblemFD pb =
      problem_with({{FaceSpec::Lumped{1, 50.0, 0.0, std::nullopt, {0.0, 2.0, 0.0}, 0.0, 0.0, 1.0}}});
  const auto ex = pb.ports.at(0).lumped_excitation();
  ASSERT_TRUE(ex);
  const double v0 = ex->voltage;
  EXPECT_DOUBLE_EQ(v0, std::sqrt(2.0 * 1.0 * 50.0));
  // E . d = V0 / h over the sheet gives V = V0: S = 0; twice that gives 1.
  const std::vector<C> at_v0 = constant_field(pb, {0.0, v0 / ex->length, 0.0});
  const std::vector<C> at_2v0 = constant_field(pb, {0.0, 2.0 * v0 / ex->length, 0.0});
  EXPECT_LT(std::abs(extract(pb, {at_v0}).at(0, 0)), 1e-10);
  EXPECT_LT(std::abs(extract(pb, {at_2v0}).at(0, 0) - C(1.0)), 1e-10);
  EXPECT_EQ(extract(pb, {std::vector<C>(pb.dofs.n_dofs)}).at(0, 0), C(-1.0));
}

TEST(Sparam, DegeneratePortsReadZero) {
  // A vanishing user mode and a lumped port without power: zero rows and columns.
  const ProblemFD pb =
      problem_with({{FaceSpec::UserDefined{1, {0.0, 0.0, 0.0}, 1.0}},
                    {FaceSpec::Lumped{2, 50.0, 0.0, std::nullopt, {0.0, 1.0, 0.0}, 0.0, 0.0, 0.0}}});
  const std::vector<C> field = constant_field(pb, {1.0, 2.0, 3.0});
  const SMatrix s = extract(pb, {field, field});
  for (const C v : s.values) EXPECT_EQ(v, C(0.0));
}

TEST(Sparam, CallbackAnswersAndPortImpedances) {
  const ProblemFD pb = problem_with({{FaceSpec::UserDefined{1, {0.0, 1.0, 0.0}, 1.0}},
                                     {FaceSpec::Lumped{2, 75.0, 0.0, std::nullopt, {0.0, 1.0, 0.0}, 0.0, 0.0, 1.0}}});
  const SparamContext ctx = sparam::build_context(pb);
  EXPECT_EQ(ctx.driven, (std::vector<std::size_t>{0, 1}));
  std::vector<std::size_t> seen;
  SparamExtraction ex{pb, ctx,
                      [&](std::size_t i, double f, const SMatrix& s) {
                        seen.push_back(i);
                        EXPECT_EQ(f, 2e9);
                        EXPECT_EQ(s.n, 2u);
                        return i < 1;
                      },
                      {},
                      0.0,
                      {}};
  const std::vector<std::vector<C>> zero(2, std::vector<C>(pb.dofs.n_dofs));
  EXPECT_TRUE(sparam::extract_frequency(ex, 0, 2e9, zero));
  EXPECT_FALSE(sparam::extract_frequency(ex, 1, 2e9, zero));
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(ex.s_list.size(), 2u);  // the stopping frequency stays in the list
  EXPECT_GE(ex.total_ms, 0.0);
  EXPECT_EQ(sparam::port_impedances(pb, ctx.driven, 1e9), (std::vector<double>{1.0, 75.0}));
}
