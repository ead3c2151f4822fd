/*
 * Gives tests a solution vector whose field approximates a chosen function, by solving M c = b for
 * its basis coefficients. M comes from the element assembly, while b samples the basis through the
 * field evaluation itself. Both are summed over tetrahedra into global DOF numbers before one
 * dense solve.
 */
#pragma once
// The L2 projection of a field onto a problem's basis, as a solution vector: the
// closed-form mass matrix, loads by quadrature of the evaluated functions and a
// dense solve. Solution vectors hold negated coefficients (E = -sum u_i N_i).
#include <Eigen/Dense>

#include <complex>
#include <functional>
#include <vector>

#include "fd/interp.hpp"
#include "fd/tests/support/meshes.hpp"
#include "fd/tests/support/nedelec_reference.hpp"

namespace quellon::fd::test_projection {

inline std::vector<std::complex<double>> project(const TetMesh& mesh, const Basis& basis,
                                                 const std::function<CVec3(const Vec3&)>& f) {
  using C = std::complex<double>;
  auto vertices = [&](std::size_t t) {
    return std::array<Vec3, 4>{mesh.nodes[mesh.tets[t][0]], mesh.nodes[mesh.tets[t][1]],
                               mesh.nodes[mesh.tets[t][2]], mesh.nodes[mesh.tets[t][3]]};
  };
  // Identity for both materials leaves the mass entries as plain integrals of N_i · N_j.
  const std::vector<MaterialTensor> id(mesh.tets.size(), test_meshes::identity_tensor());
  const ElementTriplets el = tet_assembly::assemble_all(mesh, basis, id, id);
  const auto n = static_cast<Eigen::Index>(basis.n_dofs);
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(n, n);
  // Accumulates, since tetrahedra sharing an edge or face contribute to the same entry.
  for (std::size_t k = 0; k < el.rows.size(); ++k)
    m(static_cast<Eigen::Index>(el.rows[k]), static_cast<Eigen::Index>(el.cols[k])) += el.mass[k].real();
  Eigen::VectorXcd b = Eigen::VectorXcd::Zero(n);
  std::vector<C> unit(basis.n_dofs);
  for (std::size_t t = 0; t < mesh.tets.size(); ++t) {
    const ElementBasis eb = interp::element_basis(mesh, basis, t);
    const nedelec_reference::Element ref{vertices(t), mesh.tets[t]};
    const auto rule = nedelec_reference::tet_rule(ref);
    for (std::size_t i = 0; i < eb.fns.count; ++i) {
      const std::size_t dof = eb.dofs[i];
      // Under the negated convention, -1 makes the evaluated field +N_i; resetting it to 0
      // afterwards keeps the next function isolated.
      unit[dof] = -1.0;
      for (const auto& [p, w] : rule) {
        const CVec3 ni = interp::eval_field(eb, unit, p);
        const CVec3 fp = f(p);
        b(static_cast<Eigen::Index>(dof)) += w * (ni[0] * fp[0] + ni[1] * fp[1] + ni[2] * fp[2]);
      }
      unit[dof] = 0.0;
    }
  }
  // Cholesky needs positive definiteness, so a DOF no tetrahedron touches would break it. Dense
  // storage limits mesh size: 10,000 DOFs take 800 MB.
  const Eigen::VectorXcd c = m.llt().solve(b);
  std::vector<C> u(basis.n_dofs);
  // A coefficient of 2 is stored as -2.
  for (Eigen::Index i = 0; i < n; ++i) u[static_cast<std::size_t>(i)] = -c(i);
  return u;
}

}  // namespace quellon::fd::test_projection
