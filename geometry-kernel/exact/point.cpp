/*
 * Keeps points as the doubles they were constructed from and evaluates them as homogeneous (X, Y,
 * Z, W), the real point being (X/W, Y/W, Z/W). The factories store the inputs and work out
 * interval bounds at once; homogeneous() runs the same templates over Exact from those inputs on
 * each call. exact_eq and w_sign ask the cheap bounds first and turn to exact values only when
 * zero remains possible. PreparedPoint wraps a point with its bounds at hand and keeps the exact
 * coordinates after the first request.
 */
#include "geometry-kernel/exact/point.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/determinant.hpp"

namespace tessark {

namespace {

// The constructions are written once over two arithmetics that evaluate the same
// formulas in the same order: exact scalars, and intervals widened after every step.
struct ExactArith {
  using T = Exact;
  static T mul(const T& a, const T& b) { return a * b; }
  static T num(double x) { return Exact::from_f64(x); }
  // Converts before subtracting, because the difference in doubles can round: 1e16 - (-1) comes
  // out as 1e16, one short.
  static T diff(double u, double v) { return num(u) - num(v); }
  static T scale(double d, const T& x) { return Exact::mul_f64(x, d); }
  static T det3(const std::array<T, 9>& m) { return det3_exact(m); }
};
struct IntervalArith {
  using T = Interval;
  // a * b. A factor [-s, s] with s subnormal (the enclosure of an exact zero, such as a
  // difference of equal coordinates, and of products with one) makes the four products
  // two magnitudes and their negations, so one rounded product gives both bounds: the
  // same bounds as the general rule, without its four products worked out from the bits.
  static T mul(const T& a, const T& b) {
    // Example: diff(2, 2) is [-s, s] with s = 2^-1074. Times [3, 4], the largest magnitude is 4,
    // the rounded product is 4 units of 2^-1074, and one step outward gives [-5, 5] units.
    if (a.hi > 0 && a.lo == -a.hi && is_subnormal(a.hi)) return symmetric_times(a.hi, b);
    if (b.hi > 0 && b.lo == -b.hi && is_subnormal(b.hi)) return symmetric_times(b.hi, a);
    return a * b;
  }
  static T symmetric_times(double s, const T& b) {
    const double m = std::max(std::fabs(b.lo), std::fabs(b.hi));
    if (!(m <= std::numeric_limits<double>::max())) return Interval{-s, s} * b;  // NaN or infinite
    const double r = mul_rn(s, m);
    return {next_down(-r), next_up(r)};
  }
  // The double is itself the exact value, so the interval has no width; diff must widen because
  // its subtraction may round.
  static T num(double x) { return Interval::point(x); }
  static T diff(double u, double v) { return tessark::diff(u, v); }
  static T scale(double d, const T& x) { return d * x; }
  static T det3(const std::array<T, 9>& m) { return det3_interval(m); }
};

template <class Ar>
using Coords = std::array<typename Ar::T, 4>;
template <class Ar>
using Vec = std::array<typename Ar::T, 3>;

// Corner i of a packed block occupies entries 3i to 3i + 2.
Vec3 corner(const double* block, int i) { return {block[3 * i], block[3 * i + 1], block[3 * i + 2]}; }

// The head comes first: difference(b, a) is b - a. Swapping the arguments flips the sign of
// everything built on it.
template <class Ar>
Vec<Ar> difference(const Vec3& b, const Vec3& a) {
  return {Ar::diff(b[0], a[0]), Ar::diff(b[1], a[1]), Ar::diff(b[2], a[2])};
}
// n.x = e1.y e2.z - e1.z e2.y, n.y = e1.z e2.x - e1.x e2.z, n.z = e1.x e2.y - e1.y e2.x
template <class Ar>
Vec<Ar> cross(const Vec<Ar>& e1, const Vec<Ar>& e2) {
  return {Ar::mul(e1[1], e2[2]) - Ar::mul(e1[2], e2[1]), Ar::mul(e1[2], e2[0]) - Ar::mul(e1[0], e2[2]),
          Ar::mul(e1[0], e2[1]) - Ar::mul(e1[1], e2[0])};
}
// (n.x v.x + n.y v.y) + n.z v.z
template <class Ar>
typename Ar::T dot(const Vec<Ar>& n, const Vec<Ar>& v) {
  return (Ar::mul(n[0], v[0]) + Ar::mul(n[1], v[1])) + Ar::mul(n[2], v[2]);
}
// For a vector of plain doubles: scale needs two products per term on intervals, where the general
// product needs four.
template <class Ar>
typename Ar::T dot(const Vec<Ar>& n, const Vec3& v) {
  return (Ar::scale(v[0], n[0]) + Ar::scale(v[1], n[1])) + Ar::scale(v[2], n[2]);
}

// Swapping b and c negates the normal, and collinear corners make it exactly zero. In
// line_plane_coords a zero normal gives W = 0, a point that does not exist.
template <class Ar>
Vec<Ar> plane_normal(const Vec3& a, const Vec3& b, const Vec3& c) {
  return cross<Ar>(difference<Ar>(b, a), difference<Ar>(c, a));
}

// P + (t/w)(Q - P): X = P.x w + t d.x, ..., W = w with d = Q - P, n = (B - A) x (C - A),
// w = n . d and t = n . (A - P).
template <class Ar>
Coords<Ar> line_plane_coords(const double* data, const Vec<Ar>& n) {
  // Example: P = (0, 0, -1), Q = (0, 0, 1) and the triangle (0,0,0), (1,0,0), (0,1,0) give n = (0,
  // 0, 1), d = (0, 0, 2), w = 2 and t = 1. Then Z = -1 * 2 + 1 * 2 = 0 with W = 2, the origin. A
  // line parallel to the plane gives w = 0.
  Vec3 p = corner(data, 0), q = corner(data, 1), a = corner(data, 2);
  Vec<Ar> d = difference<Ar>(q, p);
  typename Ar::T w = dot<Ar>(n, d);
  typename Ar::T t = dot<Ar>(n, difference<Ar>(a, p));
  return {Ar::scale(p[0], w) + Ar::mul(t, d[0]), Ar::scale(p[1], w) + Ar::mul(t, d[1]),
          Ar::scale(p[2], w) + Ar::mul(t, d[2]), w};
}
// Takes the normal from corners 2 to 4 of the data. The exact evaluation comes this way, so it
// never depends on a normal handed in by a caller.
template <class Ar>
Coords<Ar> line_plane_coords(const double* data) {
  return line_plane_coords<Ar>(data, plane_normal<Ar>(corner(data, 2), corner(data, 3), corner(data, 4)));
}

// Cramer's rule on the planes n_i . X = d_i, determinants in the order W, X, Y, Z.
template <class Ar>
Coords<Ar> three_planes_coords(const double* planes) {
  std::array<typename Ar::T, 9> m;
  Vec<Ar> rhs;
  for (int i = 0; i < 3; ++i) {
    const double* block = planes + 9 * i;
    Vec3 a = corner(block, 0);
    Vec<Ar> n = cross<Ar>(difference<Ar>(corner(block, 1), a), difference<Ar>(corner(block, 2), a));
    // The plane through a with normal n is n . X = n . a, so this is the right-hand side of row i.
    rhs[i] = dot<Ar>(n, a);
    for (int k = 0; k < 3; ++k) m[3 * i + k] = n[k];
  }
  // Exactly zero when the three normals are linearly dependent, as with two parallel planes; the
  // planes then have no single common point.
  typename Ar::T w = Ar::det3(m);
  Coords<Ar> out;
  for (int k = 0; k < 3; ++k) {
    // Starts from a fresh copy of m each time, since Cramer's rule replaces column k alone by the
    // right-hand sides.
    std::array<typename Ar::T, 9> mk = m;
    for (int r = 0; r < 3; ++r) mk[3 * r + k] = rhs[r];
    out[k] = Ar::det3(mk);
  }
  out[3] = w;
  return out;
}

// W = (3 w12) W3, each coordinate (c1 w23 + c2 w13) + c3 w12.
template <class Ar>
Coords<Ar> centroid_coords(const Coords<Ar>& h1, const Coords<Ar>& h2, const Coords<Ar>& h3) {
  // The products bring the three points to the common denominator W1 W2 W3. Example in x: (X, W) =
  // (2, 2), (4, 1), (7, 1) stand for 1, 4 and 7; w12 = 2, w23 = 1, w13 = 2, so X = 2 + 8 + 14 = 24
  // and W = 3 * 2 * 1 = 6, which is 4, their mean.
  typename Ar::T w12 = h1[3] * h2[3], w23 = h2[3] * h3[3], w13 = h1[3] * h3[3];
  Coords<Ar> out;
  for (int k = 0; k < 3; ++k) out[k] = (h1[k] * w23 + h2[k] * w13) + h3[k] * w12;
  out[3] = Ar::scale(3.0, w12) * h3[3];
  return out;
}

// Each coordinate (A.c + s (B.c - A.c)) + t (C.c - A.c); W = 1.
template <class Ar>
Coords<Ar> triangle_param_coords(const double* data) {
  Coords<Ar> out;
  // Entries 9 and 10 hold s and t, used as exact doubles with no range check. s = t = 0 gives A,
  // and s = 1 with t = 0 gives B.
  for (int k = 0; k < 3; ++k)
    out[k] = (Ar::num(data[k]) + Ar::scale(data[9], Ar::diff(data[3 + k], data[k]))) +
             Ar::scale(data[10], Ar::diff(data[6 + k], data[k]));
  // w_sign and PreparedPoint::prepare rely on this constant W and must change with it.
  out[3] = Ar::num(1.0);
  return out;
}

}  // namespace

// Lets several line_plane calls on one triangle share the interval normal instead of computing it
// again.
NormalBounds normal_bounds(const Vec3& a, const Vec3& b, const Vec3& c) {
  return {plane_normal<IntervalArith>(a, b, c)};
}

ExactPoint ExactPoint::line_plane(const Vec3& p, const Vec3& q, const Vec3& a, const Vec3& b, const Vec3& c) {
  return line_plane(p, q, a, b, c, normal_bounds(a, b, c));
}

// normal must come from normal_bounds(a, b, c) with the same corners in the same order. It feeds
// only the stored bounds; with another normal these might not hold the exact coordinates, and
// w_sign or exact_eq could then decide wrongly without reaching the exact step.
ExactPoint ExactPoint::line_plane(const Vec3& p, const Vec3& q, const Vec3& a, const Vec3& b, const Vec3& c,
                                  const NormalBounds& normal) {
  ExactPoint r;
  r.kind_ = Kind::LinePlane;
  // This order is the storage layout: line_plane_coords reads the line from corners 0 and 1 and
  // the plane from 2 to 4, and same_construction relies on it too.
  const Vec3* pts[5] = {&p, &q, &a, &b, &c};
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 3; ++k) r.d_[3 * i + k] = (*pts[i])[k];
  const Coords<IntervalArith> h = line_plane_coords<IntervalArith>(r.d_.data(), normal.n);
  r.bounds_ = {h[0], h[1], h[2], h[3]};
  return r;
}

ExactPoint ExactPoint::three_planes(const std::array<std::array<Vec3, 3>, 3>& planes) {
  ExactPoint r;
  r.kind_ = Kind::ThreePlanes;
  // Corner j of plane i starts at 9i + 3j, so planes[2][1][0] lands at 21. three_planes_coords and
  // the 27-double copy and comparison expect this layout.
  r.planes_ = std::make_unique<double[]>(27);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r.planes_[9 * i + 3 * j + k] = planes[i][j][k];
  r.fill_bounds();
  return r;
}

ExactPoint ExactPoint::centroid(ExactPoint p1, ExactPoint p2, ExactPoint p3) {
  // An absent child has no bounds or coordinates, so it is refused here rather than in a later
  // evaluation.
  QUELLON_ASSERT(p1.has_value() && p2.has_value() && p3.has_value(), "valid point");
  ExactPoint r;
  r.kind_ = Kind::Centroid;
  r.children_ = std::make_unique<std::array<ExactPoint, 3>>();
  (*r.children_)[0] = std::move(p1);
  (*r.children_)[1] = std::move(p2);
  (*r.children_)[2] = std::move(p3);
  // Must follow the filling of children_, whose stored bounds it combines.
  r.fill_bounds();
  return r;
}

ExactPoint ExactPoint::triangle_param(const Vec3& a, const Vec3& b, const Vec3& c, double s, double t) {
  ExactPoint r;
  r.kind_ = Kind::TriangleParam;
  const Vec3* pts[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) r.d_[3 * i + k] = (*pts[i])[k];
  r.d_[9] = s;
  r.d_[10] = t;
  r.fill_bounds();
  return r;
}

// A deep copy: the plane block is duplicated, and copying the children recurses through nested
// centroids, so the two points share no storage.
ExactPoint::ExactPoint(const ExactPoint& other) : kind_(other.kind_), d_(other.d_), bounds_(other.bounds_) {
  if (other.planes_) {
    planes_ = std::make_unique<double[]>(27);
    std::memcpy(planes_.get(), other.planes_.get(), 27 * sizeof(double));
  }
  if (other.children_) children_ = std::make_unique<std::array<ExactPoint, 3>>(*other.children_);
}

ExactPoint::ExactPoint(ExactPoint&& other) noexcept
    : kind_(other.kind_),
      d_(other.d_),
      planes_(std::move(other.planes_)),
      children_(std::move(other.children_)),
      bounds_(other.bounds_) {
  // The source has lost its blocks, so its old kind would lead homogeneous() to a null pointer. As
  // Absent it reports an internal error instead.
  other.kind_ = Kind::Absent;
}

ExactPoint& ExactPoint::operator=(const ExactPoint& other) {
  if (this == &other) return *this;
  // The deep copy is complete before this point gives up its own blocks, so a failed allocation
  // leaves it unchanged.
  if (other.planes_ || other.children_) return *this = ExactPoint(other);
  // Stored in place (the usual kinds): copied without a temporary. other is read in full
  // before this point's own blocks are released (other may be one of its children).
  kind_ = other.kind_;
  d_ = other.d_;
  bounds_ = other.bounds_;
  planes_.reset();
  children_.reset();
  return *this;
}

ExactPoint& ExactPoint::operator=(ExactPoint&& other) noexcept {
  if (this == &other) return *this;
  kind_ = other.kind_;
  d_ = other.d_;
  planes_ = std::move(other.planes_);
  children_ = std::move(other.children_);
  bounds_ = other.bounds_;
  other.kind_ = Kind::Absent;
  return *this;
}

ExactPoint::~ExactPoint() = default;

// Nothing is cached: each call repeats the whole exact construction, for a centroid through all
// its descendants. PreparedPoint::homogeneous() is the form for repeated use.
Homogeneous ExactPoint::homogeneous() const {
  switch (kind_) {
    case Kind::Explicit:
      return {Exact::from_f64(d_[0]), Exact::from_f64(d_[1]), Exact::from_f64(d_[2]), Exact::from_f64(1.0)};
    case Kind::LinePlane:
      return line_plane_coords<ExactArith>(d_.data());
    case Kind::ThreePlanes:
      return three_planes_coords<ExactArith>(planes_.get());
    case Kind::Centroid:
      return centroid_coords<ExactArith>((*children_)[0].homogeneous(), (*children_)[1].homogeneous(),
                                         (*children_)[2].homogeneous());
    case Kind::TriangleParam:
      return triangle_param_coords<ExactArith>(d_.data());
    case Kind::Absent:
      break;
  }
  quellon::internal_error("valid point");
}

PointBounds ExactPoint::bounds() const {
  switch (kind_) {
    case Kind::Explicit:
      // Built from the coordinates on the spot, as fill_bounds stores nothing for an explicit
      // point.
      return {Interval::point(d_[0]), Interval::point(d_[1]), Interval::point(d_[2]), Interval::point(1.0)};
    case Kind::Absent:
      quellon::internal_error("valid point");
    default:
      return bounds_;
  }
}

// Has to run after kind_ and the inputs are set, because it evaluates the stored construction. A
// change to the inputs without a new call would leave bounds of another point.
void ExactPoint::fill_bounds() {
  auto as_bounds = [](const Coords<IntervalArith>& c) { return PointBounds{c[0], c[1], c[2], c[3]}; };
  switch (kind_) {
    case Kind::LinePlane:
      bounds_ = as_bounds(line_plane_coords<IntervalArith>(d_.data()));
      return;
    case Kind::ThreePlanes:
      bounds_ = as_bounds(three_planes_coords<IntervalArith>(planes_.get()));
      return;
    case Kind::Centroid: {
      auto coords = [](const ExactPoint& p) {
        PointBounds b = p.bounds();
        return Coords<IntervalArith>{b.x, b.y, b.z, b.w};
      };
      bounds_ = as_bounds(centroid_coords<IntervalArith>(coords((*children_)[0]), coords((*children_)[1]),
                                                          coords((*children_)[2])));
      return;
    }
    case Kind::TriangleParam:
      bounds_ = as_bounds(triangle_param_coords<IntervalArith>(d_.data()));
      return;
    case Kind::Explicit:
    case Kind::Absent:
      return;
  }
}

std::optional<Vec3> ExactPoint::to_f64() const {
  if (kind_ == Kind::Explicit) return xyz();
  Homogeneous h = homogeneous();
  // W = 0 means the construction has no finite point, and dividing by it has no answer.
  if (h[3].is_zero()) return std::nullopt;
  return Vec3{Exact::ratio_to_f64(h[0], h[3]), Exact::ratio_to_f64(h[1], h[3]), Exact::ratio_to_f64(h[2], h[3])};
}

// For nonzero W, x_a / w_a = x_b / w_b exactly when x_a w_b - x_b w_a = 0. This avoids division,
// so (2, 0, 0, 2) equals (1, 0, 0, 1). Different constructions of one location compare equal.
bool ExactPoint::exact_eq(const ExactPoint& a, const ExactPoint& b) {
  if (a.is_explicit() && b.is_explicit()) return a.d_[0] == b.d_[0] && a.d_[1] == b.d_[1] && a.d_[2] == b.d_[2];
  PointBounds ba = a.bounds(), bb = b.bounds();
  for (int k = 0; k < 3; ++k) {
    Interval diff_k = ba[k] * bb.w - bb[k] * ba.w;
    // The filter can only prove a difference. Widened intervals around equal values still contain
    // zero, so equal points always go on to the exact test.
    if (diff_k.excludes_zero()) return false;
  }
  Homogeneous ha = a.homogeneous(), hb = b.homogeneous();
  for (int k = 0; k < 3; ++k)
    if (!(ha[k] * hb[3] - hb[k] * ha[3]).is_zero()) return false;
  return true;
}

// Compares the recorded inputs in their stored order, not the locations: false does not mean that
// the points differ. Values are compared as doubles, so 0.0 matches -0.0 and a NaN matches
// nothing, itself included.
bool ExactPoint::structural_eq(const ExactPoint& a, const ExactPoint& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Explicit:
      return std::equal(a.d_.begin(), a.d_.begin() + 3, b.d_.begin());
    case Kind::LinePlane:
      return std::equal(a.d_.begin(), a.d_.begin() + 15, b.d_.begin());
    case Kind::TriangleParam:
      // Nine corner coordinates, then s and t.
      return std::equal(a.d_.begin(), a.d_.begin() + 11, b.d_.begin());
    case Kind::ThreePlanes:
      return std::equal(a.planes_.get(), a.planes_.get() + 27, b.planes_.get());
    case Kind::Centroid:
      for (int i = 0; i < 3; ++i)
        if (!structural_eq((*a.children_)[i], (*b.children_)[i])) return false;
      return true;
    case Kind::Absent:
      return true;
  }
  return false;
}

// Also accepts LinePlane points whose line ends are swapped or whose plane corners are reordered.
// Either change can only flip the sign of all four homogeneous values together, so the point stays
// the same.
bool ExactPoint::same_construction(const ExactPoint& a, const ExactPoint& b) {
  if (structural_eq(a, b)) return true;
  if (a.kind_ != Kind::LinePlane || b.kind_ != Kind::LinePlane) return false;
  auto same = [](const Vec3& x, const Vec3& y) { return x[0] == y[0] && x[1] == y[1] && x[2] == y[2]; };
  const Vec3 p0 = a.stored(0), p1 = a.stored(1), q0 = b.stored(0), q1 = b.stored(1);
  if (!((same(p0, q0) && same(p1, q1)) || (same(p0, q1) && same(p1, q0)))) return false;
  const Vec3 pa[3] = {a.stored(2), a.stored(3), a.stored(4)}, pb[3] = {b.stored(2), b.stored(3), b.stored(4)};
  // Each corner of b may be matched once. Without this, corners {A, A, B} would pass against {A,
  // B, B}; here the second A finds no free partner.
  bool used[3] = {false, false, false};
  for (const Vec3& x : pa) {
    int k = 0;
    while (k < 3 && (used[k] || !same(x, pb[k]))) ++k;
    if (k == 3) return false;
    used[k] = true;
  }
  return true;
}

// Explicit and TriangleParam points have W = 1 by construction and need no evaluation. For the
// others exact arithmetic runs only if the bounds of W reach zero, and only that step can return
// Zero.
Sign ExactPoint::w_sign() const {
  if (kind_ == Kind::Explicit || kind_ == Kind::TriangleParam) return Sign::Positive;
  Interval w = bounds().w;
  if (w.lo > 0) return Sign::Positive;
  if (w.hi < 0) return Sign::Negative;
  return homogeneous()[3].sign();
}

std::array<Exact, 3> ExactPoint::homogeneous_projected(int k) const {
  Homogeneous h = homogeneous();
  // The two axes after k in cyclic order: k = 0 gives (y, z), 1 gives (z, x) and 2 gives (x, y).
  // The cyclic order keeps the orientation consistent between projections.
  int u = (k + 1) % 3, v = (k + 2) % 3;
  return {std::move(h[u]), std::move(h[v]), std::move(h[3])};
}

// Copied (or moved) straight into place: a prepared point is often made from a point
// that stays where it is.
PreparedPoint::PreparedPoint(const ExactPoint& p) : point_(p) { prepare(); }

PreparedPoint::PreparedPoint(ExactPoint&& p) : point_(std::move(p)) { prepare(); }

void PreparedPoint::prepare() {
  const ExactPoint& p = point_;
  if (p.kind() == ExactPoint::Kind::Explicit) {
    is_explicit_ = has_intervals_ = true;
    xyz_ = p.xyz();
    for (int k = 0; k < 3; ++k) intervals_[k] = Interval::point(xyz_[k]);
  }
  bounds_ = p.bounds();
  // With W = 1 the homogeneous bounds are already Cartesian. The remaining constructed kinds have
  // a general W, so their X, Y, Z bounds cannot serve as intervals_.
  if (p.kind() == ExactPoint::Kind::TriangleParam) {
    has_intervals_ = true;
    intervals_ = {bounds_.x, bounds_.y, bounds_.z};
  }
}

// Computed on the first call and kept. The result refers into this object, so it must not be used
// after the prepared point is gone.
const Homogeneous& PreparedPoint::homogeneous() {
  if (!homogeneous_) {
    QUELLON_ASSERT(!filling_, "prepared point's exact coordinates re-entered while being computed");
    filling_ = true;
    homogeneous_ = point_.homogeneous();
    filling_ = false;
  }
  return *homogeneous_;
}

}  // namespace tessark
