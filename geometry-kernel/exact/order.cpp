#include "geometry-kernel/exact/order.hpp"

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/predicates.hpp"
#include "geometry-kernel/exact/staged_point.hpp"

namespace tessark {

namespace {

Interval direction_factor(const PointBounds& ba, const PointBounds& bb, int k) { return bb[k] * ba.w - ba[k] * bb.w; }

// ab: the direction factors of a and b when already known.
template <class P>
Sign dot_sign_staged(P& a, P& b, P& c, P& d, const DirectionBounds* ab = nullptr) {
  // S = sum_k (d_k W_c - c_k W_d)(b_k W_a - a_k W_b) = W_a W_b W_c W_d (b - a).(d - c).
  const PointBounds &ba = a.bounds(), &bb = b.bounds(), &bc = c.bounds(), &bd = d.bounds();
  Interval s;
  for (int k = 0; k < 3; ++k) {
    Interval u = bd[k] * bc.w - bc[k] * bd.w;
    Interval v = ab ? ab->v[k] : direction_factor(ba, bb, k);
    Interval p = u * v;
    s = k == 0 ? p : s + p;
  }
  if (s.excludes_zero()) {
    Sign sign = s.lo > 0 ? Sign::Positive : Sign::Negative;
    bool decided = true;
    for (const Interval* w : {&ba.w, &bb.w, &bc.w, &bd.w}) {
      if (w->lo > 0) continue;
      if (w->hi < 0) {
        sign = flip(sign);
        continue;
      }
      decided = false;
      break;
    }
    if (decided) return sign;
  }
  const Homogeneous &ha = a.homogeneous(), &hb = b.homogeneous(), &hc = c.homogeneous(), &hd = d.homogeneous();
  std::optional<Exact> sum;
  for (int k = 0; k < 3; ++k) {
    Exact u = hd[k] * hc[3] - hc[k] * hd[3];
    Exact v = hb[k] * ha[3] - ha[k] * hb[3];
    Exact p = u * v;
    sum = sum ? *sum + p : std::move(p);
  }
  QUELLON_ASSERT(sum.has_value(), "three components");
  Sign s_exact = sum->sign();
  Sign out = s_exact;
  for (const Homogeneous* h : {&ha, &hb, &hc, &hd}) {
    Sign w = (*h)[3].sign();
    if (w == Sign::Zero) return Sign::Undefined;
    out = times(out, w);
  }
  return s_exact == Sign::Zero ? Sign::Zero : out;
}

}  // namespace

Sign dot_sign(const ExactPoint& a, const ExactPoint& b, const ExactPoint& c, const ExactPoint& d) {
  detail::OnDemand pa{a}, pb{b}, pc{c}, pd{d};
  return dot_sign_staged(pa, pb, pc, pd);
}

Sign dot_sign(PreparedPoint& a, PreparedPoint& b, PreparedPoint& c, PreparedPoint& d) {
  return dot_sign_staged(a, b, c, d);
}

DirectionBounds direction_bounds(const PreparedPoint& a, const PreparedPoint& b) {
  const PointBounds &ba = a.bounds(), &bb = b.bounds();
  return {{direction_factor(ba, bb, 0), direction_factor(ba, bb, 1), direction_factor(ba, bb, 2)}};
}

Sign dot_sign(PreparedPoint& a, PreparedPoint& b, const DirectionBounds& ab, PreparedPoint& c, PreparedPoint& d) {
  return dot_sign_staged(a, b, c, d, &ab);
}

Ordering compare_points(const ExactPoint& p, const ExactPoint& q) {
  if (p.is_explicit() && q.is_explicit()) {
    // The same answer as the exact order below, straight from the doubles.
    Vec3 a = p.xyz(), b = q.xyz();
    for (int k = 0; k < 3; ++k) {
      if (a[k] < b[k]) return Ordering::Less;
      if (a[k] > b[k]) return Ordering::Greater;
    }
    return Ordering::Equal;
  }
  static const ExactPoint origin(0.0, 0.0, 0.0);
  static const ExactPoint unit[3] = {ExactPoint(1.0, 0.0, 0.0), ExactPoint(0.0, 1.0, 0.0), ExactPoint(0.0, 0.0, 1.0)};
  for (int k = 0; k < 3; ++k) {
    switch (dot_sign(origin, unit[k], p, q)) {
      case Sign::Zero:
        continue;
      case Sign::Negative:
        return Ordering::Greater;
      case Sign::Positive:
        return Ordering::Less;
      case Sign::Undefined:
        return Ordering::Undefined;
    }
  }
  return Ordering::Equal;
}

std::optional<bool> strictly_between(const ExactPoint& a, const ExactPoint& b, const ExactPoint& p) {
  Sign s1 = dot_sign(a, b, a, p);
  if (s1 == Sign::Undefined) return std::nullopt;
  if (s1 != Sign::Positive) return false;
  Sign s2 = dot_sign(a, b, p, b);
  if (s2 == Sign::Undefined) return std::nullopt;
  return s2 == Sign::Positive;
}

std::optional<bool> collinear(const ExactPoint& a, const ExactPoint& b, const ExactPoint& c) {
  for (int k = 0; k < 3; ++k) {
    Sign s = orient2d_projected(a, b, c, k);
    if (s == Sign::Undefined) return std::nullopt;
    if (s != Sign::Zero) return false;
  }
  return true;
}

std::optional<ExactPoint> line_line(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  if (orient3d(ExactPoint(a), ExactPoint(b), ExactPoint(c), ExactPoint(d)) != Sign::Zero) return std::nullopt;
  Vec3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  Vec3 v{d[0] - c[0], d[1] - c[1], d[2] - c[2]};
  // Any plane through the second line other than the plane of the four points gives
  // the same exact point: first the one across it (normal u x v rotated into it), then
  // the planes through c, d and a unit step from c.
  Vec3 across{c[0] + (u[2] * v[1] - u[1] * v[2]), c[1] + (u[0] * v[2] - u[2] * v[0]),
              c[2] + (v[0] * u[1] - u[0] * v[1])};
  Vec3 candidates[7] = {across, {c[0] + 1, c[1], c[2]}, {c[0], c[1] + 1, c[2]}, {c[0], c[1], c[2] + 1}};
  // Far from the origin a unit step can round away (c + 1 == c) and leave only the plane
  // of the four points; steps of the coordinates' own magnitude always span a plane.
  double m = 1.0;
  for (double x : {c[0], c[1], c[2], d[0], d[1], d[2]}) m = std::max(m, std::fabs(x));
  candidates[4] = {c[0] + m, c[1], c[2]};
  candidates[5] = {c[0], c[1] + m, c[2]};
  candidates[6] = {c[0], c[1], c[2] + m};
  for (const Vec3& e : candidates) {
    // A third point that overflowed cannot span a plane.
    if (!std::isfinite(e[0]) || !std::isfinite(e[1]) || !std::isfinite(e[2])) continue;
    ExactPoint x = ExactPoint::line_plane(a, b, c, d, e);
    if (x.w_sign() != Sign::Zero) return x;
  }
  return std::nullopt;
}

}  // namespace tessark
