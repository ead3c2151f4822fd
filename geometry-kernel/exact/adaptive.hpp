#pragma once
// Robust adaptive-precision predicates on double coordinates: each returns a double
// whose sign is the exact sign of its determinant. A fast evaluation with an a-priori
// error bound decides almost every call (inline here); only close calls pay for the
// adaptive stages and, rarely, the exact expansion. Inputs with coordinates far
// outside the range of physical models (tiny nonzero or huge magnitudes) take an exact
// big-number route, so no underflow or overflow can falsify a sign. A NaN or infinite
// coordinate gives NaN.
//
// Sign conventions:
//   orient2d(a, b, c) > 0 when a, b, c turn counter-clockwise;
//   orient3d(a, b, c, d) > 0 when d lies below the plane through a, b, c, below being
//     the side from which a, b, c appear clockwise: det of rows a-d, b-d, c-d;
//   incircle(a, b, c, d) > 0 when d lies inside the circle through the counter-
//     clockwise triple a, b, c;
//   insphere(a, b, c, d, e) > 0 when e lies inside the sphere through a, b, c, d with
//     orient3d(a, b, c, d) > 0.
// The sign is exact; the magnitude only approximates the determinant.
#include <cmath>
#include <optional>

namespace tessark::adaptive {

namespace detail {

// Error bounds of the published analysis, with eps = 2^-53.
inline constexpr double kEps = 0x1p-53;
inline constexpr double kCcwA = (3.0 + 16.0 * kEps) * kEps;
inline constexpr double kO3dA = (7.0 + 56.0 * kEps) * kEps;
inline constexpr double kIccA = (10.0 + 96.0 * kEps) * kEps;
inline constexpr double kIspA = (16.0 + 224.0 * kEps) * kEps;

// Maxima by value (branch-free on doubles).
inline double max2(double x, double y) { return x > y ? x : y; }
inline double max3(double x, double y, double z) { return max2(max2(x, y), z); }
inline double max4(double w, double x, double y, double z) { return max2(max2(w, x), max2(y, z)); }

double orient2d_slow(const double* a, const double* b, const double* c, double detsum);
double orient3d_slow(const double* a, const double* b, const double* c, const double* d, double permanent);
double incircle_slow(const double* a, const double* b, const double* c, const double* d, double permanent);
double insphere_slow(const double* a, const double* b, const double* c, const double* d, const double* e);

}  // namespace detail

// orient2d's fast evaluation alone: the determinant when the error bound settles its
// sign, none otherwise (a NaN coordinate included); `detsum` receives the bound's sum.
inline std::optional<double> orient2d_filtered(const double* a, const double* b, const double* c, double& detsum) {
  double acx = a[0] - c[0], bcx = b[0] - c[0], acy = a[1] - c[1], bcy = b[1] - c[1];
  double detleft = acx * bcy, detright = acy * bcx;
  double det = detleft - detright;
  detsum = std::fabs(detleft) + std::fabs(detright);
  double errbound = detail::kCcwA * detsum;
  // A product that underflowed errs by at most 2^-1075, far inside the bound's slack
  // once detsum >= 2^-900; an overflow shows as an infinite or NaN detsum.
  if (std::fabs(det) >= errbound && detsum >= 0x1p-900 && detsum <= 0x1p1000) return det;
  return std::nullopt;
}

inline double orient2d(const double* a, const double* b, const double* c) {
  double detsum;
  if (std::optional<double> det = orient2d_filtered(a, b, c, detsum)) return *det;
  return detail::orient2d_slow(a, b, c, detsum);
}

inline double orient3d(const double* a, const double* b, const double* c, const double* d) {
  double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
  double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
  double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];
  double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  double cdxady = cdx * ady, adxcdy = adx * cdy;
  double adxbdy = adx * bdy, bdxady = bdx * ady;
  double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
  double az = std::fabs(adz), bz = std::fabs(bdz), cz = std::fabs(cdz);
  double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * az + (std::fabs(cdxady) + std::fabs(adxcdy)) * bz +
                     (std::fabs(adxbdy) + std::fabs(bdxady)) * cz;
  double errbound = detail::kO3dA * permanent;
  // An underflowed product errs by 2^-1075 times a z difference of at most 2^200: far
  // inside the bound's slack once the permanent is at least 2^-700.
  if (std::fabs(det) > errbound && permanent >= 0x1p-700 && permanent <= 0x1p1000 &&
      detail::max3(az, bz, cz) <= 0x1p200)
    return det;
  return detail::orient3d_slow(a, b, c, d, permanent);
}

inline double incircle(const double* a, const double* b, const double* c, const double* d) {
  double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
  double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
  double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  double alift = adx * adx + ady * ady;
  double cdxady = cdx * ady, adxcdy = adx * cdy;
  double blift = bdx * bdx + bdy * bdy;
  double adxbdy = adx * bdy, bdxady = bdx * ady;
  double clift = cdx * cdx + cdy * cdy;
  double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
  double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                     (std::fabs(cdxady) + std::fabs(adxcdy)) * blift + (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
  double errbound = detail::kIccA * permanent;
  // With every lift at most 2^400 each product of two differences is at most 2^400 too,
  // so an underflow errs by at most 2^-674: inside the slack once permanent >= 2^-500.
  if (std::fabs(det) > errbound && permanent >= 0x1p-500 && detail::max3(alift, blift, clift) <= 0x1p400)
    return det;
  return detail::incircle_slow(a, b, c, d, permanent);
}

inline double insphere(const double* a, const double* b, const double* c, const double* d, const double* e) {
  double aex = a[0] - e[0], bex = b[0] - e[0], cex = c[0] - e[0], dex = d[0] - e[0];
  double aey = a[1] - e[1], bey = b[1] - e[1], cey = c[1] - e[1], dey = d[1] - e[1];
  double aez = a[2] - e[2], bez = b[2] - e[2], cez = c[2] - e[2], dez = d[2] - e[2];
  double ab = aex * bey - bex * aey, bc = bex * cey - cex * bey;
  double cd = cex * dey - dex * cey, da = dex * aey - aex * dey;
  double ac = aex * cey - cex * aey, bd = bex * dey - dex * bey;
  double abc = aez * bc - bez * ac + cez * ab;
  double bcd = bez * cd - cez * bd + dez * bc;
  double cda = cez * da + dez * ac + aez * cd;
  double dab = dez * ab + aez * bd + bez * da;
  double alift = aex * aex + aey * aey + aez * aez;
  double blift = bex * bex + bey * bey + bez * bez;
  double clift = cex * cex + cey * cey + cez * cez;
  double dlift = dex * dex + dey * dey + dez * dez;
  double det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);
  // Semi-static bound: the permanent is at most 24 * L * mx * my * mz with mx, my, mz
  // the largest differences per coordinate and L = mx^2 + my^2 + mz^2; the factor
  // 1 + 2^-48 absorbs the rounding of this bound, and 2^-690 the largest error an
  // underflow can leave while every difference is at most 2^125.
  double mx = detail::max4(std::fabs(aex), std::fabs(bex), std::fabs(cex), std::fabs(dex));
  double my = detail::max4(std::fabs(aey), std::fabs(bey), std::fabs(cey), std::fabs(dey));
  double mz = detail::max4(std::fabs(aez), std::fabs(bez), std::fabs(cez), std::fabs(dez));
  double lmax = mx * mx + my * my + mz * mz;
  constexpr double kFactor = detail::kIspA * 24.0 * (1.0 + 0x1p-48);
  double errbound = kFactor * (lmax * ((mx * my) * mz)) + 0x1p-690;
  if (std::fabs(det) > errbound && lmax <= 0x1p250) return det;
  return detail::insphere_slow(a, b, c, d, e);
}

}  // namespace tessark::adaptive
