#pragma once
// Geometric factors of one tetrahedron of the DG operator: its affine map from the
// reference element and the area and outward normal of each face.
#include <array>

#include "td/port_mode.hpp"

namespace quellon::td {

// The affine map x = origin + J (r, s, t) of a tetrahedron with vertices x0..x3 in its
// own vertex order. J's columns are x1 - x0, x2 - x0, x3 - x0 (row-major, J[p][k] =
// dx_p/dr_k); jinv[k][p] = dr_k/dx_p; det_j is signed (six times the signed volume).
struct ElementGeometry {
  Vec3 origin{};
  std::array<double, 9> jacobian{};
  std::array<double, 9> jinv{};
  double det_j = 0.0;

  // origin + J * ref for a reference point (r, s, t).
  Vec3 map(const double* ref) const;
};

ElementGeometry element_geometry(const Vec3& x0, const Vec3& x1, const Vec3& x2, const Vec3& x3);

// Area and unit normal of triangle (a, b, c), the normal turned away from `opposite`.
struct FaceGeometry {
  double area = 0.0;
  Vec3 normal{};
};
FaceGeometry outward_face(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& opposite);

}  // namespace quellon::td
