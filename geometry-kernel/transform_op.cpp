/*
 * Computes where a stored move sends a point: std::visit picks the PointMap overload for the
 * alternative held, and that overload returns a new point, leaving the input unchanged.
 */
#include "geometry-kernel/transform_op.hpp"

#include <cmath>

namespace tessark {

namespace {

using namespace vec3;

struct PointMap {
  const Vec3& p;

  Vec3 operator()(const TransformOp::Translate& t) const { return add(p, t.d); }

  // Rodrigues' formula on the offset from the centre. A quarter turn of (1, 0, 0) about z through
  // the origin has c = 0, kw = (0, 1, 0) and along = 0, giving (0, 1, 0).
  Vec3 operator()(const TransformOp::Rotate& r) const {
    Vec3 k = direction(r.axis);
    Vec3 w = sub(p, r.centre);
    double c = std::cos(r.angle);
    double s = std::sin(r.angle);
    Vec3 kw = cross(k, w);
    double along = dot(k, w) * (1.0 - c);
    return {r.centre[0] + w[0] * c + kw[0] * s + k[0] * along,
            r.centre[1] + w[1] * c + kw[1] * s + k[1] * along,
            r.centre[2] + w[2] * c + kw[2] * s + k[2] * along};
  }

  Vec3 operator()(const TransformOp::Mirror& m) const {
    Vec3 n = direction(m.normal);
    // Twice the signed distance to the plane: a point 3 above it moves 6 down, to 3 below.
    double twice = 2.0 * dot(sub(p, m.point), n);
    return sub(p, scale(n, twice));
  }

  Vec3 operator()(const TransformOp::Stretch& s) const {
    return {s.centre[0] + s.factors[0] * (p[0] - s.centre[0]),
            s.centre[1] + s.factors[1] * (p[1] - s.centre[1]),
            s.centre[2] + s.factors[2] * (p[2] - s.centre[2])};
  }
};

}  // namespace

Vec3 TransformOp::apply_point(const Vec3& p) const { return std::visit(PointMap{p}, value); }

}  // namespace tessark
