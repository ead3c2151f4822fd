/*
 * Turns a chord, span and axis into a faceted wing solid. Points of the thickness law feed a cubic
 * spline, and samples taken evenly in its parameter give an open polygon from which the caps, the
 * skin and the trailing-edge quad are made. The inputs are checked first, because the spline and
 * the division by the span vector's length rely on them. The polygon is made counter-clockwise
 * before any face is built, since every winding below assumes it.
 */
#include "geometry-kernel/model/airfoil.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "geometry-kernel/exact/sign.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/polygon.hpp"

namespace tessark {

namespace {

using namespace vec3;
using quellon::fail;

// The section point (x, y) on the plane z = 0 through `origin`.
Vec3 lift(const Vec3& origin, const Point2& p) { return add(origin, {p[0], p[1], 0.0}); }

std::vector<Vec3> lifted(const Vec3& origin, std::span<const Point2> points) {
  std::vector<Vec3> out;
  out.reserve(points.size());
  for (const Point2& p : points) out.push_back(lift(origin, p));
  return out;
}

}  // namespace

double naca0012_half_thickness(double chord, double t) {
  const double t2 = t * t, t3 = t2 * t, t4 = t3 * t;
  // The square root needs t >= 0, which the cosine spacing meets, as its values run from 1 to 0
  // and back.
  return 0.6 * chord * (0.2969 * std::sqrt(t) - 0.126 * t - 0.3516 * t2 + 0.2843 * t3 - 0.1015 * t4);
}

std::vector<Point2> naca0012_section(double chord, std::size_t n) {
  std::vector<Point2> points;
  points.reserve(2 * n + 1);
  const double count = static_cast<double>(n);
  // For n = 4 this gives t = 1, 0.854, 0.5, 0.146 and 0, closer together toward both ends.
  for (std::size_t i = 0; i <= n; ++i) {
    const double t = (1.0 + std::cos(std::numbers::pi * static_cast<double>(i) / count)) / 2.0;
    points.push_back({chord * t, naca0012_half_thickness(chord, t)});
  }
  // Starting at 1 keeps the leading edge from appearing twice; n = 4 adds four points here, nine
  // in all.
  for (std::size_t i = 1; i <= n; ++i) {
    const double t = (1.0 - std::cos(std::numbers::pi * static_cast<double>(i) / count)) / 2.0;
    points.push_back({chord * t, -naca0012_half_thickness(chord, t)});
  }
  return points;
}

PrimitiveResult build_airfoil(const PrimitiveSpec::Airfoil& wing) {
  QUELLON_TRY(axis, primitive::unit_axis(wing.axis));
  if (wing.n_per_side < 4) return fail(std::string("assertion failed: n_per_side >= 4"));
  if (auto e = primitive::count_error("airfoil points per side", wing.n_per_side)) return fail(std::move(*e));
  if (auto e = primitive::count_error("airfoil segments", wing.segments)) return fail(std::move(*e));
  const Vec3& o = wing.position;
  // The condition is negated as a whole so that a NaN chord fails too.
  if (!(wing.chord > 0.0 && std::isfinite(wing.chord) && std::isfinite(wing.span) && std::isfinite(o[0]) &&
        std::isfinite(o[1]) && std::isfinite(o[2])))
    return fail(std::string("airfoil chord must be positive, and chord, span and position finite"));
  const Vec3 h = scale(axis, wing.span);
  // The section lies flat in z and is wound for a sweep toward +z. A zero span fails here as well,
  // which keeps norm(h) from being a zero divisor.
  if (!(h[2] > 0.0)) return fail(std::string("extrusion frame must be right-handed"));
  if (wing.segments < 2) return fail(std::string("need at least 2 segments"));

  const std::vector<Point2> section = naca0012_section(wing.chord, wing.n_per_side);
  const auto spline = std::make_shared<const NurbsCurve2>(NurbsCurve2::interpolate_cubic(section));
  // A spline of this degree is defined between these two knots, so the samples cover the whole
  // curve and stay on it.
  const double t0 = spline->knots[spline->degree], t1 = spline->knots[spline->control_points.size()];
  const std::size_t k = wing.segments;
  // The curve is open, so k segments need k + 1 samples; s[0] and s[k] are the two trailing-edge
  // ends.
  std::vector<Point2> s(k + 1);
  for (std::size_t j = 0; j <= k; ++j)
    s[j] = spline->eval(t0 + (t1 - t0) * static_cast<double>(j) / static_cast<double>(k));
  // Reversing swaps the two ends but leaves them at s[0] and s[k], where the trailing-edge step
  // looks for them.
  if (polygon::orientation2d(s) == Sign::Negative) std::reverse(s.begin(), s.end());
  const std::vector<polygon::Triangle2> section_triangles = polygon::triangulate(s, {});

  FacetedSolid solid;
  std::vector<Tri> cap;
  cap.reserve(section_triangles.size());
  // Root, facing −z: every triangle turned.
  const std::uint32_t root = solid.push_carrier({Carrier::Plane{o, {-0.0, -0.0, -1.0}}});
  for (const auto& t : section_triangles) cap.push_back({{lift(o, t[0]), lift(o, t[2]), lift(o, t[1])}});
  std::vector<Vec3> root_loop = lifted(o, s);
  std::reverse(root_loop.begin(), root_loop.end());
  solid.push_face(PlanarFacet::make(std::move(root_loop)), cap, root);
  // Tip, facing +z.
  const Vec3 tip_origin = add(o, h);
  // The tip is the root moved by h, so its plane stays level even when the axis leans.
  cap.clear();
  const std::uint32_t tip = solid.push_carrier({Carrier::Plane{tip_origin, {0.0, 0.0, 1.0}}});
  for (const auto& t : section_triangles)
    cap.push_back({{lift(tip_origin, t[0]), lift(tip_origin, t[1]), lift(tip_origin, t[2])}});
  solid.push_face(PlanarFacet::make(lifted(tip_origin, s)), cap, tip);
  // The skin: one quad per polygon edge, on the extruded spline.
  const std::uint32_t side =
      solid.push_carrier({Carrier::Extrusion{o, {1, 0, 0}, {0, 1, 0}, div(h, norm(h)), spline}});
  // The loop does not wrap: the gap from s[k] back to s[0] belongs to the trailing-edge plane.
  for (std::size_t j = 0; j < k; ++j) {
    const Vec3 a = lift(o, s[j]), b = lift(o, s[j + 1]);
    solid.triangles.push_back({{a, b, add(b, h)}});
    solid.triangles.push_back({{a, add(b, h), add(a, h)}});
    solid.triangle_faces.insert(solid.triangle_faces.end(), 2, side);
  }
  // The open trailing edge between the last and the first section point.
  if (std::hypot(s[0][0] - s[k][0], s[0][1] - s[k][1]) > 1e-12) {
    // The quad runs from last to first, continuing the polygon's direction. With first above last
    // and h toward +z, the cross product points to +x, away from the wing.
    const Vec3 first = lift(o, s[0]), last = lift(o, s[k]);
    const Vec3 first_up = add(first, h), last_up = add(last, h);
    const std::uint32_t trailing = solid.push_carrier({Carrier::Plane{last, cross(sub(first, last), h)}});
    const std::array<Tri, 2> quad{{{{last, first, first_up}}, {{last, first_up, last_up}}}};
    solid.push_face(PlanarFacet::make({last, first, first_up, last_up}), quad, trailing);
  }
  return solid;
}

}  // namespace tessark
