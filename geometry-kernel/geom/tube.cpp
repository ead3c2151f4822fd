#include "geometry-kernel/geom/tube.hpp"

#include <algorithm>

#include "common/internal_error.hpp"

namespace tessark {

namespace {

using namespace vec3;

// The parameter in [0, 1] of the point of segment a + t d nearest to q.
double segment_parameter(const Vec3& q, const Vec3& a, const Vec3& d) {
  const double dd = dot(d, d);
  if (!(dd > 0)) return 0;
  return std::clamp(dot(sub(q, a), d) / dd, 0.0, 1.0);
}

}  // namespace

TubePath::TubePath(std::vector<Vec3> nodes) : points(std::move(nodes)) {
  QUELLON_ASSERT(points.size() >= 2, "tube path needs at least 2 nodes");
  const std::size_t segments = points.size() - 1;
  std::vector<Aabb> boxes(segments);
  std::vector<Vec3> centres(segments);
  for (std::size_t i = 0; i < segments; ++i) {
    boxes[i].extend(points[i]);
    boxes[i].extend(points[i + 1]);
    centres[i] = scale(add(points[i], points[i + 1]), 0.5);
  }
  bvh = Bvh::build(std::move(boxes), centres);
}

TubePath::Foot TubePath::closest_point(const Vec3& q) const {
  std::uint32_t segment = 0;
  if (!bvh.nodes.empty()) {
    BvhBest best;
    bvh.nearest(
        0, q,
        [&](std::uint32_t i) {
          const Vec3& a = points[i];
          const Vec3 d = sub(points[i + 1], a);
          const Vec3 foot = add(a, scale(d, segment_parameter(q, a, d)));
          const Vec3 r = sub(q, foot);
          return dot(r, r);
        },
        best);
    if (best.found) segment = best.item;
  }
  const Vec3& a = points[segment];
  const Vec3 d = sub(points[segment + 1], a);
  return {add(a, scale(d, segment_parameter(q, a, d))), segment};
}

namespace geom {

Vec3 closest_point_on_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
  const Vec3 ab = sub(b, a), ac = sub(c, a);
  const Vec3 ap = sub(p, a), bp = sub(p, b), cp = sub(p, c);
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0 && d2 <= 0) return a;
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return b;
  // The region weights v_c = d1 d4 - d3 d2, v_b = d5 d2 - d1 d6 and v_a = d3 d6 - d5 d4
  // are, by Lagrange's identity, n . (ap x bp), n . (cp x ap) and n . (bp x cp) with
  // n = ab x ac. The products of dot products cancel to nothing on a sliver (the
  // distance to a unit triangle 1e-7 thin came out 2e-4 off); the cross products keep
  // the accuracy of the thin triangle's normal.
  const Vec3 n = cross(ab, ac);
  const double vc = dot(n, cross(ap, bp));
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return add(a, scale(ab, d1 / (d1 - d3)));
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return c;
  const double vb = dot(n, cross(cp, ap));
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return add(a, scale(ac, d2 / (d2 - d6)));
  const double va = dot(n, cross(bp, cp));
  if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0)
    return add(b, scale(sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6))));
  // Inside: a + (v_b ab + v_c ac) / (v_a + v_b + v_c), which is p less its offset along
  // n (v_a + v_b + v_c = |n|^2); the offset form keeps a thin triangle's foot on it.
  return sub(p, scale(n, dot(n, ap) / dot(n, n)));
}

}  // namespace geom
}  // namespace tessark
