#include "geometry-kernel/exact/incircle_uv.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry-kernel/exact/adaptive.hpp"
#include "geometry-kernel/exact/interval.hpp"

namespace tessark {

namespace {

// A bound on an interval the filter computes: every end at most `mag` in magnitude, the
// width at most `w`. Each step of the filter rounds an end to nearest and then moves it
// one double outward, at most 1.5 ulp, that is 1.5 * 2^-52 of the end's magnitude (plus
// the smallest subnormal when it underflows); the bounds below add three times that to
// the width, and 2^-50 of slack to the magnitudes, so their own rounding cannot make
// them too small.
struct Bound {
  double mag, w;
};

constexpr double kUlp = 0x1p-52, kGrow = 1.0 + 0x1p-50, kTiny = 0x1p-1070;

double grown(double x) { return x * kGrow + kTiny; }

Bound rounded(double mag, double exact_width) {
  const double m = grown(mag);
  return {m, grown(exact_width + 3.0 * kUlp * m)};
}
Bound bound_sum(Bound x, Bound y) { return rounded(x.mag + y.mag, x.w + y.w); }
// The hull of the four end products is at most |x| w(y) + |y| w(x) wide.
Bound product(Bound x, Bound y) { return rounded(x.mag * y.mag, x.mag * y.w + y.mag * x.w); }
Bound square(Bound x) { return rounded(x.mag * x.mag, 2.0 * x.mag * x.w); }
// The filter's difference of two input intervals around the exact values p and d, at
// most wp and wd wide: its ends lie within wp + wd of p - d.
Bound difference(double p, double d, double wp, double wd) { return rounded(std::fabs(p - d) + wp + wd, wp + wd); }

// Whether four points are the corners of an axis-parallel rectangle, in any order: two
// u values and two v values, each taken twice, and no point repeated. Such corners are
// cocircular; they are a regular layout's common close call.
bool rectangle_corners(const std::array<double, 2>& a, const std::array<double, 2>& b, const std::array<double, 2>& c,
                       const std::array<double, 2>& d) {
  auto two_pairs = [](double w, double x, double y, double z) {
    if (w == x) return y == z && y != w;
    if (w == y) return x == z && x != w;
    return w == z && x == y && x != w;
  };
  if (!two_pairs(a[0], b[0], c[0], d[0]) || !two_pairs(a[1], b[1], c[1], d[1])) return false;
  const std::array<double, 2>* p[4] = {&a, &b, &c, &d};
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (*p[i] == *p[j]) return false;
  return true;
}

}  // namespace

std::optional<ExactUvPoint> exact_uv_point(const ProjectedPoint& p, const std::array<double, 2>& uv) {
  if (!p.has_intervals()) return std::nullopt;
  const double wu = p.iu().hi - p.iu().lo, wv = p.iv().hi - p.iv().lo;
  // A width that is not a number makes every bound infinite: the filter decides then.
  if (!(wu >= 0 && wv >= 0)) return ExactUvPoint{uv, std::numeric_limits<double>::infinity()};
  return ExactUvPoint{uv, grown(std::max(wu, wv))};
}

std::optional<Sign> incircle_from_exact_uv(const ExactUvPoint& pa, const ExactUvPoint& pb, const ExactUvPoint& pc,
                                           const ExactUvPoint& pd) {
  const std::array<double, 2>&ua = pa.uv, &ub = pb.uv, &uc = pc.uv, &ud = pd.uv;
  // The determinant on the exact doubles, with the published bound of its rounding.
  const double adx = ua[0] - ud[0], bdx = ub[0] - ud[0], cdx = uc[0] - ud[0];
  const double ady = ua[1] - ud[1], bdy = ub[1] - ud[1], cdy = uc[1] - ud[1];
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy, cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double alift = adx * adx + ady * ady, blift = bdx * bdx + bdy * bdy, clift = cdx * cdx + cdy * cdy;
  const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
  const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                           (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                           (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
  // The same range as the fast stage of the adaptive predicate: no underflow or overflow
  // can falsify the bound there.
  const bool in_range =
      permanent >= 0x1p-500 && permanent <= 0x1p900 && adaptive::detail::max3(alift, blift, clift) <= 0x1p400;
  if (!in_range) return std::nullopt;
  const double error = adaptive::detail::kIccA * permanent;
  if (std::fabs(det) <= error) {
    // A close call: only an exact zero is settled here. The filter's enclosures hold the
    // true value and are never [0, 0], so they cannot decide a zero.
    if (rectangle_corners(ua, ub, uc, ud)) return Sign::Zero;
    const double exact = adaptive::incircle(ua.data(), ub.data(), uc.data(), ud.data());
    if (exact == 0.0) return Sign::Zero;
    return std::nullopt;
  }
  // The filter's lifted rows against d and its 3x3 expansion, bound by bound.
  Bound row[3][3];
  const ExactUvPoint* p[3] = {&pa, &pb, &pc};
  for (int r = 0; r < 3; ++r) {
    row[r][0] = difference(p[r]->uv[0], ud[0], p[r]->width, pd.width);
    row[r][1] = difference(p[r]->uv[1], ud[1], p[r]->width, pd.width);
    row[r][2] = bound_sum(square(row[r][0]), square(row[r][1]));
  }
  const Bound m0 = row[0][0], m1 = row[0][1], m2 = row[0][2], m3 = row[1][0], m4 = row[1][1], m5 = row[1][2],
              m6 = row[2][0], m7 = row[2][1], m8 = row[2][2];
  const Bound A = bound_sum(product(m4, m8), product(m5, m7));
  const Bound B = bound_sum(product(m3, m8), product(m5, m6));
  const Bound C = bound_sum(product(m3, m7), product(m4, m6));
  const Bound total = bound_sum(bound_sum(product(m0, A), product(m1, B)), product(m2, C));
  if (!std::isfinite(total.w)) return std::nullopt;
  // The filter's interval holds the true value and is at most total.w wide; a true value
  // larger than that keeps zero out of it, and the filter decides with the true sign.
  if (std::fabs(det) - error <= 2.0 * total.w) return std::nullopt;
  return det > 0 ? Sign::Positive : Sign::Negative;
}

}  // namespace tessark
