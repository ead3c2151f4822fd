/*
 * Answers geometric questions about a triangle by letting rounded arithmetic choose the order of
 * work and exact signs choose the result. Tri::projection computes a float normal, has
 * axes_by_normal rank the coordinate planes by it, and returns the first plane where orient2d_axis
 * gives a nonzero sign. Tri::contains_projected compares the edge signs of a point with that
 * stored orientation, so it must be given a Projection of the same triangle. No state is kept
 * between calls.
 */
#include "geometry-kernel/csg/tri.hpp"

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/determinant.hpp"
#include "geometry-kernel/exact/predicates.hpp"

namespace tessark {

std::string_view to_text(Axis a) {
  switch (a) {
    case Axis::X:
      return "X";
    case Axis::Y:
      return "Y";
    case Axis::Z:
      return "Z";
  }
  return "Z";
}

std::string to_text(const Vec3& p) {
  std::string out = "[";
  for (int k = 0; k < 3; ++k) {
    if (k) out += ", ";
    quellon::text::append_record(out, p[k]);
  }
  out += "]";
  return out;
}

std::string to_text(const Tri& t) {
  return "[" + to_text(t.v[0]) + ", " + to_text(t.v[1]) + ", " + to_text(t.v[2]) + "]";
}

// The cyclic pair (u, v) makes the 2D determinant match component k of (b - a) x (c - a) on all
// three axes; taking (x, z) for Y would reverse its sign.
Sign orient2d_axis(const Vec3& a, const Vec3& b, const Vec3& c, Axis axis) {
  int k = static_cast<int>(axis), u = (k + 1) % 3, v = (k + 2) % 3;
  double pa[2] = {a[u], a[v]}, pb[2] = {b[u], b[v]}, pc[2] = {c[u], c[v]};
  return sign_of(adaptive::orient2d(pa, pb, pc));
}

// Sorts X and Y first, then inserts Z. For n = (1, -3, 2) the swap gives Y, X with first = 3 and
// second = 1; 2 lies between them, so the result is Y, Z, X. The strict comparisons leave ties
// with the lower axis.
std::array<Axis, 3> axes_by_normal(const Vec3& n) {
  double ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
  QUELLON_ASSERT(!std::isnan(ax) && !std::isnan(ay) && !std::isnan(az), "finite coordinates");
  std::array<Axis, 3> order{Axis::X, Axis::Y, Axis::Z};
  double first = ax, second = ay;
  if (ax < ay) {
    std::swap(order[0], order[1]);
    std::swap(first, second);
  }
  if (az > second) {
    if (az > first) {
      order = {Axis::Z, order[0], order[1]};
    } else {
      order = {order[0], Axis::Z, order[1]};
    }
  }
  return order;
}

namespace {

Vec3 cross_normal(const Vec3& p0, const Vec3& p1, const Vec3& p2) {
  Vec3 e1 = vec3::sub(p1, p0), e2 = vec3::sub(p2, p0);
  return {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
}

bool finite(const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

}  // namespace

std::vector<Vec3> scaled_to_unit(std::span<const Vec3> points) {
  double largest = 0.0;
  for (const Vec3& p : points) {
    QUELLON_ASSERT(finite(p), "finite coordinates");
    for (double c : p) largest = std::max(largest, std::fabs(c));
  }
  // A largest magnitude of 12 gives e = 3 and scales to 1.5. All-zero input takes e = 0, because
  // ilogb(0) is no usable exponent.
  const int e = largest > 0.0 ? std::ilogb(largest) : 0;
  std::vector<Vec3> out(points.begin(), points.end());
  for (Vec3& p : out)
    for (double& c : p) c = std::ldexp(c, -e);
  return out;
}

ExactPoint Tri::corner(int i) const {
  QUELLON_ASSERT(i >= 0 && i < 3, "index out of range");
  return ExactPoint(v[i]);
}

Projection Tri::projection() const {
  Vec3 n = cross_normal(v[0], v[1], v[2]);
  if (!finite(n)) {
    // Huge coordinates overflow the products: the same normal, scaled down exactly.
    const std::vector<Vec3> s = scaled_to_unit(v);
    // Scaled magnitudes are below 2, so the differences and products can no longer overflow.
    n = cross_normal(s[0], s[1], s[2]);
  }
  for (Axis axis : axes_by_normal(n)) {
    Sign s = orient2d_axis(v[0], v[1], v[2], axis);
    if (s != Sign::Zero) return {axis, s};
  }
  quellon::internal_error("degenerate (zero-area) triangle: " + to_text(*this));
}

bool Tri::contains_projected(const ExactPoint& p, const Projection& proj) const {
  int k = static_cast<int>(proj.axis), u = (k + 1) % 3, w = (k + 2) % 3;
  // An implicit point's bounds serve all three edges: the interval stage of
  // orient2d_projected (rows (u, v, 1) of the corners and (U, V, W) of p, turned by the
  // sign of W), evaluated once per edge on one set of bounds.
  std::optional<PointBounds> bounds;
  if (!p.is_explicit()) bounds = p.bounds();
  for (int e = 0; e < 3; ++e) {
    const Vec3& s = v[e];
    const Vec3& t = v[(e + 1) % 3];
    Sign o;
    if (!bounds) {
      o = orient2d_axis(s, t, p.xyz(), proj.axis);
    } else {
      const PointBounds& b = *bounds;
      Interval one = Interval::point(1.0);
      std::optional<Sign> f = det3_interval({Interval::point(s[u]), Interval::point(s[w]), one, Interval::point(t[u]),
                                             Interval::point(t[w]), one, b[u], b[w], b.w})
                                  .sign();
      // Without a certain determinant sign and a certain sign of W, the bounds decide nothing and
      // the full predicate is run for this edge.
      if (f && b.w.excludes_zero())
        o = b.w.hi < 0 ? flip(*f) : *f;
      else
        o = orient2d_projected(ExactPoint(s), ExactPoint(t), p, k);
    }
    QUELLON_ASSERT(o != Sign::Undefined, "valid point");
    // Zero passes because the boundary counts as inside. For (0,0), (4,0), (0,4) and p = (5,0),
    // the first edge gives zero, but the second gives -4 against the triangle's 16, so p is
    // outside.
    if (o != proj.orientation && o != Sign::Zero) return false;
  }
  return true;
}

bool Tri::is_finite() const {
  for (const Vec3& p : v)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
  return true;
}

bool Tri::is_degenerate() const {
  for (Axis axis : {Axis::X, Axis::Y, Axis::Z})
    if (orient2d_axis(v[0], v[1], v[2], axis) != Sign::Zero) return false;
  return true;
}

}  // namespace tessark
