#pragma once
// Interval: an enclosure [lo, hi] of a real value by two doubles. Every operation
// rounds to nearest and then steps each bound one double outward, even when the
// result happens to be exact, so the true value always lies inside. These are the
// filters of the exact predicates and constructions.
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>

#include "geometry-kernel/exact/sign.hpp"

namespace tessark {

// The next double above x on the bit pattern: NaN and +inf unchanged, ±0 gives the
// smallest positive subnormal, -5e-324 gives -0.0, the largest finite double +inf.
// The step's direction comes from the sign bit, not a branch: interval bounds have
// either sign at random, and a mispredicted branch per bound cost more than the step.
inline double next_up(double x) {
  if (x != x || x == std::numeric_limits<double>::infinity()) return x;
  if (x == 0.0) return std::numeric_limits<double>::denorm_min();
  auto bits = std::bit_cast<std::uint64_t>(x);
  return std::bit_cast<double>(bits + 1 - ((bits >> 63) << 1));
}

// The mirror image of next_up.
inline double next_down(double x) {
  if (x != x || x == -std::numeric_limits<double>::infinity()) return x;
  if (x == 0.0) return -std::numeric_limits<double>::denorm_min();
  auto bits = std::bit_cast<std::uint64_t>(x);
  return std::bit_cast<double>(bits - 1 + ((bits >> 63) << 1));
}

struct Interval {
  double lo = 0.0;
  double hi = 0.0;

  static Interval point(double x) { return {x, x}; }
  // lo > 0: Positive; hi < 0: Negative; exactly [0, 0]: Zero; otherwise none (the
  // filter cannot decide).
  std::optional<Sign> sign() const {
    if (lo > 0) return Sign::Positive;
    if (hi < 0) return Sign::Negative;
    if (lo == 0 && hi == 0) return Sign::Zero;
    return std::nullopt;
  }
  bool excludes_zero() const { return lo > 0 || hi < 0; }
};

namespace detail {
// Minimum and maximum that ignore a NaN operand when the other is a number. Written as
// two selects so that they compile to min/max and a mask, not to branches on the data.
inline double min_num(double a, double b) {
  double m = b < a ? b : a;
  return a != a ? b : m;
}
inline double max_num(double a, double b) {
  double m = b > a ? b : a;
  return a != a ? b : m;
}
}  // namespace detail

// x * y rounded to nearest, as the hardware gives it (for any x and y). A subnormal factor (the bounds
// around a zero difference are +-5e-324) makes the processor take a microcode assist
// that costs some sixty times a plain product; such products are worked out from the
// factors' bits instead, with the same result.
double mul_subnormal(double x, double y);
inline bool is_subnormal(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits & 0x7ff0000000000000ull) == 0 && (bits << 1) != 0;
}
inline double mul_rn(double x, double y) {
  if (is_subnormal(x) || is_subnormal(y)) [[unlikely]]
    return mul_subnormal(x, y);
  return x * y;
}

inline Interval operator+(Interval a, Interval b) {
  return {next_down(a.lo + b.lo), next_up(a.hi + b.hi)};
}

inline Interval operator-(Interval a, Interval b) {
  return {next_down(a.lo - b.hi), next_up(a.hi - b.lo)};
}

inline Interval operator*(Interval a, Interval b) {
  using detail::max_num;
  using detail::min_num;
  double p0, p1, p2, p3;
  if (is_subnormal(a.lo) || is_subnormal(a.hi) || is_subnormal(b.lo) || is_subnormal(b.hi)) [[unlikely]] {
    p0 = mul_subnormal(a.lo, b.lo), p1 = mul_subnormal(a.lo, b.hi), p2 = mul_subnormal(a.hi, b.lo),
    p3 = mul_subnormal(a.hi, b.hi);
  } else {
    p0 = a.lo * b.lo, p1 = a.lo * b.hi, p2 = a.hi * b.lo, p3 = a.hi * b.hi;
  }
  return {next_down(min_num(min_num(p0, p1), min_num(p2, p3))),
          next_up(max_num(max_num(p0, p1), max_num(p2, p3)))};
}

// A double times an interval.
inline Interval operator*(double d, Interval b) {
  double p0 = mul_rn(d, b.lo), p1 = mul_rn(d, b.hi);
  return {next_down(detail::min_num(p0, p1)), next_up(detail::max_num(p0, p1))};
}

// The exact difference of two doubles enclosed: [next_down(u - v), next_up(u - v)].
inline Interval diff(double u, double v) {
  double d = u - v;
  return {next_down(d), next_up(d)};
}

inline Interval square(Interval a) {
  using detail::max_num;
  using detail::min_num;
  double l2 = mul_rn(a.lo, a.lo), lh = mul_rn(a.lo, a.hi), h2 = mul_rn(a.hi, a.hi);
  return {next_down(min_num(min_num(l2, lh), h2)), next_up(max_num(l2, h2))};
}

}  // namespace tessark
