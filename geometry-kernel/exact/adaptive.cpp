#include "geometry-kernel/exact/adaptive.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "geometry-kernel/exact/determinant.hpp"
#include "geometry-kernel/exact/eft.hpp"
#include "geometry-kernel/exact/scalar.hpp"

namespace tessark::adaptive::detail {

namespace {

using eft::compress;
using eft::estimate;
using eft::product_diff;
using eft::scale;
using eft::sum;
using eft::two_diff_tail;

// Error bounds of the published analysis (the first stages' are in the header).
constexpr double kResultErr = (3.0 + 8.0 * kEps) * kEps;
constexpr double kCcwB = (2.0 + 12.0 * kEps) * kEps;
constexpr double kCcwC = (9.0 + 64.0 * kEps) * kEps * kEps;
constexpr double kO3dB = (3.0 + 28.0 * kEps) * kEps;
constexpr double kO3dC = (26.0 + 288.0 * kEps) * kEps * kEps;
constexpr double kIccB = (4.0 + 48.0 * kEps) * kEps;
constexpr double kIccC = (44.0 + 576.0 * kEps) * kEps * kEps;
constexpr double kIspB = (5.0 + 72.0 * kEps) * kEps;
constexpr double kIspC = (71.0 + 1408.0 * kEps) * kEps * kEps;
// The double-word stage of insphere: 53 u^2 by its analysis, with room for the
// rounding of the permanent it multiplies.
constexpr double kIspD = 64.0 * kEps * kEps;

// The error analysis assumes no underflow and no overflow. Inside the adaptive stages
// every coordinate must be zero or within [2^-140, 2^140]: then all differences and
// their tails are multiples of 2^-192, every product of up to five of them is a
// multiple of 2^-960 (no error term falls below the subnormal grid), and no partial
// result comes near overflow. The fast stages check their own, weaker conditions.
constexpr double kCoordMin = 0x1p-140;
constexpr double kCoordMax = 0x1p140;

bool in_range(double x) {
  double m = std::fabs(x);
  return x == 0.0 || (m >= kCoordMin && m <= kCoordMax);
}

template <std::size_t N>
bool all_in_range(const std::array<const double*, N>& pts, int dim) {
  for (const double* p : pts)
    for (int k = 0; k < dim; ++k)
      if (!in_range(p[k])) return false;
  return true;
}

template <std::size_t N>
bool all_finite(const std::array<const double*, N>& pts, int dim) {
  for (const double* p : pts)
    for (int k = 0; k < dim; ++k)
      if (!std::isfinite(p[k])) return false;
  return true;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whether every coordinate is a multiple of a power of two 2^k so coarse that the
// largest difference `m` (> 0, all coordinates in range) is below 2^(k + bits): on such
// a grid (integer lattices, dyadic spacings) every difference is exact and a
// determinant whose terms stay below 2^53 grid units is computed exactly by the plain
// floating-point formula, a zero included.
template <std::size_t N>
bool on_coarse_grid(const std::array<const double*, N>& pts, int dim, double m, int bits) {
  const int e = static_cast<int>((std::bit_cast<std::uint64_t>(m) >> 52) & 0x7FF) - 1023;  // m < 2^(e + 1)
  const int k = e + 1 - bits;
  const double inv = std::bit_cast<double>(static_cast<std::uint64_t>(1023 - k) << 52);  // 2^-k
  for (const double* p : pts)
    for (int i = 0; i < dim; ++i) {
      const double y = p[i] * inv;
      if (!(std::fabs(y) >= 0x1p52 || y == static_cast<double>(static_cast<std::int64_t>(y)))) return false;
    }
  return true;
}

double sign_value(Sign s) { return s == Sign::Positive ? 1.0 : (s == Sign::Negative ? -1.0 : 0.0); }

Exact diff_exact(double u, double v) { return Exact::from_f64(u) - Exact::from_f64(v); }

// Exact scalars: the route for coordinates outside the range above, and the last
// stage of insphere.
double orient2d_big(const double* a, const double* b, const double* c) {
  if (!all_finite<3>({a, b, c}, 2)) return kNaN;
  Exact acx = diff_exact(a[0], c[0]), acy = diff_exact(a[1], c[1]);
  Exact bcx = diff_exact(b[0], c[0]), bcy = diff_exact(b[1], c[1]);
  return sign_value((acx * bcy - acy * bcx).sign());
}

double orient3d_big(const double* a, const double* b, const double* c, const double* d) {
  if (!all_finite<4>({a, b, c, d}, 3)) return kNaN;
  std::array<Exact, 9> m;
  const double* rows[3] = {a, b, c};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) m[3 * r + k] = diff_exact(rows[r][k], d[k]);
  return sign_value(det3_exact(m).sign());
}

double incircle_big(const double* a, const double* b, const double* c, const double* d) {
  if (!all_finite<4>({a, b, c, d}, 2)) return kNaN;
  std::array<Exact, 9> m;
  const double* rows[3] = {a, b, c};
  for (int r = 0; r < 3; ++r) {
    Exact x = diff_exact(rows[r][0], d[0]), y = diff_exact(rows[r][1], d[1]);
    m[3 * r + 2] = x * x + y * y;
    m[3 * r] = std::move(x);
    m[3 * r + 1] = std::move(y);
  }
  return sign_value(det3_exact(m).sign());
}

double insphere_big(const double* a, const double* b, const double* c, const double* d, const double* e) {
  if (!all_finite<5>({a, b, c, d, e}, 3)) return kNaN;
  std::array<Exact, 16> m;
  const double* rows[4] = {a, b, c, d};
  for (int r = 0; r < 4; ++r) {
    Exact x = diff_exact(rows[r][0], e[0]), y = diff_exact(rows[r][1], e[1]);
    Exact z = diff_exact(rows[r][2], e[2]);
    m[4 * r + 3] = (x * x + y * y) + z * z;
    m[4 * r] = std::move(x);
    m[4 * r + 1] = std::move(y);
    m[4 * r + 2] = std::move(z);
  }
  return sign_value(det4_exact(m).sign());
}

// A difference u - v exactly, as one or two components (the tail left out when zero).
struct Diff {
  double c[2];
  std::size_t n;
};
Diff make_diff(double rounded, double tail) {
  if (tail == 0.0) return {{rounded, 0.0}, 1};
  return {{tail, rounded}, 2};
}

// out = e * f by scaling e with each component of f; out holds 2 * elen * flen,
// scratch 2 * elen + 2 * elen * flen doubles.
std::size_t product(std::size_t elen, const double* e, std::size_t flen, const double* f, double* out,
                    double* scratch) {
  std::size_t n = scale(elen, e, f[0], out);
  double* term = scratch;
  double* acc = scratch + 2 * elen;
  for (std::size_t i = 1; i < flen; ++i) {
    std::size_t tn = scale(elen, e, f[i], term);
    std::size_t m = sum(n, out, tn, term, acc);
    std::memcpy(out, acc, m * sizeof(double));
    n = m;
  }
  return n;
}

// Double-word numbers hi + lo, |lo| <= ulp(hi) / 2. A product or sum below errs by at
// most 8 u^2 |x.hi| |y.hi| or 3 u^2 (|x.hi| + |y.hi|) (u = 2^-53), given no underflow,
// and is exact when neither operand has a low word: `inexact` records whether any
// operand had one.
struct Dw {
  double hi, lo;
};

[[gnu::always_inline]] inline Dw dw_mul(Dw x, Dw y, bool& inexact) {
  inexact |= (x.lo != 0.0) | (y.lo != 0.0);
  double ph, pl;
  eft::two_product(x.hi, y.hi, ph, pl);
  Dw r;
  eft::two_sum(ph, pl + (x.hi * y.lo + x.lo * y.hi), r.hi, r.lo);
  return r;
}

[[gnu::always_inline]] inline Dw dw_add(Dw x, Dw y, bool& inexact) {
  inexact |= (x.lo != 0.0) | (y.lo != 0.0);
  double sh, sl;
  eft::two_sum(x.hi, y.hi, sh, sl);
  Dw r;
  eft::two_sum(sh, sl + (x.lo + y.lo), r.hi, r.lo);
  return r;
}

Dw dw_neg(Dw x) { return {-x.hi, -x.lo}; }

// x * y - u * v for differences of at most two components: at most 16 components,
// compressed.
std::size_t minor2(const Diff& x, const Diff& y, const Diff& u, const Diff& v, double* out) {
  double p[8], q[8], scratch[12];
  std::size_t pn = product(x.n, x.c, y.n, y.c, p, scratch);
  std::size_t qn = product(u.n, u.c, v.n, v.c, q, scratch);
  for (std::size_t i = 0; i < qn; ++i) q[i] = -q[i];
  return compress(sum(pn, p, qn, q, out), out, out);
}

}  // namespace

double orient2d_slow(const double* a, const double* b, const double* c, double detsum) {
  if (!all_in_range<3>({a, b, c}, 2)) return orient2d_big(a, b, c);
  double acx = a[0] - c[0], bcx = b[0] - c[0], acy = a[1] - c[1], bcy = b[1] - c[1];
  double bb[4];
  product_diff(acx, bcy, acy, bcx, bb);
  double det = estimate(4, bb);
  double errbound = kCcwB * detsum;
  if (det >= errbound || -det >= errbound) return det;

  double acxt = two_diff_tail(a[0], c[0], acx), bcxt = two_diff_tail(b[0], c[0], bcx);
  double acyt = two_diff_tail(a[1], c[1], acy), bcyt = two_diff_tail(b[1], c[1], bcy);
  if (acxt == 0.0 && acyt == 0.0 && bcxt == 0.0 && bcyt == 0.0) return det;

  errbound = kCcwC * detsum + kResultErr * std::fabs(det);
  det += (acx * bcyt + bcy * acxt) - (acy * bcxt + bcx * acyt);
  if (det >= errbound || -det >= errbound) return det;

  double u[4], c1[8], c2[12], dd[16];
  product_diff(acxt, bcy, acyt, bcx, u);
  std::size_t c1n = sum(4, bb, 4, u, c1);
  product_diff(acx, bcyt, acy, bcxt, u);
  std::size_t c2n = sum(c1n, c1, 4, u, c2);
  product_diff(acxt, bcyt, acyt, bcxt, u);
  std::size_t dn = sum(c2n, c2, 4, u, dd);
  return dd[dn - 1];
}

double orient3d_slow(const double* a, const double* b, const double* c, const double* d, double permanent) {
  if (!all_in_range<4>({a, b, c, d}, 3)) return orient3d_big(a, b, c, d);
  double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
  double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
  double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];
  {
    // On a coarse grid the terms stay below 6 (2^16)^3 < 2^53 units: the fast formula is exact.
    const double m = max3(max3(std::fabs(adx), std::fabs(bdx), std::fabs(cdx)),
                          max3(std::fabs(ady), std::fabs(bdy), std::fabs(cdy)),
                          max3(std::fabs(adz), std::fabs(bdz), std::fabs(cdz)));
    if (m == 0.0) return 0.0;
    if (on_coarse_grid<4>({a, b, c, d}, 3, m, 16))
      return adz * (bdx * cdy - cdx * bdy) + bdz * (cdx * ady - adx * cdy) + cdz * (adx * bdy - bdx * ady);
  }

  double bc[4], ca[4], ab[4];
  product_diff(bdx, cdy, cdx, bdy, bc);
  product_diff(cdx, ady, adx, cdy, ca);
  product_diff(adx, bdy, bdx, ady, ab);
  double adet[8], bdet[8], cdet[8], abdet[16], fin[24];
  std::size_t an = scale(4, bc, adz, adet);
  std::size_t bn = scale(4, ca, bdz, bdet);
  std::size_t cn = scale(4, ab, cdz, cdet);
  std::size_t abn = sum(an, adet, bn, bdet, abdet);
  std::size_t fn = sum(abn, abdet, cn, cdet, fin);
  double det = estimate(fn, fin);
  double errbound = kO3dB * permanent;
  if (det >= errbound || -det >= errbound) return det;

  double adxt = two_diff_tail(a[0], d[0], adx), bdxt = two_diff_tail(b[0], d[0], bdx);
  double cdxt = two_diff_tail(c[0], d[0], cdx), adyt = two_diff_tail(a[1], d[1], ady);
  double bdyt = two_diff_tail(b[1], d[1], bdy), cdyt = two_diff_tail(c[1], d[1], cdy);
  double adzt = two_diff_tail(a[2], d[2], adz), bdzt = two_diff_tail(b[2], d[2], bdz);
  double cdzt = two_diff_tail(c[2], d[2], cdz);
  if (adxt == 0.0 && bdxt == 0.0 && cdxt == 0.0 && adyt == 0.0 && bdyt == 0.0 && cdyt == 0.0 &&
      adzt == 0.0 && bdzt == 0.0 && cdzt == 0.0)
    return det;

  errbound = kO3dC * permanent + kResultErr * std::fabs(det);
  det += (adz * ((bdx * cdyt + cdy * bdxt) - (bdy * cdxt + cdx * bdyt)) + adzt * (bdx * cdy - bdy * cdx)) +
         (bdz * ((cdx * adyt + ady * cdxt) - (cdy * adxt + adx * cdyt)) + bdzt * (cdx * ady - cdy * adx)) +
         (cdz * ((adx * bdyt + bdy * adxt) - (ady * bdxt + bdx * adyt)) + cdzt * (adx * bdy - ady * bdx));
  if (det >= errbound || -det >= errbound) return det;

  // Exact: the determinant of the exact differences, each one or two components.
  Diff ax = make_diff(adx, adxt), ay = make_diff(ady, adyt), az = make_diff(adz, adzt);
  Diff bx = make_diff(bdx, bdxt), by = make_diff(bdy, bdyt), bz = make_diff(bdz, bdzt);
  Diff cx = make_diff(cdx, cdxt), cy = make_diff(cdy, cdyt), cz = make_diff(cdz, cdzt);
  double m[16], scratch[96], ta[64], tb[64], tc[64], tab[128], total[192];
  std::size_t mn = minor2(bx, cy, cx, by, m);
  std::size_t tan_ = product(mn, m, az.n, az.c, ta, scratch);
  mn = minor2(cx, ay, ax, cy, m);
  std::size_t tbn = product(mn, m, bz.n, bz.c, tb, scratch);
  mn = minor2(ax, by, bx, ay, m);
  std::size_t tcn = product(mn, m, cz.n, cz.c, tc, scratch);
  std::size_t tabn = sum(tan_, ta, tbn, tb, tab);
  std::size_t tn = sum(tabn, tab, tcn, tc, total);
  return total[tn - 1];
}

double incircle_slow(const double* a, const double* b, const double* c, const double* d, double permanent) {
  if (!all_in_range<4>({a, b, c, d}, 2)) return incircle_big(a, b, c, d);
  double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
  double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];

  // lift * minor for one point, both exact and compressed first (usually two
  // components each).
  auto lifted = [](double x, double y, double p, double q, double r, double t, double* out) {
    double m[4], lift[4], scratch[40];
    product_diff(p, q, r, t, m);
    eft::square_sum(x, y, lift);
    std::size_t mn = compress(4, m, m);
    std::size_t ln = compress(4, lift, lift);
    return product(mn, m, ln, lift, out, scratch);
  };
  double adet[32], bdet[32], cdet[32], abdet[64], fin[96];
  std::size_t an = lifted(adx, ady, bdx, cdy, cdx, bdy, adet);
  std::size_t bn = lifted(bdx, bdy, cdx, ady, adx, cdy, bdet);
  std::size_t cn = lifted(cdx, cdy, adx, bdy, bdx, ady, cdet);
  std::size_t abn = sum(an, adet, bn, bdet, abdet);
  std::size_t fn = sum(abn, abdet, cn, cdet, fin);
  double det = estimate(fn, fin);
  double errbound = kIccB * permanent;
  if (det >= errbound || -det >= errbound) return det;

  double adxt = two_diff_tail(a[0], d[0], adx), adyt = two_diff_tail(a[1], d[1], ady);
  double bdxt = two_diff_tail(b[0], d[0], bdx), bdyt = two_diff_tail(b[1], d[1], bdy);
  double cdxt = two_diff_tail(c[0], d[0], cdx), cdyt = two_diff_tail(c[1], d[1], cdy);
  if (adxt == 0.0 && bdxt == 0.0 && cdxt == 0.0 && adyt == 0.0 && bdyt == 0.0 && cdyt == 0.0) return det;

  errbound = kIccC * permanent + kResultErr * std::fabs(det);
  det += ((adx * adx + ady * ady) * ((bdx * cdyt + cdy * bdxt) - (bdy * cdxt + cdx * bdyt)) +
          2.0 * (adx * adxt + ady * adyt) * (bdx * cdy - bdy * cdx)) +
         ((bdx * bdx + bdy * bdy) * ((cdx * adyt + ady * cdxt) - (cdy * adxt + adx * cdyt)) +
          2.0 * (bdx * bdxt + bdy * bdyt) * (cdx * ady - cdy * adx)) +
         ((cdx * cdx + cdy * cdy) * ((adx * bdyt + bdy * adxt) - (ady * bdxt + bdx * adyt)) +
          2.0 * (cdx * cdxt + cdy * cdyt) * (adx * bdy - ady * bdx));
  if (det >= errbound || -det >= errbound) return det;

  // Exact: sum over the three points of lift * minor on the exact differences.
  Diff ax = make_diff(adx, adxt), ay = make_diff(ady, adyt);
  Diff bx = make_diff(bdx, bdxt), by = make_diff(bdy, bdyt);
  Diff cx = make_diff(cdx, cdxt), cy = make_diff(cdy, cdyt);
  auto term = [](const Diff& x, const Diff& y, const Diff& px, const Diff& py, const Diff& qx, const Diff& qy,
                 double* out) {
    double xx[8], yy[8], lift[16], m[16], scratch[32 + 512], s0[12];
    std::size_t xn = product(x.n, x.c, x.n, x.c, xx, s0);
    std::size_t yn = product(y.n, y.c, y.n, y.c, yy, s0);
    std::size_t ln = compress(sum(xn, xx, yn, yy, lift), lift, lift);
    std::size_t mn = minor2(px, qy, qx, py, m);
    return product(mn, m, ln, lift, out, scratch);
  };
  double ta[512], tb[512], tc[512], tab[1024], total[1536];
  std::size_t tan_ = term(ax, ay, bx, by, cx, cy, ta);
  std::size_t tbn = term(bx, by, cx, cy, ax, ay, tb);
  std::size_t tcn = term(cx, cy, ax, ay, bx, by, tc);
  std::size_t tabn = sum(tan_, ta, tbn, tb, tab);
  std::size_t tn = sum(tabn, tab, tcn, tc, total);
  return total[tn - 1];
}

double insphere_slow(const double* a, const double* b, const double* c, const double* d, const double* e) {
  double aex = a[0] - e[0], bex = b[0] - e[0], cex = c[0] - e[0], dex = d[0] - e[0];
  double aey = a[1] - e[1], bey = b[1] - e[1], cey = c[1] - e[1], dey = d[1] - e[1];
  double aez = a[2] - e[2], bez = b[2] - e[2], cez = c[2] - e[2], dez = d[2] - e[2];
  double aexbey = aex * bey, bexaey = bex * aey, bexcey = bex * cey, cexbey = cex * bey;
  double cexdey = cex * dey, dexcey = dex * cey, dexaey = dex * aey, aexdey = aex * dey;
  double aexcey = aex * cey, cexaey = cex * aey, bexdey = bex * dey, dexbey = dex * bey;
  double alift = aex * aex + aey * aey + aez * aez;
  double blift = bex * bex + bey * bey + bez * bez;
  double clift = cex * cex + cey * cey + cez * cez;
  double dlift = dex * dex + dey * dey + dez * dez;

  // The fast stage again with the sharper bound of the permanent.
  {
    double ab = aexbey - bexaey, bc = bexcey - cexbey, cd = cexdey - dexcey;
    double da = dexaey - aexdey, ac = aexcey - cexaey, bd = bexdey - dexbey;
    double abc = aez * bc - bez * ac + cez * ab;
    double bcd = bez * cd - cez * bd + dez * bc;
    double cda = cez * da + dez * ac + aez * cd;
    double dab = dez * ab + aez * bd + bez * da;
    double det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);
    // On a coarse grid every term stays below 72 (2^9)^5 < 2^53 units: det is exact.
    const bool in_range = all_in_range<5>({a, b, c, d, e}, 3);
    if (in_range) {
      const double m = max3(max4(std::fabs(aex), std::fabs(bex), std::fabs(cex), std::fabs(dex)),
                            max4(std::fabs(aey), std::fabs(bey), std::fabs(cey), std::fabs(dey)),
                            max4(std::fabs(aez), std::fabs(bez), std::fabs(cez), std::fabs(dez)));
      if (m == 0.0 || on_coarse_grid<5>({a, b, c, d, e}, 3, m, 9)) return det;
    }
    double aezp = std::fabs(aez), bezp = std::fabs(bez), cezp = std::fabs(cez), dezp = std::fabs(dez);
    double aexbeyp = std::fabs(aexbey), bexaeyp = std::fabs(bexaey), bexceyp = std::fabs(bexcey);
    double cexbeyp = std::fabs(cexbey), cexdeyp = std::fabs(cexdey), dexceyp = std::fabs(dexcey);
    double dexaeyp = std::fabs(dexaey), aexdeyp = std::fabs(aexdey), aexceyp = std::fabs(aexcey);
    double cexaeyp = std::fabs(cexaey), bexdeyp = std::fabs(bexdey), dexbeyp = std::fabs(dexbey);
    double permanent =
        ((cexdeyp + dexceyp) * bezp + (dexbeyp + bexdeyp) * cezp + (bexceyp + cexbeyp) * dezp) * alift +
        ((dexaeyp + aexdeyp) * cezp + (aexceyp + cexaeyp) * dezp + (cexdeyp + dexceyp) * aezp) * blift +
        ((aexbeyp + bexaeyp) * dezp + (bexdeyp + dexbeyp) * aezp + (dexaeyp + aexdeyp) * bezp) * clift +
        ((bexceyp + cexbeyp) * aezp + (cexaeyp + aexceyp) * bezp + (aexbeyp + bexaeyp) * cezp) * dlift;
    double errbound = kIspA * permanent;
    // Lifts of at most 2^250 bound every difference by 2^125; an underflow then errs by
    // at most about 2^-692, inside the slack once the permanent is at least 2^-400.
    if ((det > errbound || -det > errbound) && permanent >= 0x1p-400 &&
        std::max(std::max(alift, blift), std::max(clift, dlift)) <= 0x1p250)
      return det;
    if (!in_range) return insphere_big(a, b, c, d, e);

    // The same determinant of the exact differences in double-word arithmetic. Its
    // error, summed along the evaluation tree, stays below 53 u^2 times the permanent:
    // enough for cospherical-looking points off the sphere by far less than the first
    // stages resolve. Without any low word on the way the value is exact (integer
    // grids), a zero included.
    {
      bool inexact = false;
      auto dw_diff = [](double p, double q) {
        double x = p - q;
        return Dw{x, two_diff_tail(p, q, x)};
      };
      const Dw ax = dw_diff(a[0], e[0]), bx = dw_diff(b[0], e[0]), cx = dw_diff(c[0], e[0]), dx = dw_diff(d[0], e[0]);
      const Dw ay = dw_diff(a[1], e[1]), by = dw_diff(b[1], e[1]), cy = dw_diff(c[1], e[1]), dy = dw_diff(d[1], e[1]);
      const Dw az = dw_diff(a[2], e[2]), bz = dw_diff(b[2], e[2]), cz = dw_diff(c[2], e[2]), dz = dw_diff(d[2], e[2]);
      auto minor2 = [&](Dw p, Dw q, Dw r, Dw t) { return dw_add(dw_mul(p, q, inexact), dw_neg(dw_mul(r, t, inexact)), inexact); };
      const Dw ab = minor2(ax, by, bx, ay), bc = minor2(bx, cy, cx, by), cd = minor2(cx, dy, dx, cy);
      const Dw da = minor2(dx, ay, ax, dy), ac = minor2(ax, cy, cx, ay), bd = minor2(bx, dy, dx, by);
      // p * P + q * Q + r * R.
      auto minor3 = [&](Dw p, Dw pp, Dw q, Dw qq, Dw r, Dw rr) {
        return dw_add(dw_add(dw_mul(p, pp, inexact), dw_mul(q, qq, inexact), inexact), dw_mul(r, rr, inexact), inexact);
      };
      const Dw abc = minor3(az, bc, dw_neg(bz), ac, cz, ab);
      const Dw bcd = minor3(bz, cd, dw_neg(cz), bd, dz, bc);
      const Dw cda = minor3(cz, da, dz, ac, az, cd);
      const Dw dab = minor3(dz, ab, az, bd, bz, da);
      auto lift = [&](Dw x, Dw y, Dw z) {
        return dw_add(dw_add(dw_mul(x, x, inexact), dw_mul(y, y, inexact), inexact), dw_mul(z, z, inexact), inexact);
      };
      const Dw al = lift(ax, ay, az), bl = lift(bx, by, bz), cl = lift(cx, cy, cz), dl = lift(dx, dy, dz);
      const Dw dc = dw_add(dw_mul(dl, abc, inexact), dw_neg(dw_mul(cl, dab, inexact)), inexact);
      const Dw ba = dw_add(dw_mul(bl, cda, inexact), dw_neg(dw_mul(al, bcd, inexact)), inexact);
      const Dw dw_det = dw_add(dc, ba, inexact);
      if (!inexact || std::fabs(dw_det.hi) > kIspD * permanent) return dw_det.hi;
    }

    // Exact determinant of the rounded differences, with every 2x2 minor, 3x3 minor
    // and lift compressed before it enters a product.
    double abe[4], bce[4], cde[4], dae[4], ace[4], bde[4];
    product_diff(aex, bey, bex, aey, abe);
    product_diff(bex, cey, cex, bey, bce);
    product_diff(cex, dey, dex, cey, cde);
    product_diff(dex, aey, aex, dey, dae);
    product_diff(aex, cey, cex, aey, ace);
    product_diff(bex, dey, dex, bey, bde);
    std::size_t abl = compress(4, abe, abe), bcl = compress(4, bce, bce), cdl = compress(4, cde, cde);
    std::size_t dal = compress(4, dae, dae), acl = compress(4, ace, ace), bdl = compress(4, bde, bde);
    // A 3x3 minor: p * z1 + q * z2 + r * z3 (signs folded into the z).
    auto minor3 = [](std::size_t pn, const double* p, double z1, std::size_t qn, const double* q, double z2,
                     std::size_t rn, const double* r, double z3, double* out) {
      double t1[8], t2[8], t3[8], t12[16];
      std::size_t n1 = scale(pn, p, z1, t1);
      std::size_t n2 = scale(qn, q, z2, t2);
      std::size_t n3 = scale(rn, r, z3, t3);
      std::size_t n12 = sum(n1, t1, n2, t2, t12);
      return compress(sum(n12, t12, n3, t3, out), out, out);
    };
    double abce[24], bcde[24], cdae[24], dabe[24];
    std::size_t abcn = minor3(bcl, bce, aez, acl, ace, -bez, abl, abe, cez, abce);
    std::size_t bcdn = minor3(cdl, cde, bez, bdl, bde, -cez, bcl, bce, dez, bcde);
    std::size_t cdan = minor3(dal, dae, cez, acl, ace, dez, cdl, cde, aez, cdae);
    std::size_t dabn = minor3(abl, abe, dez, bdl, bde, aez, dal, dae, bez, dabe);
    // lift * minor, negated when `negate`.
    auto lifted = [](std::size_t mn, const double* m, double x, double y, double z, bool negate, double* out) {
      double xy[4], zz[2], lift[6], scratch[48 + 288];
      eft::square_sum(x, y, xy);
      eft::two_product(z, z, zz[1], zz[0]);
      std::size_t ln = compress(sum(4, xy, 2, zz, lift), lift, lift);
      if (negate)
        for (std::size_t i = 0; i < ln; ++i) lift[i] = -lift[i];
      return product(mn, m, ln, lift, out, scratch);
    };
    double adet[288], bdet[288], cdet[288], ddet[288], abdet[576], cddet[576], fin[1152];
    std::size_t an = lifted(bcdn, bcde, aex, aey, aez, true, adet);
    std::size_t bn = lifted(cdan, cdae, bex, bey, bez, false, bdet);
    std::size_t cn = lifted(dabn, dabe, cex, cey, cez, true, cdet);
    std::size_t dn = lifted(abcn, abce, dex, dey, dez, false, ddet);
    std::size_t abn = sum(an, adet, bn, bdet, abdet);
    std::size_t cdn = sum(cn, cdet, dn, ddet, cddet);
    std::size_t fn = sum(abn, abdet, cdn, cddet, fin);
    det = estimate(fn, fin);
    errbound = kIspB * permanent;
    if (det >= errbound || -det >= errbound) return det;

    double aext = two_diff_tail(a[0], e[0], aex), aeyt = two_diff_tail(a[1], e[1], aey);
    double aezt = two_diff_tail(a[2], e[2], aez), bext = two_diff_tail(b[0], e[0], bex);
    double beyt = two_diff_tail(b[1], e[1], bey), bezt = two_diff_tail(b[2], e[2], bez);
    double cext = two_diff_tail(c[0], e[0], cex), ceyt = two_diff_tail(c[1], e[1], cey);
    double cezt = two_diff_tail(c[2], e[2], cez), dext = two_diff_tail(d[0], e[0], dex);
    double deyt = two_diff_tail(d[1], e[1], dey), dezt = two_diff_tail(d[2], e[2], dez);
    if (aext == 0.0 && aeyt == 0.0 && aezt == 0.0 && bext == 0.0 && beyt == 0.0 && bezt == 0.0 && cext == 0.0 &&
        ceyt == 0.0 && cezt == 0.0 && dext == 0.0 && deyt == 0.0 && dezt == 0.0)
      return det;

    // First-order correction for the tails: each lift times the change of its minor,
    // plus the change of each lift times its minor.
    errbound = kIspC * permanent + kResultErr * std::fabs(det);
    double ab3 = abe[abl - 1], bc3 = bce[bcl - 1], cd3 = cde[cdl - 1], da3 = dae[dal - 1];
    double ac3 = ace[acl - 1], bd3 = bde[bdl - 1];
    double abeps = (aex * beyt + bey * aext) - (aey * bext + bex * aeyt);
    double bceps = (bex * ceyt + cey * bext) - (bey * cext + cex * beyt);
    double cdeps = (cex * deyt + dey * cext) - (cey * dext + dex * ceyt);
    double daeps = (dex * aeyt + aey * dext) - (dey * aext + aex * deyt);
    double aceps = (aex * ceyt + cey * aext) - (aey * cext + cex * aeyt);
    double bdeps = (bex * deyt + dey * bext) - (bey * dext + dex * beyt);
    det += (((bex * bex + bey * bey + bez * bez) *
                 ((cez * daeps + dez * aceps + aez * cdeps) + (cezt * da3 + dezt * ac3 + aezt * cd3)) +
             (dex * dex + dey * dey + dez * dez) *
                 ((aez * bceps - bez * aceps + cez * abeps) + (aezt * bc3 - bezt * ac3 + cezt * ab3))) -
            ((aex * aex + aey * aey + aez * aez) *
                 ((bez * cdeps - cez * bdeps + dez * bceps) + (bezt * cd3 - cezt * bd3 + dezt * bc3)) +
             (cex * cex + cey * cey + cez * cez) *
                 ((dez * abeps + aez * bdeps + bez * daeps) + (dezt * ab3 + aezt * bd3 + bezt * da3)))) +
           2.0 * (((bex * bext + bey * beyt + bez * bezt) * (cez * da3 + dez * ac3 + aez * cd3) +
                   (dex * dext + dey * deyt + dez * dezt) * (aez * bc3 - bez * ac3 + cez * ab3)) -
                  ((aex * aext + aey * aeyt + aez * aezt) * (bez * cd3 - cez * bd3 + dez * bc3) +
                   (cex * cext + cey * ceyt + cez * cezt) * (dez * ab3 + aez * bd3 + bez * da3)));
    if (det >= errbound || -det >= errbound) return det;
  }
  return insphere_big(a, b, c, d, e);
}

}  // namespace tessark::adaptive::detail
