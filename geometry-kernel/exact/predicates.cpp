/*
 * Decides orientation and in-circle signs for points that may be explicit or implicit, starting
 * with cheap arithmetic and going further only while the sign is open. Four explicit points (three
 * in the plane) go straight to the adaptive double predicates. Otherwise error-bounded doubles or
 * interval determinants are tried, and what they leave open is settled by exact determinants,
 * except in incircle_projected_filter, which has no exact stage. Orientation rows are homogeneous,
 * so their determinant carries the product of the weights W, whose signs must be taken out again.
 * In-circle rows are scaled by W squared instead and need only W to be nonzero.
 */
#include "geometry-kernel/exact/predicates.hpp"

#include <atomic>
#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/determinant.hpp"
#include "geometry-kernel/exact/staged_point.hpp"

namespace tessark {

namespace stage_count {
namespace {
// Off until enable(true). The flag and the tallies are shared by all threads; relaxed order is
// enough because no other data is published through them.
std::atomic<bool> g_on{false};
std::atomic<std::uint64_t> g_platform{0}, g_semi{0}, g_filter{0}, g_exact{0};
}  // namespace
void enable(bool on) { g_on.store(on, std::memory_order_relaxed); }
void reset() {
  for (auto* c : {&g_platform, &g_semi, &g_filter, &g_exact}) c->store(0, std::memory_order_relaxed);
}
// The four loads are separate, so while other threads are still counting the tallies need not
// belong to one instant.
Counts get() {
  return {g_platform.load(std::memory_order_relaxed), g_semi.load(std::memory_order_relaxed),
          g_filter.load(std::memory_order_relaxed), g_exact.load(std::memory_order_relaxed)};
}
}  // namespace stage_count

namespace {

enum class Stage { Platform, SemiStatic, Filter, Exact };

// Predicates call this once per decision, at the stage that settles it, so the four tallies add up
// to the decisions made while counting was on. When it is off the cost is one relaxed load.
inline void count(Stage s) {
  if (!stage_count::g_on.load(std::memory_order_relaxed)) return;
  auto& c = s == Stage::Platform     ? stage_count::g_platform
            : s == Stage::SemiStatic ? stage_count::g_semi
            : s == Stage::Filter     ? stage_count::g_filter
                                     : stage_count::g_exact;
  c.fetch_add(1, std::memory_order_relaxed);
}

// A NaN determinant comes from a coordinate that is not finite: such a point has no
// position, so no side either.
Sign from_double(double v) { return v == v ? sign_of(v) : Sign::Undefined; }

// The sign of an interval filter's result after the weights' signs: none when the
// filter or any weight is undecided.
template <std::size_t N>
std::optional<Sign> corrected(const Interval& det, const std::array<const Interval*, N>& weights) {
  std::optional<Sign> s = det.sign();
  if (!s) return std::nullopt;
  // Each weight that is surely negative flips the sign, so two of them cancel. An interval that
  // contains or touches zero passes neither test, and the whole result is then undecided even
  // though the determinant's sign was known.
  for (const Interval* w : weights) {
    if (w->lo > 0) continue;
    if (w->hi < 0) {
      s = flip(*s);
      continue;
    }
    return std::nullopt;
  }
  return s;
}

// Zero, or s turned by each weight's exact sign; Undefined when a weight is zero.
template <std::size_t N>
Sign with_weights(Sign s, const std::array<const Exact*, N>& weights) {
  Sign out = s;
  // The weights are checked even when s is Zero: a point with W = 0 has no position, and its zero
  // determinant must not be reported as coplanar or collinear. For s Positive and weights of signs
  // -, -, + the result is Positive.
  for (const Exact* w : weights) {
    Sign ws = w->sign();
    if (ws == Sign::Zero) return Sign::Undefined;
    out = times(out, ws);
  }
  return s == Sign::Zero ? Sign::Zero : out;
}

// orient3d(a, b, c, x) for explicit a, b, c and the line-plane point x (the line P-Q
// meets the plane A, B, C), decided in doubles when a static error bound allows.
// With o1 = det(b-a, c-a, P-a), o2 = det(b-a, c-a, Q-a), o3 = det(B-A, C-A, P-A) and
// o4 = det(B-A, C-A, Q-A), the homogeneous determinant is o2 o3 - o1 o4 and the weight
// W = o4 - o3, so the sign is sign(o2 o3 - o1 o4) * sign(o4 - o3). Each o is evaluated
// as r3 . (r1 x r2); every monomial passes through eight roundings (three differences,
// two products, a difference and two sums), so |o~ - o| <= 8 eps (1 + 32 eps) perm~.
std::optional<Sign> orient3d_line_plane_fast(const Vec3& a, const Vec3& b, const Vec3& c, const ExactPoint& x) {
  constexpr double kEps = 0x1p-53;
  constexpr double kErr = (8.0 + 256.0 * kEps) * kEps;
  // Widens the bounds computed below, since these are themselves evaluated in rounded arithmetic.
  constexpr double kSlack = 1.0 + 0x1p-40;
  constexpr double kTiny = 0x1p-1020;  // covers products that underflow
  const Vec3 p = x.stored(0), q = x.stored(1), pa = x.stored(2), pb = x.stored(3), pc = x.stored(4);
  // o[0] to o[3] are o1 to o4 of the comment above, and e[k] bounds the error of o[k]. The index
  // is 2 * plane + end: plane 0 is a, b, c and plane 1 is the point's own A, B, C; end 0 is P and
  // end 1 is Q.
  double o[4], e[4];
  double r3max = 0.0;
  // The two planes, each with its two rows r1, r2 and the two third rows r3.
  const Vec3* origin[2] = {&a, &pa};
  const Vec3* r1p[2] = {&b, &pb};
  const Vec3* r2p[2] = {&c, &pc};
  for (int plane = 0; plane < 2; ++plane) {
    const Vec3& o0 = *origin[plane];
    double r1x = (*r1p[plane])[0] - o0[0], r1y = (*r1p[plane])[1] - o0[1], r1z = (*r1p[plane])[2] - o0[2];
    double r2x = (*r2p[plane])[0] - o0[0], r2y = (*r2p[plane])[1] - o0[1], r2z = (*r2p[plane])[2] - o0[2];
    double yz = r1y * r2z, zy = r1z * r2y, zx = r1z * r2x, xz = r1x * r2z, xy = r1x * r2y, yx = r1y * r2x;
    double nx = yz - zy, ny = zx - xz, nz = xy - yx;
    double px = std::fabs(yz) + std::fabs(zy), py = std::fabs(zx) + std::fabs(xz), pz = std::fabs(xy) + std::fabs(yx);
    for (int end = 0; end < 2; ++end) {
      const Vec3& t = end == 0 ? p : q;
      double sx = t[0] - o0[0], sy = t[1] - o0[1], sz = t[2] - o0[2];
      double ax = std::fabs(sx), ay = std::fabs(sy), az = std::fabs(sz);
      r3max = std::max(r3max, std::max(ax, std::max(ay, az)));
      int k = 2 * plane + end;
      o[k] = (nx * sx + ny * sy) + nz * sz;
      // The sum for o[k] with every product made positive, which is the scale of its rounding
      // error. The range test is written negated so that a NaN also leaves. An end of the line
      // equal to the plane's first corner gives perm = 0 and is left to the later stages too.
      double perm = (px * ax + py * ay) + pz * az;
      // In range, no underflow can outweigh the bound: an underflowed product errs by
      // at most 2^-1075 times a third-row entry of at most 2^400.
      if (!(perm >= 0x1p-400 && perm <= 0x1p400)) return std::nullopt;
      e[k] = kErr * perm;
    }
  }
  // perm alone does not limit the third-row entries: with px = 0, an ax of 2^500 leaves no trace
  // in it, yet would magnify an underflowed product beyond the bound.
  if (!(r3max <= 0x1p400)) return std::nullopt;
  // m[k] is an upper limit for the true |o[k]|. The product o2 o3 is then off by at most m[1] *
  // e[2] + m[2] * e[1], and o1 o4 likewise; the 3 eps term covers rounding the two products and
  // their difference.
  double m[4];
  for (int k = 0; k < 4; ++k) m[k] = std::fabs(o[k]) + e[k];
  double p23 = o[1] * o[2], p14 = o[0] * o[3];
  double det = p23 - p14;
  double bound = ((m[1] * e[2] + m[2] * e[1]) + (m[0] * e[3] + m[3] * e[0]) +
                  3.0 * kEps * (std::fabs(p23) + std::fabs(p14))) * kSlack + kTiny;
  double w = o[3] - o[2];
  double wbound = (e[2] + e[3] + kEps * std::fabs(w)) * kSlack + kTiny;
  // Both comparisons are strict, so Zero never comes from here: a point on the plane of a, b, c,
  // or a line nearly parallel to its own plane, goes on to the next stage.
  if (!(std::fabs(det) > bound && std::fabs(w) > wbound)) return std::nullopt;
  // With o1 = 1, o2 = -1, o3 = 3, o4 = -1, det is -3 + 1 = -2 and w is -1 - 3 = -4. The negative
  // weight flips Negative to Positive.
  Sign s = det > 0 ? Sign::Positive : Sign::Negative;
  return w > 0 ? s : flip(s);
}

// orient3d drops W altogether for these kinds, so a kind belongs here only if its X, Y, Z are
// already the coordinates themselves.
bool has_unit_weight(const ExactPoint& p) {
  return p.kind() == ExactPoint::Kind::Explicit || p.kind() == ExactPoint::Kind::TriangleParam;
}

}  // namespace

namespace {

// One staged orient2d over points that hand out their bounds and exact coordinates:
// computed at each call (ExactPoint) or kept (PreparedPoint).
template <class P>
Sign orient2d_staged(P& a, P& b, P& c, int axis) {
  // The cyclic order keeps the handedness of the projection: axis 1 gives u = 2, v = 0, that is
  // (Z, X). Swapping u and v would reverse every sign.
  int u = (axis + 1) % 3, v = (axis + 2) % 3;
  if (a.is_explicit() && b.is_explicit() && c.is_explicit()) {
    count(Stage::Platform);
    Vec3 pa = detail::explicit_xyz(a), pb = detail::explicit_xyz(b), pc = detail::explicit_xyz(c);
    double qa[2] = {pa[u], pa[v]}, qb[2] = {pb[u], pb[v]}, qc[2] = {pc[u], pc[v]};
    return from_double(adaptive::orient2d(qa, qb, qc));
  }
  const PointBounds &ba = a.bounds(), &bb = b.bounds(), &bc = c.bounds();
  // With rows (U, V, W) the determinant is the orientation times the product of the three weights,
  // so all three are passed to corrected.
  Interval det = det3_interval({ba[u], ba[v], ba.w, bb[u], bb[v], bb.w, bc[u], bc[v], bc.w});
  if (auto s = corrected<3>(det, {&ba.w, &bb.w, &bc.w})) {
    count(Stage::Filter);
    return *s;
  }
  count(Stage::Exact);
  const Homogeneous &ha = a.homogeneous(), &hb = b.homogeneous(), &hc = c.homogeneous();
  Sign s = det3_exact({ha[u], ha[v], ha[3], hb[u], hb[v], hb[3], hc[u], hc[v], hc[3]}).sign();
  return with_weights<3>(s, {&ha[3], &hb[3], &hc[3]});
}

}  // namespace

Sign orient2d_projected(const ExactPoint& a, const ExactPoint& b, const ExactPoint& c, int axis) {
  detail::OnDemand pa{a}, pb{b}, pc{c};
  return orient2d_staged(pa, pb, pc, axis);
}

// The points are not const because the exact stage may fill their kept coordinates, which later
// tests on the same points reuse.
Sign orient2d_projected(PreparedPoint& a, PreparedPoint& b, PreparedPoint& c, int axis) {
  return orient2d_staged(a, b, c, axis);
}

// The sign is that of the determinant with rows a - d, b - d, c - d: for a, b, c the unit points
// on the x, y and z axes and d the origin it is Positive.
Sign orient3d(const ExactPoint& a, const ExactPoint& b, const ExactPoint& c, const ExactPoint& d) {
  const ExactPoint* pts[4] = {&a, &b, &c, &d};
  int n_explicit = 0, line_plane = -1;
  for (int i = 0; i < 4; ++i) {
    if (pts[i]->is_explicit()) ++n_explicit;
    if (pts[i]->kind() == ExactPoint::Kind::LinePlane) line_plane = i;
  }
  if (n_explicit == 4) {
    count(Stage::Platform);
    Vec3 pa = a.xyz(), pb = b.xyz(), pc = c.xyz(), pd = d.xyz();
    return from_double(adaptive::orient3d(pa.data(), pb.data(), pc.data(), pd.data()));
  }
  // With three explicit points the remaining one is the only candidate, so line_plane is
  // unambiguous here even though the loop keeps just the last match.
  if (n_explicit == 3 && line_plane >= 0) {
    // Moving the line-plane point to the last place is one row swap (a sign change)
    // unless it is there already.
    Vec3 rows[3];
    // If b is the line-plane point, the rows become a, d, c with b last, and orient3d(a, d, c, b)
    // is the opposite of orient3d(a, b, c, d).
    for (int j = 0; j < 3; ++j) rows[j] = (j == line_plane ? pts[3] : pts[j])->xyz();
    if (auto s = orient3d_line_plane_fast(rows[0], rows[1], rows[2], *pts[line_plane])) {
      count(Stage::SemiStatic);
      return line_plane == 3 ? *s : flip(*s);
    }
  }
  PointBounds ba = a.bounds(), bb = b.bounds(), bc = c.bounds(), bd = d.bounds();
  // With all weights one, subtracting row d clears the weight column of the 4x4 determinant and
  // leaves a 3x3 one of the same value, so no weight correction follows.
  if (has_unit_weight(a) && has_unit_weight(b) && has_unit_weight(c) && has_unit_weight(d)) {
    // Translated form: rows a - d, b - d, c - d of the coordinate intervals.
    Interval det = det3_interval({ba.x - bd.x, ba.y - bd.y, ba.z - bd.z, bb.x - bd.x, bb.y - bd.y, bb.z - bd.z,
                                  bc.x - bd.x, bc.y - bd.y, bc.z - bd.z});
    if (auto s = det.sign()) {
      count(Stage::Filter);
      return *s;
    }
  } else {
    Interval det = det4_interval(
        {ba.x, ba.y, ba.z, ba.w, bb.x, bb.y, bb.z, bb.w, bc.x, bc.y, bc.z, bc.w, bd.x, bd.y, bd.z, bd.w});
    if (auto s = corrected<4>(det, {&ba.w, &bb.w, &bc.w, &bd.w})) {
      count(Stage::Filter);
      return *s;
    }
  }
  count(Stage::Exact);
  // These are computed afresh on each call; for one point against many triangles, orient3d_tri
  // with a PreparedPoint keeps them.
  Homogeneous ha = a.homogeneous(), hb = b.homogeneous(), hc = c.homogeneous(), hd = d.homogeneous();
  Sign s = det4_exact({ha[0], ha[1], ha[2], ha[3], hb[0], hb[1], hb[2], hb[3], hc[0], hc[1], hc[2], hc[3], hd[0],
                       hd[1], hd[2], hd[3]})
               .sign();
  return with_weights<4>(s, {&ha[3], &hb[3], &hc[3], &hd[3]});
}

// Gives the same sign as orient3d(a, b, c, q), but the triangle is plain doubles with weight one,
// so only q can need a weight correction or be undefined.
Sign orient3d_tri(const Vec3& a, const Vec3& b, const Vec3& c, PreparedPoint& q) {
  if (q.is_explicit()) {
    count(Stage::Platform);
    return from_double(adaptive::orient3d(a.data(), b.data(), c.data(), q.xyz().data()));
  }
  if (q.has_intervals()) {
    const auto& iv = q.intervals();
    double x0 = iv[0].lo, x1 = iv[0].hi, y0 = iv[1].lo, y1 = iv[1].hi, z0 = iv[2].lo, z1 = iv[2].hi;
    // Semi-static filter at the box centre m, with a bound for the box and the rounding.
    double mx = (x0 + x1) / 2, my = (y0 + y1) / 2, mz = (z0 + z1) / 2;
    double adx = a[0] - mx, ady = a[1] - my, adz = a[2] - mz;
    double bdx = b[0] - mx, bdy = b[1] - my, bdz = b[2] - mz;
    double cdx = c[0] - mx, cdy = c[1] - my, cdz = c[2] - mz;
    double det = ((adx * bdy - bdx * ady) * cdz) + ((adz * (bdx * cdy - cdx * bdy)) + (bdz * (cdx * ady - adx * cdy)));
    // The determinant is linear in q, so moving q from the centre to anywhere in the box changes
    // it by at most half of each width times a coefficient of the triangle's normal. The full
    // width is charged here, with the coefficients bounded by sums of absolute products. A box of
    // zero width leaves only the rounding term.
    double box = (x1 - x0) * (std::fabs((b[2] - a[2]) * (c[1] - a[1])) + std::fabs((b[1] - a[1]) * (c[2] - a[2]))) +
                 (std::fabs((b[2] - a[2]) * (c[0] - a[0])) + std::fabs((b[0] - a[0]) * (c[2] - a[2]))) * (y1 - y0) +
                 (std::fabs((b[1] - a[1]) * (c[0] - a[0])) + std::fabs((b[0] - a[0]) * (c[1] - a[1]))) * (z1 - z0);
    double rounding = (std::fabs(bdx * ady) + std::fabs(adx * bdy)) * std::fabs(cdz) +
                      std::fabs(adz) * (std::fabs(cdx * bdy) + std::fabs(bdx * cdy)) +
                      std::fabs(bdz) * (std::fabs(cdx * ady) + std::fabs(adx * cdy));
    double e = 1.000001 * box + 7.771561172376103e-16 * rounding;
    // If e has overflowed or is NaN, this test is skipped and the intervals take over.
    if (std::isfinite(e)) {
      if (det > e) {
        count(Stage::SemiStatic);
        return Sign::Positive;
      }
      if (det < -e) {
        count(Stage::SemiStatic);
        return Sign::Negative;
      }
    }
    // The intervals enclose q's true coordinates, not homogeneous ones, so the sign needs no
    // weight. If it stays open, control goes directly to the exact stage below.
    Interval det_i = det3_interval({Interval::point(a[0]) - iv[0], Interval::point(a[1]) - iv[1],
                                    Interval::point(a[2]) - iv[2], Interval::point(b[0]) - iv[0],
                                    Interval::point(b[1]) - iv[1], Interval::point(b[2]) - iv[2],
                                    Interval::point(c[0]) - iv[0], Interval::point(c[1]) - iv[1],
                                    Interval::point(c[2]) - iv[2]});
    if (auto s = det_i.sign()) {
      count(Stage::Filter);
      return *s;
    }
  } else {
    if (q.point().kind() == ExactPoint::Kind::LinePlane) {
      // q is already the last argument, so unlike in orient3d there is no row swap to undo.
      if (auto s = orient3d_line_plane_fast(a, b, c, q.point())) {
        count(Stage::SemiStatic);
        return *s;
      }
    }
    const PointBounds& bq = q.bounds();
    Interval one = Interval::point(1.0);
    Interval det = det4_interval({Interval::point(a[0]), Interval::point(a[1]), Interval::point(a[2]), one,
                                  Interval::point(b[0]), Interval::point(b[1]), Interval::point(b[2]), one,
                                  Interval::point(c[0]), Interval::point(c[1]), Interval::point(c[2]), one, bq.x,
                                  bq.y, bq.z, bq.w});
    if (auto s = corrected<1>(det, {&bq.w})) {
      count(Stage::Filter);
      return *s;
    }
  }
  count(Stage::Exact);
  // q keeps these coordinates, so further triangles that get this far with the same point do not
  // pay for them again.
  const Homogeneous& hq = q.homogeneous();
  auto ex = [](double x) { return Exact::from_f64(x); };
  Exact one = ex(1.0);
  Sign s = det4_exact({ex(a[0]), ex(a[1]), ex(a[2]), one, ex(b[0]), ex(b[1]), ex(b[2]), one, ex(c[0]), ex(c[1]),
                       ex(c[2]), one, hq[0], hq[1], hq[2], hq[3]})
               .sign();
  return with_weights<1>(s, {&hq[3]});
}

// Only x and y enter the test; z is ignored, also for implicit points.
Sign incircle_xy(const ExactPoint& a, const ExactPoint& b, const ExactPoint& c, const ExactPoint& d) {
  if (a.is_explicit() && b.is_explicit() && c.is_explicit() && d.is_explicit()) {
    count(Stage::Platform);
    Vec3 pa = a.xyz(), pb = b.xyz(), pc = c.xyz(), pd = d.xyz();
    return from_double(adaptive::incircle(pa.data(), pb.data(), pc.data(), pd.data()));
  }
  PointBounds bs[4] = {a.bounds(), b.bounds(), c.bounds(), d.bounds()};
  // Each row below is W squared times (x, y, x^2 + y^2, 1), a positive factor, so weight signs
  // need no correction. For X = 2, Y = 4, W = -2 the point is (-1, -2) and the row (-4, -8, 20, 4)
  // is 4 times (-1, -2, 5, 1). This holds only if W is surely nonzero.
  if (bs[0].w.excludes_zero() && bs[1].w.excludes_zero() && bs[2].w.excludes_zero() && bs[3].w.excludes_zero()) {
    std::array<Interval, 16> m;
    for (int r = 0; r < 4; ++r) {
      const PointBounds& p = bs[r];
      m[4 * r] = p.x * p.w;
      m[4 * r + 1] = p.y * p.w;
      m[4 * r + 2] = square(p.x) + square(p.y);
      m[4 * r + 3] = square(p.w);
    }
    if (auto s = det4_interval(m).sign()) {
      count(Stage::Filter);
      return *s;
    }
  }
  count(Stage::Exact);
  Homogeneous h[4] = {a.homogeneous(), b.homogeneous(), c.homogeneous(), d.homogeneous()};
  // This must come before the determinant: W = 0 would make the row (0, 0, X^2 + Y^2, 0), whose
  // determinant can have a sign that means nothing.
  for (const Homogeneous& p : h)
    if (p[3].is_zero()) return Sign::Undefined;
  std::array<Exact, 16> m;
  for (int r = 0; r < 4; ++r) {
    const Homogeneous& p = h[r];
    m[4 * r] = p[0] * p[3];
    m[4 * r + 1] = p[1] * p[3];
    m[4 * r + 2] = p[0] * p[0] + p[1] * p[1];
    m[4 * r + 3] = p[3] * p[3];
  }
  return det4_exact(m).sign();
}

ProjectedPoint::ProjectedPoint(ExactPoint p, int axis) : axis_(axis) {
  int u = (axis + 1) % 3, v = (axis + 2) % 3;
  if (p.is_explicit()) {
    Vec3 x = p.xyz();
    is_explicit_ = has_intervals_ = true;
    u_ = x[u];
    v_ = x[v];
    iu_ = Interval::point(u_);
    iv_ = Interval::point(v_);
    hb_ = {iu_, iv_, Interval::point(1.0)};
  } else {
    PointBounds b = p.bounds();
    hb_ = {b[u], b[v], b.w};
    // If W may be zero no quotient can be enclosed; the point then has only its homogeneous
    // bounds.
    if (b.w.excludes_zero()) {
      // As W keeps one sign, the extremes of n / W lie at the interval ends. For n = [1, 2] and W
      // = [-4, -2] the quotients are -0.25, -0.5, -0.5 and -1, giving [-1, -0.25]; the outward
      // step covers the rounding of the divisions.
      auto quotient = [&](const Interval& n) {
        double q0 = n.lo / b.w.lo, q1 = n.lo / b.w.hi, q2 = n.hi / b.w.lo, q3 = n.hi / b.w.hi;
        return Interval{next_down(std::fmin(std::fmin(q0, q1), std::fmin(q2, q3))),
                        next_up(std::fmax(std::fmax(q0, q1), std::fmax(q2, q3)))};
      };
      iu_ = quotient(b[u]);
      iv_ = quotient(b[v]);
      has_intervals_ = true;
    }
  }
  // The move comes last because p is read above, and a point moved out of is Absent.
  point_ = std::move(p);
}

// The first call computes and later calls return the kept array. Nothing synchronises the check
// and the store, so a point must not be shared between threads that may both call this.
const std::array<Exact, 3>& ProjectedPoint::homogeneous() {
  if (!exact_) {
    QUELLON_ASSERT(!filling_, "projected point's exact coordinates re-entered while being computed");
    filling_ = true;
    exact_ = std::make_unique<std::array<Exact, 3>>(point_.homogeneous_projected(axis_));
    filling_ = false;
  }
  return *exact_;
}

std::array<Interval, 3> lifted_row_interval(const Interval& d_u, const Interval& d_v, const Interval& p_u,
                                            const Interval& p_v) {
  // With d as origin the in-circle determinant shrinks to three rows of this form. For d = (1, 1)
  // and p = (4, 5) the row is (3, 4, 25).
  Interval du = p_u - d_u, dv = p_v - d_v;
  return {du, dv, square(du) + square(dv)};
}

// All four points must have been projected along the same axis; nothing here checks it. A caller
// has to treat Undefined as "not decided" and not as a degenerate circle.
Sign incircle_projected_filter(ProjectedPoint& a, ProjectedPoint& b, ProjectedPoint& c, ProjectedPoint& d) {
  if (a.is_explicit() && b.is_explicit() && c.is_explicit() && d.is_explicit()) {
    count(Stage::Platform);
    double pa[2] = {a.u(), a.v()}, pb[2] = {b.u(), b.v()}, pc[2] = {c.u(), c.v()}, pd[2] = {d.u(), d.v()};
    return from_double(adaptive::incircle(pa, pb, pc, pd));
  }
  if (a.has_intervals() && b.has_intervals() && c.has_intervals() && d.has_intervals()) {
    auto ra = lifted_row_interval(d.iu(), d.iv(), a.iu(), a.iv());
    auto rb = lifted_row_interval(d.iu(), d.iv(), b.iu(), b.iv());
    auto rc = lifted_row_interval(d.iu(), d.iv(), c.iu(), c.iv());
    if (auto s = det3_interval({ra[0], ra[1], ra[2], rb[0], rb[1], rb[2], rc[0], rc[1], rc[2]}).sign()) {
      count(Stage::Filter);
      return *s;
    }
  }
  // The second attempt works on the homogeneous bounds, without the widening that the divisions
  // brought in, so it can settle a sign the first left open. Its rows are built as in incircle_xy.
  ProjectedPoint* pts[4] = {&a, &b, &c, &d};
  bool weights = true;
  for (ProjectedPoint* p : pts) weights = weights && p->projected_bounds()[2].excludes_zero();
  if (weights) {
    std::array<Interval, 16> m;
    for (int r = 0; r < 4; ++r) {
      const auto& h = pts[r]->projected_bounds();
      m[4 * r] = h[0] * h[2];
      m[4 * r + 1] = h[1] * h[2];
      m[4 * r + 2] = square(h[0]) + square(h[1]);
      m[4 * r + 3] = square(h[2]);
    }
    if (auto s = det4_interval(m).sign()) {
      count(Stage::Filter);
      return *s;
    }
  }
  // No stage is counted for an undecided call.
  return Sign::Undefined;
}

}  // namespace tessark
