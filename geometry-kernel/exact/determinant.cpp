/*
 * Expands a 4x4 determinant along row 0: each entry times the 3x3 determinant of what remains,
 * combined with alternating signs. The interval and exact versions share the template that
 * extracts the minors and differ only in their number type and the 3x3 routine they call.
 */
#include "geometry-kernel/exact/determinant.hpp"

#include "common/internal_error.hpp"

namespace tessark {

namespace {

// The rows 1..3 of a 4x4 matrix without column j, columns kept in increasing order.
template <class T>
std::array<T, 9> minor_without(const std::array<T, 16>& m, int j) {
  std::array<T, 9> out;
  for (int r = 1; r < 4; ++r) {
    int k = 0;
    for (int c = 0; c < 4; ++c) {
      if (c == j) continue;
      QUELLON_ASSERT(k < 3, "3 columns remain");
      // With j = 1, m[10] (row 2, column 2) lands in out[4], because column 0 already took out[3].
      out[3 * (r - 1) + k++] = m[4 * r + c];
    }
    QUELLON_ASSERT(k == 3, "3 columns remain");
  }
  return out;
}

}  // namespace

Interval det4_interval(const std::array<Interval, 16>& m) {
  Interval p[4];
  for (int j = 0; j < 4; ++j) p[j] = m[j] * det3_interval(minor_without(m, j));
  return ((p[0] - p[1]) + p[2]) - p[3];
}

Exact det3_exact(const std::array<Exact, 9>& m) {
  Exact a = m[4] * m[8] - m[5] * m[7];
  Exact b = m[3] * m[8] - m[5] * m[6];
  Exact c = m[3] * m[7] - m[4] * m[6];
  return (m[0] * a - m[1] * b) + m[2] * c;
}

Exact det4_exact(const std::array<Exact, 16>& m) {
  Exact p[4];
  for (int j = 0; j < 4; ++j) p[j] = m[j] * det3_exact(minor_without(m, j));
  return ((p[0] - p[1]) + p[2]) - p[3];
}

}  // namespace tessark
