#pragma once
// Exact point order: the sign of a dot product of two point differences, lexicographic
// comparison, betweenness, collinearity and the crossing point of two coplanar lines.
// Staged like the predicates: an interval filter on the bounds, exact homogeneous
// arithmetic when it cannot decide. Undefined points (W = 0) give undefined answers.
#include <array>
#include <optional>

#include "geometry-kernel/exact/point.hpp"

namespace tessark {

// Sign of (b - a) . (d - c), or Undefined.
Sign dot_sign(const ExactPoint& a, const ExactPoint& b, const ExactPoint& c, const ExactPoint& d);
// The same on prepared points, whose bounds and exact coordinates serve many calls.
Sign dot_sign(PreparedPoint& a, PreparedPoint& b, PreparedPoint& c, PreparedPoint& d);

// The enclosures of b_k W_a - a_k W_b, the direction factors of dot_sign(a, b, c, d): made
// once for many comparisons along one direction.
struct DirectionBounds {
  std::array<Interval, 3> v;
};
DirectionBounds direction_bounds(const PreparedPoint& a, const PreparedPoint& b);
// dot_sign(a, b, c, d) with ab == direction_bounds(a, b).
Sign dot_sign(PreparedPoint& a, PreparedPoint& b, const DirectionBounds& ab, PreparedPoint& c, PreparedPoint& d);

enum class Ordering : std::uint8_t { Less, Equal, Greater, Undefined };

// By x, then y, then z; Equal exactly when p and q are the same point.
Ordering compare_points(const ExactPoint& p, const ExactPoint& q);

// Whether p projects onto the line a-b strictly between a and b (p need not lie on it).
std::optional<bool> strictly_between(const ExactPoint& a, const ExactPoint& b, const ExactPoint& p);

std::optional<bool> collinear(const ExactPoint& a, const ExactPoint& b, const ExactPoint& c);

// The crossing of the line a-b with the line c-d as a LinePlane point whose plane holds
// the second line; none when the four points are not coplanar, the lines are parallel,
// or a = b or c = d.
std::optional<ExactPoint> line_line(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d);

}  // namespace tessark
