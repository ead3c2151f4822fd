#pragma once
// 3x3 and 4x4 determinants in two forms that evaluate the same cofactor expansion in
// the same order: an interval enclosure (the filter) and the exact value. Matrices are
// row-major arrays (entry (r, c) of a 4x4 matrix at 4r + c).
#include <array>

#include "geometry-kernel/exact/interval.hpp"
#include "geometry-kernel/exact/scalar.hpp"

namespace tessark {

// (m0 A - m1 B) + m2 C with A = m4 m8 - m5 m7, B = m3 m8 - m5 m6, C = m3 m7 - m4 m6.
inline Interval det3_interval(const std::array<Interval, 9>& m) {
  Interval a = m[4] * m[8] - m[5] * m[7];
  Interval b = m[3] * m[8] - m[5] * m[6];
  Interval c = m[3] * m[7] - m[4] * m[6];
  return (m[0] * a - m[1] * b) + m[2] * c;
}

// ((p0 - p1) + p2) - p3 with p_j = m[0][j] times the minor of rows 1..3 without column j.
Interval det4_interval(const std::array<Interval, 16>& m);

Exact det3_exact(const std::array<Exact, 9>& m);
Exact det4_exact(const std::array<Exact, 16>& m);

}  // namespace tessark
