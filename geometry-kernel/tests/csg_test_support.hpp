#pragma once
// Helpers shared by the triangle-mesh boolean tests: the text of an internal error, and
// exact points as GMP rationals with projected areas.
#include <array>
#include <functional>
#include <string>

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

}  // namespace tessark::testing
