#pragma once
// The two decisions of the volume mesher: which side of an oriented triangle a point
// lies on, and whether a point lies inside the circumsphere of a tetrahedron. Both are
// exact on the input doubles. The orientation shares one fast path for axis-aligned
// coplanar quadruples; the in-sphere test never reports a tie (a symbolic
// perturbation decides points on the sphere), so the same five points in the same
// roles always get the same answer.
//
// orient3d(a, b, c, d) > 0 when d lies on the positive side of the triangle (a, b, c):
// the determinant of the rows a - d, b - d, c - d. A tetrahedron (c0, c1, c2, c3) is
// positive when orient3d(c0, c1, c2, c3) > 0.
#include <atomic>
#include <cstdint>

#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::predicates {

// Counts the orientations that reach the adaptive predicate, while enabled; tests use it
// to see the axis fast path at work.
namespace call_count {
extern std::atomic<bool> enabled;
extern std::atomic<std::uint64_t> orient3d_calls;
void enable(bool on);
void reset();
std::uint64_t orient3d();
}  // namespace call_count

// Four points with exactly equal x, or y, or z (as doubles: -0.0 == 0.0, a NaN never
// equal) lie in an axis-parallel plane: their orientation is zero.
inline bool axis_coplanar(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  for (int k = 0; k < 3; ++k)
    if (a[k] == b[k] && a[k] == c[k] && a[k] == d[k]) return true;
  return false;
}

// orient3d after the axis fast path: 0.0 for axis-coplanar points, else a value whose
// sign is exact (NaN for a NaN coordinate).
inline double orient3d(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  if (axis_coplanar(a, b, c, d)) return 0.0;
  if (call_count::enabled.load(std::memory_order_relaxed))
    call_count::orient3d_calls.fetch_add(1, std::memory_order_relaxed);
  return adaptive::orient3d(a.data(), b.data(), c.data(), d.data());
}

// +1, -1 or 0 (zero, or a result that is not a number).
inline std::int8_t orient3d_sign(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  const double r = orient3d(a, b, c, d);
  return static_cast<std::int8_t>((r > 0) - (r < 0));
}

// Whether p counts as inside the circumsphere of the positive tetrahedron
// (c0, c1, c2, c3). An exact tie is broken by the roles P0..P3 = c0..c3, P4 = p: the
// roles go in descending lexicographic order of their points (IEEE total order per
// coordinate, equal points by ascending role), and the first role m whose cofactor
// (the other four points in role order) has a nonzero orientation decides, with the
// sign (-1)^(m+1) times that orientation. So a point equal to a corner is inside, and
// a cospherical point after all four corners in that order is outside.
bool insphere_tie_break(const Vec3& c0, const Vec3& c1, const Vec3& c2, const Vec3& c3, const Vec3& p);

inline bool insphere(const Vec3& c0, const Vec3& c1, const Vec3& c2, const Vec3& c3, const Vec3& p) {
  const double r = adaptive::insphere(c0.data(), c1.data(), c2.data(), c3.data(), p.data());
  if (r > 0) return true;
  if (r < 0) return false;
  return insphere_tie_break(c0, c1, c2, c3, p);
}

}  // namespace tessark::predicates
