/*
 * Holds the out-of-line parts of the predicates: the call counter and the rule that settles an
 * in-sphere test whose determinant gives no sign. The rule ranks the five points and takes the
 * first nonzero orientation of the other four.
 */
#include "geometry-kernel/tet/predicates.hpp"

#include <array>
#include <compare>

#include "common/internal_error.hpp"

namespace tessark::predicates {

namespace call_count {
// Relaxed order is enough, as the counter guards no other data.
std::atomic<bool> enabled{false};
std::atomic<std::uint64_t> orient3d_calls{0};
void enable(bool on) { enabled.store(on, std::memory_order_relaxed); }
void reset() { orient3d_calls.store(0, std::memory_order_relaxed); }
std::uint64_t orient3d() { return orient3d_calls.load(std::memory_order_relaxed); }
}  // namespace call_count

namespace {

// Lexicographic order of points, each coordinate in IEEE total order (-0.0 < +0.0).
std::strong_ordering lex_order(const Vec3& a, const Vec3& b) {
  for (int k = 0; k < 3; ++k)
    if (std::strong_ordering o = std::strong_order(a[k], b[k]); o != 0) return o;
  return std::strong_ordering::equal;
}

}  // namespace

bool insphere_tie_break(const Vec3& c0, const Vec3& c1, const Vec3& c2, const Vec3& c3, const Vec3& p) {
  const std::array<const Vec3*, 5> role{&c0, &c1, &c2, &c3, &p};
  // Roles by descending point, stable: insertion sort moves a role only past smaller points.
  std::array<int, 5> order{0, 1, 2, 3, 4};
  for (int i = 1; i < 5; ++i)
    for (int j = i; j > 0 && lex_order(*role[order[j - 1]], *role[order[j]]) < 0; --j)
      std::swap(order[j - 1], order[j]);
  // If p equals c1, leaving out c0, c2 or c3 keeps both copies and gives zero. Role 1 comes before
  // role 4, and (c0, c2, c3, p) is an even reordering of the positive tetrahedron, so p is inside.
  for (int m : order) {
    std::array<const Vec3*, 4> rest{};
    for (int r = 0, k = 0; r < 5; ++r)
      if (r != m) rest[k++] = role[r];
    const std::int8_t cofactor = orient3d_sign(*rest[0], *rest[1], *rest[2], *rest[3]);
    if (cofactor != 0) return (m % 2 == 1) ? cofactor > 0 : cofactor < 0;
  }
  quellon::internal_error("internal error: entered unreachable code: a positive tet has a nonzero cofactor");
}

}  // namespace tessark::predicates
