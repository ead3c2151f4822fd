// Whole-mesh checks of the basis with independent truth: discrete gradients lie in
// the kernel of the curl-curl matrix, and the PEC cube's resonances come out of the
// generalized eigenproblem (S, M) with the gradient space as exact zeros.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <vector>

#include "fd/basis.hpp"
#include "fd/dofmap.hpp"
#include "fd/order.hpp"
#include "fd/tet_assembly.hpp"
#include "fd/tests/support/meshes.hpp"

using namespace quellon;
using namespace quellon::fd;

namespace {

ElementTriplets vacuum_triplets(const TetMesh& m, const Basis& b) {
  const std::vector<MaterialTensor> id(m.tets.size(), test_meshes::identity_tensor());
  return tet_assembly::assemble_all(m, b, id, id);
}

// DOF vector of grad(phi) for phi = sum phi_i l_i + sum psi_e l_a l_b over the
// edges that carry a second function: the Whitney coefficient of edge (a, b) is
// (phi_b - phi_a) / length and the bubble coefficient psi_e / length, since every
// function is scaled by its edge's length.
std::vector<double> gradient_dofs(const TetMesh& m, const Basis& b, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> phi(m.nodes.size());
  for (double& v : phi) v = u(rng);
  std::vector<double> g(b.n_dofs, 0.0);
  for (std::size_t e = 0; e < m.edges.size(); ++e) {
    const auto d = b.edge_dofs_of(e);
    const double len = m.edge_lengths[e];
    g[d[0]] = (phi[m.edges[e][1]] - phi[m.edges[e][0]]) / len;
    if (d.size() == 2) g[d[1]] = u(rng) / len;
  }
  return g;
}

// Dense free-DOF matrices from the element triplets.
struct DenseSystem {
  Eigen::MatrixXd s, m;
};

DenseSystem dense_free(const ElementTriplets& tr, const FreeDofs& fd) {
  const auto n = static_cast<Eigen::Index>(fd.free.size());
  DenseSystem out{Eigen::MatrixXd::Zero(n, n), Eigen::MatrixXd::Zero(n, n)};
  for (std::size_t k = 0; k < tr.rows.size(); ++k) {
    const std::int64_t r = fd.map[tr.rows[k]], c = fd.map[tr.cols[k]];
    if (r < 0 || c < 0) continue;
    out.s(r, c) += tr.curl[k].real();
    out.m(r, c) += tr.mass[k].real();
  }
  return out;
}

}  // namespace

TEST(NedelecChecks, CurlCurlAnnihilatesDiscreteGradients) {
  struct Case {
    const char* name;
    int order;  // 0: random mix of 1 and 2
  };
  const Case cases[] = {{"order 1", 1}, {"order 2", 2}, {"mixed orders", 0}};
  std::mt19937_64 rng(23);
  const TetMesh m = test_meshes::kuhn_cube(4, 0.3, 99, 2.5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> per_tet(m.tets.size(), static_cast<std::uint8_t>(c.order));
    if (c.order == 0)
      for (auto& p : per_tet) p = static_cast<std::uint8_t>(1 + rng() % 2);
    const Basis b = Basis::create(m, order::from_per_tet(m, per_tet));
    const auto tr = vacuum_triplets(m, b);
    const auto g = gradient_dofs(m, b, rng);
    std::vector<double> sg(b.n_dofs, 0.0);
    double s_max = 0.0;
    for (std::size_t k = 0; k < tr.rows.size(); ++k) {
      sg[tr.rows[k]] += tr.curl[k].real() * g[tr.cols[k]];
      s_max = std::max(s_max, std::abs(tr.curl[k].real()));
    }
    double sg_max = 0.0, g_max = 0.0;
    for (std::size_t d = 0; d < b.n_dofs; ++d) {
      sg_max = std::max(sg_max, std::abs(sg[d]));
      g_max = std::max(g_max, std::abs(g[d]));
    }
    EXPECT_LT(sg_max, 1e-12 * s_max * g_max);
  }
}

// Orientation matters: flipping one edge's functions breaks the kernel.
TEST(NedelecChecks, FlippedEdgeLeavesTheKernel) {
  std::mt19937_64 rng(5);
  const TetMesh m = test_meshes::kuhn_cube(3, 0.2, 7);
  const Basis b = Basis::create(m, order::uniform(m, 1));
  const auto tr = vacuum_triplets(m, b);
  auto g = gradient_dofs(m, b, rng);
  // An interior edge: one whose nodes are both inside the cube.
  std::size_t flip = m.edges.size();
  for (std::size_t e = 0; e < m.edges.size() && flip == m.edges.size(); ++e) {
    bool inside = true;
    for (auto v : m.edges[e])
      for (double c : m.nodes[v]) inside &= c > 1e-9 && c < 1 - 1e-9;
    if (inside && std::abs(g[e]) > 0.1) flip = e;
  }
  ASSERT_LT(flip, m.edges.size());
  g[flip] = -g[flip];
  double sg_max = 0.0;
  std::vector<double> sg(b.n_dofs, 0.0);
  for (std::size_t k = 0; k < tr.rows.size(); ++k) sg[tr.rows[k]] += tr.curl[k].real() * g[tr.cols[k]];
  for (double v : sg) sg_max = std::max(sg_max, std::abs(v));
  EXPECT_GT(sg_max, 1e-2);
}

// PEC unit cube: k^2 = pi^2 (l^2 + m^2 + n^2) with at most one index zero, so
// 2 pi^2 three times, then 3 pi^2 twice. The gradients of the free scalar space
// (interior nodes, plus interior edges at order 2) are exact zeros.
TEST(NedelecChecks, PecCubeResonances) {
  struct Case {
    const char* name;
    int order;
    double h;
    double tolerance;  // relative, on the five lowest resonances
  };
  const Case cases[] = {{"order 1", 1, 0.15, 0.03}, {"order 2", 2, 0.35, 0.01}};
  const double pi2 = std::numbers::pi * std::numbers::pi;
  const double want[5] = {2 * pi2, 2 * pi2, 2 * pi2, 3 * pi2, 3 * pi2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TetMesh m = test_meshes::gmsh_cube(c.h);
    ASSERT_GT(m.tets.size(), 50u);
    const Basis b = Basis::create(m, order::uniform(m, static_cast<std::uint8_t>(c.order)));
    std::vector<Index> boundary;
    std::set<Index> boundary_nodes, boundary_edges;
    for (std::size_t f = 0; f < m.tris.size(); ++f) {
      if (m.tri_tets[f][1] != NONE) continue;
      boundary.push_back(f);
      boundary_nodes.insert(m.tris[f].begin(), m.tris[f].end());
      boundary_edges.insert(m.tri_edges[f].begin(), m.tri_edges[f].end());
    }
    const FreeDofs fd = constrain_faces(b, m.tri_edges, boundary);
    const auto sys = dense_free(vacuum_triplets(m, b), fd);
    Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> ges(sys.s, sys.m, Eigen::EigenvaluesOnly);
    ASSERT_EQ(ges.info(), Eigen::Success);
    const Eigen::VectorXd& lambda = ges.eigenvalues();

    std::size_t gradients = m.nodes.size() - boundary_nodes.size();
    if (c.order == 2) gradients += m.edges.size() - boundary_edges.size();
    std::size_t zeros = 0;
    while (zeros < static_cast<std::size_t>(lambda.size()) && std::abs(lambda(static_cast<Eigen::Index>(zeros))) < 1e-6 * pi2)
      ++zeros;
    EXPECT_EQ(zeros, gradients);
    ASSERT_GE(static_cast<std::size_t>(lambda.size()), zeros + 5);
    for (int k = 0; k < 5; ++k) {
      const double got = lambda(static_cast<Eigen::Index>(zeros) + k);
      EXPECT_NEAR(got / want[k], 1.0, c.tolerance) << "resonance " << k << ": " << got;
    }
    // The next resonance (5 pi^2, six-fold) stays clearly above 3 pi^2.
    EXPECT_GT(lambda(static_cast<Eigen::Index>(zeros) + 5), 4 * pi2);
  }
}
