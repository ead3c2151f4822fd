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
inline double next_up(double x) {
  if (x != x || x == std::numeric_limits<double>::infinity()) return x;
  if (x == 0.0) return std::numeric_limits<double>::denorm_min();
  auto bits = std::bit_cast<std::uint64_t>(x);
  return std::bit_cast<double>(x > 0 ? bits + 1 : bits - 1);
}

// The mirror image of next_up.
inline double next_down(double x) {
  if (x != x || x == -std::numeric_limits<double>::infinity()) return x;
  if (x == 0.0) return -std::numeric_limits<double>::denorm_min();
  auto bits = std::bit_cast<std::uint64_t>(x);
  return std::bit_cast<double>(x > 0 ? bits - 1 : bits + 1);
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
// Minimum and maximum that ignore a NaN operand when the other is a number.
inline double min_num(double a, double b) { return (b < a || a != a) ? b : a; }
inline double max_num(double a, double b) { return (b > a || a != a) ? b : a; }
}  // namespace detail

inline Interval operator+(Interval a, Interval b) {
  return {next_down(a.lo + b.lo), next_up(a.hi + b.hi)};
}

inline Interval operator-(Interval a, Interval b) {
  return {next_down(a.lo - b.hi), next_up(a.hi - b.lo)};
}

inline Interval operator*(Interval a, Interval b) {
  using detail::max_num;
  using detail::min_num;
  double p0 = a.lo * b.lo, p1 = a.lo * b.hi, p2 = a.hi * b.lo, p3 = a.hi * b.hi;
  return {next_down(min_num(min_num(p0, p1), min_num(p2, p3))),
          next_up(max_num(max_num(p0, p1), max_num(p2, p3)))};
}

// A double times an interval.
inline Interval operator*(double d, Interval b) {
  double p0 = d * b.lo, p1 = d * b.hi;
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
  double l2 = a.lo * a.lo, lh = a.lo * a.hi, h2 = a.hi * a.hi;
  return {next_down(min_num(min_num(l2, lh), h2)), next_up(max_num(l2, h2))};
}

}  // namespace tessark
