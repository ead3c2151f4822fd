/*
 * Computes the affine map of one tetrahedron and the area and outward normal of a triangle. Both
 * builders are pure functions of vertex coordinates, and map applies the origin and Jacobian that
 * element_geometry fills.
 */
#include "td/geom_factors.hpp"

#include <cmath>

namespace quellon::td {

Vec3 ElementGeometry::map(const double* ref) const {
  Vec3 x;
  for (int p = 0; p < 3; ++p)
    x[p] = origin[p] + (jacobian[p * 3] * ref[0] + jacobian[p * 3 + 1] * ref[1] +
                        jacobian[p * 3 + 2] * ref[2]);
  return x;
}

ElementGeometry element_geometry(const Vec3& x0, const Vec3& x1, const Vec3& x2, const Vec3& x3) {
  ElementGeometry g;
  g.origin = x0;
  auto& j = g.jacobian;
  for (int p = 0; p < 3; ++p) {
    j[p * 3 + 0] = x1[p] - x0[p];
    j[p * 3 + 1] = x2[p] - x0[p];
    j[p * 3 + 2] = x3[p] - x0[p];
  }
  // Cofactors of the first row, then the adjugate scaled by 1/det.
  const double c00 = j[4] * j[8] - j[5] * j[7];
  const double c01 = j[5] * j[6] - j[3] * j[8];
  const double c02 = j[3] * j[7] - j[4] * j[6];
  g.det_j = j[0] * c00 + j[1] * c01 + j[2] * c02;
  const double s = 1.0 / g.det_j;
  auto& v = g.jinv;
  v[0] = c00 * s;
  v[1] = (j[2] * j[7] - j[1] * j[8]) * s;
  v[2] = (j[1] * j[5] - j[2] * j[4]) * s;
  v[3] = c01 * s;
  v[4] = (j[0] * j[8] - j[2] * j[6]) * s;
  v[5] = (j[2] * j[3] - j[0] * j[5]) * s;
  v[6] = c02 * s;
  v[7] = (j[1] * j[6] - j[0] * j[7]) * s;
  v[8] = (j[0] * j[4] - j[1] * j[3]) * s;
  return g;
}

FaceGeometry outward_face(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& opposite) {
  const Vec3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const Vec3 v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const Vec3 w{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const double len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  FaceGeometry f;
  f.area = len / 2.0;
  f.normal = {w[0] / len, w[1] / len, w[2] / len};
  const double side = f.normal[0] * (opposite[0] - a[0]) + f.normal[1] * (opposite[1] - a[1]) +
                      f.normal[2] * (opposite[2] - a[2]);
  // The cross product's direction follows the winding of a, b, c, so the fourth vertex decides the
  // sign. For (0,0,0), (1,0,0), (0,1,0) with opposite (0,0,1), side is 1 and the normal becomes
  // (0,0,-1).
  if (side > 0.0) f.normal = {-f.normal[0], -f.normal[1], -f.normal[2]};
  return f;
}

}  // namespace quellon::td
