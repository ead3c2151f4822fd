#pragma once
// Surface terms of one mesh triangle in its tangential Nedelec basis, exact:
// c * int N_i . N_j dA (isotropic) and int N_i . T N_j dA (tensor taken in the plane).
#include <array>
#include <complex>
#include <cstddef>
#include <vector>

#include "core/core.hpp"
#include "fd/coefficients.hpp"
#include "fd/dof_layout.hpp"

namespace quellon::fd {

// Local frame of a triangle p0, p1, p2: ex along p1 - p0, nz the unit normal of
// (p1 - p0) x (p2 - p0), ey = nz x ex; xs, ys the vertices' local coordinates.
struct TriFrame {
  Vec3 ex{};
  Vec3 ey{};
  Vec3 nz{};
  std::array<double, 3> xs{};
  std::array<double, 3> ys{};
};

// A triangle in its own plane: its frame, the in-plane gradients of its barycentric
// coordinates (the determinant floored at 1e-9 times the squared mean edge length, so
// a flat triangle stays finite) and its area.
struct TriGeometry {
  TriFrame frame;
  std::array<std::array<double, 2>, 3> grad{};
  double area = 0.0;
};

namespace tri_assembly {

TriFrame tri_frame(const Vec3& p0, const Vec3& p1, const Vec3& p2);

TriGeometry tri_geometry(const std::array<Vec3, 3>& vertices);

// The functions of `layout` on the triangle with local vertex coordinates xs, ys
// (edges (0,1), (1,2), (0,2); the face (0,1,2)); gradient indices 0..2 refer to the
// in-plane barycentric gradients.
std::vector<BasisFn> tri_basis(const DofLayout& layout, const std::array<double, 3>& xs,
                               const std::array<double, 3>& ys);

// c * int N_i . N_j dA, n x n row-major.
std::vector<std::complex<double>> tri_scaled_mass(const DofLayout& layout,
                                                  const std::array<Vec3, 3>& vertices,
                                                  std::complex<double> c);

// int N_i . T N_j dA with T restricted to the triangle's plane, n x n row-major.
std::vector<std::complex<double>> tri_tensor_mass(const DofLayout& layout,
                                                  const std::array<Vec3, 3>& vertices,
                                                  const MaterialTensor& t);

}  // namespace tri_assembly
}  // namespace quellon::fd
