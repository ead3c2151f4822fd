#pragma once
// Helpers shared by the triangle-mesh boolean tests: the text of an internal error, and
// exact points as GMP rationals with projected areas.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/csg/tri.hpp"
#include "geometry-kernel/tests/exact_oracle.hpp"

namespace tessark::testing {

// The message of the internal error that f raises, or "<no error>".
inline std::string internal_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const quellon::InternalError& e) {
    return e.what();
  }
  return "<no error>";
}

using QPoint = std::array<mpq_class, 3>;

// An exact point's Cartesian coordinates as rationals.
inline QPoint rational(const ExactPoint& p) {
  Homogeneous h = p.homogeneous();
  mpq_class w = q(h[3]);
  return {q(h[0]) / w, q(h[1]) / w, q(h[2]) / w};
}

// Twice the signed area of a, b, c in the projection dropping `axis`.
inline mpq_class area2(const QPoint& a, const QPoint& b, const QPoint& c, Axis axis) {
  int u = (static_cast<int>(axis) + 1) % 3, v = (static_cast<int>(axis) + 2) % 3;
  return (b[u] - a[u]) * (c[v] - a[v]) - (b[v] - a[v]) * (c[u] - a[u]);
}

// The box [lo, hi] as 12 triangles turning counter-clockwise seen from outside.
inline std::vector<Tri> box_triangles(const Vec3& lo, const Vec3& hi) {
  auto at = [&](int i) { return Vec3{(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]}; };
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::vector<Tri> out;
  for (const auto& q : quads) {
    out.push_back({{at(q[0]), at(q[1]), at(q[2])}});
    out.push_back({{at(q[0]), at(q[2]), at(q[3])}});
  }
  return out;
}

}  // namespace tessark::testing
