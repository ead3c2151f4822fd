/*
 * Decides by orientation signs whether segments, triangles and tetrahedra touch one another. The
 * tetrahedron test is built from the segment test, run with the tetrahedron's edges against the
 * triangle and then the triangle's edges against the faces, and ends with a point-in-tetrahedron
 * test. The segment test works in space while an end lies off the triangle's plane and passes to a
 * planar test when both lie on it. No state is kept between calls.
 */
#include "geometry-kernel/tet/volume/cdt_tests.hpp"

#include <algorithm>
#include <cmath>

#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/tet/predicates.hpp"

namespace tessark::cdt {

namespace {

using predicates::orient3d_sign;

// A NaN determinant fails both comparisons and so reads as 0, collinear.
int o2(const Point2& p, const Point2& q, const Point2& r) {
  const double d = adaptive::orient2d(p.data(), q.data(), r.data());
  return (d > 0) - (d < 0);
}

// Whether p lies in the closed box of a and b.
bool in_box2(const Point2& p, const Point2& a, const Point2& b) {
  // Callers have already found p collinear with a and b, so the box alone settles whether it lies
  // between them.
  for (int k = 0; k < 2; ++k)
    if (p[k] < std::fmin(a[k], b[k]) || p[k] > std::fmax(a[k], b[k])) return false;
  return true;
}

// The segment and the triangle lie in one plane: decided in 2-D after dropping the
// axis along which the triangle's normal is largest.
bool coplanar_hit(const Vec3& s0p, const Vec3& s1p, const std::array<const Vec3*, 3>& t, int shared_s,
                  int shared_t) {
  // Rounding here can only change which axis is dropped. A triangle in the plane z = 0 has only
  // n[2] nonzero, so drop is 2 and x and y remain.
  const Vec3 n = vec3::cross(vec3::sub(*t[1], *t[0]), vec3::sub(*t[2], *t[0]));
  const double ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
  int drop = 1;
  if (ax >= ay && ax >= az)
    drop = 0;
  else if (az > ay)
    drop = 2;
  const int u = drop == 0 ? 1 : 0;
  const int v = drop == 2 ? 1 : 2;
  auto proj = [&](const Vec3& p) { return Point2{p[u], p[v]}; };
  const std::array<Point2, 3> P{proj(*t[0]), proj(*t[1]), proj(*t[2])};
  const Point2 Q0 = proj(s0p), Q1 = proj(s1p);
  // Multiplying by the projected winding makes the side tests below independent of the triangle's
  // corner order.
  const int tau = o2(P[0], P[1], P[2]);
  auto in_triangle = [&](const Point2& q) {
    return o2(P[0], P[1], q) * tau >= 0 && o2(P[1], P[2], q) * tau >= 0 && o2(P[2], P[0], q) * tau >= 0;
  };
  // A shared end lies on the triangle by definition, so only an unshared end counts as a hit.
  if (shared_s != 0 && in_triangle(Q0)) return true;
  if (shared_s != 1 && in_triangle(Q1)) return true;
  for (int e = 0; e < 3; ++e) {
    const Point2& E0 = P[e];
    const Point2& E1 = P[(e + 1) % 3];
    const int q0 = o2(E0, E1, Q0), q1 = o2(E0, E1, Q1);
    const int e0 = o2(Q0, Q1, E0), e1 = o2(Q0, Q1, E1);
    // Both pairs strictly separated is a proper crossing; the four lines after it catch an end or
    // corner lying on the other segment, leaving out the shared corner.
    if (e0 * e1 < 0 && q0 * q1 < 0) return true;
    if (q0 == 0 && in_box2(Q0, E0, E1) && shared_s != 0) return true;
    if (q1 == 0 && in_box2(Q1, E0, E1) && shared_s != 1) return true;
    if (e0 == 0 && in_box2(E0, Q0, Q1) && shared_t != e) return true;
    if (e1 == 0 && in_box2(E1, Q0, Q1) && shared_t != (e + 1) % 3) return true;
  }
  if (shared_t >= 0) {
    // X is the unshared end. Strictly between the two edges that meet at corner j, it makes the
    // segment enter the interior as it leaves that corner.
    const Point2& X = shared_s == 0 ? Q1 : Q0;
    const int j = shared_t;
    if (o2(P[j], P[(j + 1) % 3], X) * tau > 0 && o2(P[(j + 2) % 3], P[j], X) * tau > 0) return true;
  }
  return false;
}

}  // namespace

bool segment_hits_triangle(std::span<const Vec3> points, std::uint32_t s0, std::uint32_t s1, const Triple& tri) {
  // shared_s: which segment end is a triangle corner (-1: none); shared_t: its position
  // in the triangle.
  int shared_s = -1, shared_t = -1;
  // Corners are matched by id, so two ids with equal coordinates do not count as shared.
  const auto pos = [&](std::uint32_t v) {
    for (int k = 0; k < 3; ++k)
      if (tri[k] == v) return k;
    return -1;
  };
  if (const int k0 = pos(s0); k0 >= 0) {
    if (pos(s1) >= 0) return false;
    shared_s = 0, shared_t = k0;
  } else if (const int k1 = pos(s1); k1 >= 0) {
    shared_s = 1, shared_t = k1;
  }
  const Vec3& S0 = points[s0];
  const Vec3& S1 = points[s1];
  const std::array<const Vec3*, 3> T{&points[tri[0]], &points[tri[1]], &points[tri[2]]};
  for (int k = 0; k < 3; ++k) {
    const double tlo = std::fmin(std::fmin((*T[0])[k], (*T[1])[k]), (*T[2])[k]);
    const double thi = std::fmax(std::fmax((*T[0])[k], (*T[1])[k]), (*T[2])[k]);
    // Strict comparisons let boxes that merely touch go on to the exact tests.
    if (std::fmax(S0[k], S1[k]) < tlo || std::fmin(S0[k], S1[k]) > thi) return false;
  }
  const int o0 = orient3d_sign(*T[0], *T[1], *T[2], S0);
  const int o1 = orient3d_sign(*T[0], *T[1], *T[2], S1);
  if (o0 != 0 && o0 == o1) return false;
  // With the shared end on the plane and the other off it, the shared corner is their only common
  // point.
  if (o1 == 0 && o0 != 0 && shared_s == 1) return false;
  if (o0 == 0 && o1 != 0 && shared_s == 0) return false;
  if (o0 != 0 || o1 != 0) {
    const int e0 = orient3d_sign(S0, S1, *T[0], *T[1]);
    const int e1 = orient3d_sign(S0, S1, *T[1], *T[2]);
    const int e2 = orient3d_sign(S0, S1, *T[2], *T[0]);
    // The line meets the plane once, inside the triangle unless it passes two edges on opposite
    // sides. Signs (+, 0, +) touch an edge and hit; (+, -, +) miss.
    const bool pos_seen = e0 > 0 || e1 > 0 || e2 > 0;
    const bool neg_seen = e0 < 0 || e1 < 0 || e2 < 0;
    return !(pos_seen && neg_seen);
  }
  return coplanar_hit(S0, S1, T, shared_s, shared_t);
}

bool inside_tet(const Vec3& p0, const Vec3& p1, const Vec3& p2, const Vec3& p3, const Vec3& x) {
  // Each face is ordered so that the fourth corner of a positive tetrahedron is on its positive
  // side.
  return orient3d_sign(p0, p1, p2, x) > 0 && orient3d_sign(p0, p3, p1, x) > 0 && orient3d_sign(p0, p2, p3, x) > 0 &&
         orient3d_sign(p1, p3, p2, x) > 0;
}

bool tet_conflicts(std::span<const Vec3> points, const TetCorners& c, const Triple& tri) {
  Triple key = tri;
  // Sorting ignores winding and starting corner: (5, 2, 9) and (2, 9, 5) both become (2, 5, 9).
  std::sort(key.begin(), key.end());
  for (unsigned f = 0; f < 4; ++f) {
    Triple face = tets::face_corners(c, f);
    std::sort(face.begin(), face.end());
    if (face == key) return false;
  }
  static constexpr std::array<std::array<int, 2>, 6> EDGES{{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};
  for (const auto& [i, j] : EDGES)
    if (segment_hits_triangle(points, c[i], c[j], tri)) return true;
  const std::array<Triple, 4> faces{
      {{c[0], c[1], c[2]}, {c[0], c[3], c[1]}, {c[0], c[2], c[3]}, {c[1], c[3], c[2]}}};
  // A small triangle can poke through a face without meeting any of the tetrahedron's edges.
  for (int e = 0; e < 3; ++e)
    for (const Triple& face : faces)
      if (segment_hits_triangle(points, tri[e], tri[(e + 1) % 3], face)) return true;
  // This catches a triangle lying wholly inside, or touching the surface only at a shared corner,
  // where no segment test reports a hit.
  for (std::uint32_t v : tri) {
    if (std::find(c.begin(), c.end(), v) != c.end()) continue;
    if (inside_tet(points[c[0]], points[c[1]], points[c[2]], points[c[3]], points[v])) return true;
  }
  return false;
}

}  // namespace tessark::cdt
