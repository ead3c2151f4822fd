/*
 * Measures the shape of triangles and tetrahedra from their corner coordinates. Dihedral quality
 * is worked out as a cosine, with the conversion to degrees as a separate last step. The
 * radius-edge ratio combines the circumcentre with the shortest of the six edges. The functions
 * keep no state.
 */
#include "geometry-kernel/tet/quality.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/predicates.hpp"

namespace tessark::quality {
namespace {

using vec3::cross;
using vec3::dot;
using vec3::sub;

}  // namespace

// Works relative to p0 and solves for the centre by cross products. For the origin and the three
// unit axis points, d is 2 and the three squared lengths are 1, which gives (0.5, 0.5, 0.5).
std::optional<Point3> tet_circumcenter(const Point3& p0, const Point3& p1, const Point3& p2,
                                       const Point3& p3) {
  const Point3 a = sub(p1, p0), b = sub(p2, p0), c = sub(p3, p0);
  const Point3 bc = cross(b, c), ca = cross(c, a), ab = cross(a, b);
  const double d = 2.0 * dot(a, bc);
  if (d == 0.0 || std::isnan(d)) return std::nullopt;
  const double na = dot(a, a), nb = dot(b, b), nc = dot(c, c);
  Point3 centre;
  for (int i = 0; i < 3; ++i) {
    centre[i] = p0[i] + (na * bc[i] + nb * ca[i] + nc * ab[i]) / d;
    // A nearly flat tetrahedron can pass the zero test on d and still overflow in the division.
    if (!std::isfinite(centre[i])) return std::nullopt;
  }
  return centre;
}

double triangle_min_angle_deg(const Point3& p0, const Point3& p1, const Point3& p2) {
  const Point3* corner[3][3] = {{&p0, &p1, &p2}, {&p1, &p2, &p0}, {&p2, &p0, &p1}};
  double smallest = std::numeric_limits<double>::infinity();
  for (const auto& c : corner) {
    const Point3 u = sub(*c[1], *c[0]), v = sub(*c[2], *c[0]);
    const double q = dot(u, u) * dot(v, v);
    // Written as a negation so that NaN also returns 0.0, as does a product that underflows to
    // zero.
    if (!(q > 0.0)) return 0.0;
    // Rounding can push the quotient just past 1, where acos would return NaN.
    const double cosine = std::clamp(dot(u, v) / std::sqrt(q), -1.0, 1.0);
    const double angle = std::acos(cosine);
    if (angle < smallest) smallest = angle;
  }
  return smallest * DEG_PER_RAD;
}

double tet_min_dihedral_cos(const Point3& p0, const Point3& p1, const Point3& p2,
                            const Point3& p3) {
  // One exact orientation turns all four normals outward: each face's own rounded side
  // test may flip on a nearly flat tetrahedron, and the mixed normals then read as a
  // fair shape.
  const int orientation = predicates::orient3d_sign(p0, p1, p2, p3);
  if (orientation == 0) return 1.0;
  const Point3* p[4] = {&p0, &p1, &p2, &p3};
  Point3 n[4];
  double nn[4];
  for (int i = 0; i < 4; ++i) {
    const Point3& a = *p[(i + 1) % 4];
    const Point3& b = *p[(i + 2) % 4];
    const Point3& c = *p[(i + 3) % 4];
    n[i] = cross(sub(b, a), sub(c, a));
    nn[i] = dot(n[i], n[i]);
    // Also keeps the division by the normal lengths below away from zero.
    if (!(nn[i] > 0.0)) return 1.0;
    // (a, b, c, p_i) is an odd turn of (p0, p1, p2, p3) for i = 0 and 2, an even one
    // for 1 and 3; n_i leans toward p_i when their orientation is negative.
    const bool towards = (i % 2 == 0) == (orientation > 0);
    if (towards) n[i] = {-n[i][0], -n[i][1], -n[i][2]};
  }
  // The smallest angle has the largest cosine, so the search starts from the lowest one, -1.
  double m = -1.0;
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) {
      // The interior angle is 180 degrees minus the angle between the outward normals, hence the
      // minus sign. At the corner of the unit axes, two axis faces give 0 (90 degrees), and an
      // axis face with the slanted one gives 0.577 (about 54.7 degrees), which wins.
      const double cosine = -dot(n[i], n[j]) / std::sqrt(nn[i] * nn[j]);
      if (cosine > m) m = cosine;
    }
  return std::clamp(m, -1.0, 1.0);
}

double dihedral_deg(double cosine) { return std::acos(cosine) * DEG_PER_RAD; }

double tet_min_dihedral_deg(const Point3& p0, const Point3& p1, const Point3& p2,
                            const Point3& p3) {
  return dihedral_deg(tet_min_dihedral_cos(p0, p1, p2, p3));
}

std::array<double, 6> squared_edge_lengths(const Point3& p0, const Point3& p1, const Point3& p2,
                                           const Point3& p3) {
  const Point3 d[6] = {sub(p1, p0), sub(p2, p0), sub(p3, p0), sub(p2, p1), sub(p3, p1), sub(p3, p2)};
  std::array<double, 6> l2;
  for (int k = 0; k < 6; ++k) l2[k] = dot(d[k], d[k]);
  return l2;
}

// l2 must belong to these same four points, as it is not checked against them. The unit axis
// tetrahedron has a radius of 0.866 and a shortest edge of 1, so its ratio is 0.866.
std::optional<double> radius_edge_ratio(const Point3& p0, const Point3& p1, const Point3& p2,
                                        const Point3& p3, const std::array<double, 6>& l2) {
  const auto centre = tet_circumcenter(p0, p1, p2, p3);
  if (!centre) return std::nullopt;
  double shortest = std::numeric_limits<double>::max();
  for (double x : l2) {
    const double len = std::sqrt(x);
    if (len < shortest) shortest = len;
  }
  if (!(shortest > 0.0)) return std::nullopt;
  const Point3 r = sub(*centre, p0);
  return std::sqrt(dot(r, r)) / shortest;
}

std::optional<double> radius_edge_ratio(const Point3& p0, const Point3& p1, const Point3& p2,
                                        const Point3& p3) {
  return radius_edge_ratio(p0, p1, p2, p3, squared_edge_lengths(p0, p1, p2, p3));
}

}  // namespace tessark::quality
