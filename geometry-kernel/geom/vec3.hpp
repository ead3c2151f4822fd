#pragma once
// The three-vector operations of the kernel's geometric measures, on plain arrays.
#include <array>
#include <cmath>
#include <span>

namespace tessark {

using Vec3 = std::array<double, 3>;
using Point2 = std::array<double, 2>;

namespace vec3 {

using V = Vec3;

inline V add(const V& a, const V& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline V sub(const V& a, const V& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline V scale(const V& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
// Each coordinate divided by d (no check of d; not the same rounding as scale by 1/d).
inline V div(const V& a, double d) { return {a[0] / d, a[1] / d, a[2] / d}; }
inline double dot(const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline V cross(const V& a, const V& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm(const V& a) { return std::sqrt(dot(a, a)); }
// a / |a| when |a|² > 0, else a unchanged.
inline V unit_or_same(const V& a) {
  const double length2 = dot(a, a);
  if (!(length2 > 0)) return a;
  const double length = std::sqrt(length2);
  return {a[0] / length, a[1] / length, a[2] / length};
}
// The unit vector along a, found after dividing a by its largest absolute component so
// that the squared length of a tiny or huge vector neither underflows nor overflows;
// NaN components for the zero vector.
inline V direction(const V& a) {
  const double m = std::fmax(std::fmax(std::abs(a[0]), std::abs(a[1])), std::abs(a[2]));
  const V s{a[0] / m, a[1] / m, a[2] / m};
  const double length = norm(s);
  return {s[0] / length, s[1] / length, s[2] / length};
}
// The Newell normal of the closed polygon `loop` (closing edge included): twice its
// area, pointing to the side from which it runs counter-clockwise; zero for no points.
inline V newell_normal(std::span<const V> loop) {
  V n{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < loop.size(); ++i) {
    const V& p = loop[i];
    const V& q = loop[(i + 1) % loop.size()];
    n[0] += (p[1] - q[1]) * (p[2] + q[2]);
    n[1] += (p[2] - q[2]) * (p[0] + q[0]);
    n[2] += (p[0] - q[0]) * (p[1] + q[1]);
  }
  return n;
}

}  // namespace vec3
}  // namespace tessark
