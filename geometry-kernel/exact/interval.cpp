#include "geometry-kernel/exact/interval.hpp"

#include <cmath>

namespace tessark {

double mul_subnormal(double x, double y) {
  constexpr std::uint64_t kSign = 0x8000000000000000ull, kMantissa = 0x000fffffffffffffull;
  const std::uint64_t bx = std::bit_cast<std::uint64_t>(x), by = std::bit_cast<std::uint64_t>(y);
  const std::uint64_t sign = (bx ^ by) & kSign;
  const double ax = std::fabs(x), ay = std::fabs(y);
  // NaN, infinity and factors too large for the steps below: the hardware.
  if (!(ax < 0x1p900) || !(ay < 0x1p900)) return x * y;
  const bool sx = is_subnormal(x), sy = is_subnormal(y);
  if (!sx && !sy) return x * y;
  // Below 2^-1022 times below 2^-1022, or times zero: a zero of the product's sign.
  if ((sx && sy) || ax == 0.0 || ay == 0.0) return std::bit_cast<double>(sign);
  // |x y| = m |z| 2^-1074 with m the subnormal factor's integer mantissa.
  const double m = static_cast<double>((sx ? bx : by) & kMantissa);
  const double z = sx ? ay : ax;
  const double p = m * z;
  if (p >= 0x1p52) {
    // A normal result: p rounded to 53 bits, scaled exactly in two normal steps.
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(p * 0x1p-537 * 0x1p-537) | sign);
  }
  // A subnormal (or zero) result: the exact m |z| = p + e rounded to an integer, ties to
  // even, counts units of 2^-1074. p < 2^52 resolves halves, so only a p exactly halfway
  // between two integers needs e to break the tie.
  const double e = std::fma(m, z, -p);
  double r = std::nearbyint(p);
  const double f = std::floor(p);
  if (p - f == 0.5) {
    if (e > 0)
      r = f + 1;
    else if (e < 0)
      r = f;
  }
  return std::bit_cast<double>(static_cast<std::uint64_t>(r) | sign);
}

}  // namespace tessark
