#pragma once
// Surfaces and unrolled charts for the chart tests: tilted frames away from the origin,
// polyline and circle profiles, and tube frames written out by hand.
#include <cmath>
#include <memory>
#include <vector>

#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/surface.hpp"
#include "geometry-kernel/geom/tube.hpp"
#include "geometry-kernel/tet/surface/unroll_chart.hpp"

namespace tessark::testing {

// A unit axis and a unit reference perpendicular to it, neither along a coordinate axis.
struct Frame {
  Vec3 axis, reference;
};
inline Frame tilted_frame() {
  const Vec3 a = vec3::unit_or_same({0.3, -0.4, 0.866});
  const Vec3 r0{1.0, 0.2, 0.0};
  return {a, vec3::unit_or_same(vec3::sub(r0, vec3::scale(a, vec3::dot(a, r0))))};
}
inline Frame z_frame() { return {{0, 0, 1}, {1, 0, 0}}; }

inline std::shared_ptr<const Surface> cylinder(const Vec3& origin, double radius, const Frame& f = z_frame()) {
  return std::make_shared<const Surface>(Surface{Surface::Cylinder{origin, f.axis, f.reference, radius}});
}
inline std::shared_ptr<const Surface> cone(const Vec3& apex, double half_angle, const Frame& f = z_frame()) {
  return std::make_shared<const Surface>(Surface{Surface::Cone{apex, f.axis, f.reference, half_angle}});
}
inline std::shared_ptr<const Surface> torus(const Vec3& centre, double major, double minor,
                                            const Frame& f = z_frame()) {
  return std::make_shared<const Surface>(Surface{Surface::Torus{centre, f.axis, f.reference, major, minor}});
}

// A degree-1 profile through `points` with its breaks at the given knots in [0, 1].
inline std::shared_ptr<const NurbsCurve2> polyline_profile(std::vector<Point2> points, std::vector<double> breaks) {
  std::vector<double> knots{0.0, 0.0};
  knots.insert(knots.end(), breaks.begin(), breaks.end());
  knots.insert(knots.end(), {1.0, 1.0});
  std::vector<double> weights(points.size(), 1.0);
  return std::make_shared<const NurbsCurve2>(NurbsCurve2::create(knots, std::move(points), weights, 1));
}

// The exact circle of radius r about the origin as a rational quadratic, four arcs.
inline std::shared_ptr<const NurbsCurve2> circle_profile(double r) {
  const double w = std::sqrt(0.5);
  std::vector<Point2> cp{{r, 0}, {r, r}, {0, r}, {-r, r}, {-r, 0}, {-r, -r}, {0, -r}, {r, -r}, {r, 0}};
  std::vector<double> weights{1, w, 1, w, 1, w, 1, w, 1};
  std::vector<double> knots{0, 0, 0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75, 1, 1, 1};
  return std::make_shared<const NurbsCurve2>(NurbsCurve2::create(knots, cp, weights, 2));
}

inline std::shared_ptr<const Surface> extrusion(const Vec3& origin, std::shared_ptr<const NurbsCurve2> profile) {
  const Frame f = tilted_frame();
  const Vec3 y = vec3::cross(f.axis, f.reference);
  return std::make_shared<const Surface>(Surface{Surface::Extrusion{origin, f.reference, y, f.axis, std::move(profile)}});
}

// Frames of a path in the xz plane, turning about y only: axis2 = y throughout and
// axis1 = y × tangent, so that tangent × axis1 = axis2; tangents bisect the corners.
inline TubeFrames xz_tube_frames(std::vector<Vec3> points) {
  TubeFrames t;
  t.path = std::make_shared<const TubePath>(points);
  const std::size_t n = points.size();
  double length = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) length += vec3::norm(vec3::sub(points[i], points[i - 1]));
    Vec3 d{0, 0, 0};
    if (i > 0) d = vec3::add(d, vec3::unit_or_same(vec3::sub(points[i], points[i - 1])));
    if (i + 1 < n) d = vec3::add(d, vec3::unit_or_same(vec3::sub(points[i + 1], points[i])));
    const Vec3 tangent = vec3::unit_or_same(d);
    const Vec3 axis2{0, 1, 0};
    t.frames.push_back({length, tangent, vec3::cross(axis2, tangent), axis2});
  }
  return t;
}

inline std::shared_ptr<const Surface> tube(const TubeFrames& frames, double radius) {
  return std::make_shared<const Surface>(Surface{Surface::Tube{radius, frames.path}});
}

}  // namespace tessark::testing
