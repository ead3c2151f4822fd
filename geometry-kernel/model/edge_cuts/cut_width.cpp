#include "geometry-kernel/model/edge_cuts/cut_width.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "common/text_format.hpp"
#include "geometry-kernel/geom/tube.hpp"

namespace tessark::features {

namespace {

using namespace vec3;

// Rounding of the coordinates, far below any band a cut takes.
constexpr double kRelativeTolerance = 1e-9;

double distance_to_side(const Point2& q, const Point2& a, const Point2& b) {
  const double ex = b[0] - a[0], ey = b[1] - a[1];
  const double len2 = ex * ex + ey * ey;
  const double t = len2 > 0.0 ? std::clamp(((q[0] - a[0]) * ex + (q[1] - a[1]) * ey) / len2, 0.0, 1.0) : 0.0;
  return std::hypot(q[0] - a[0] - t * ex, q[1] - a[1] - t * ey);
}

// Whether q lies inside the section by more than `tol`: inside its straight polygon,
// and for a fillet outside the arc's circle (the arc runs inside the polygon, between
// the chord of its ends and the edge).
bool inside_section(std::span<const Point2> corners, const Point2* arc_centre, double radius, const Point2& q,
                    double tol) {
  bool inside = false;
  for (std::size_t i = 0, j = corners.size() - 1; i < corners.size(); j = i++) {
    const Point2 &a = corners[i], &b = corners[j];
    if (distance_to_side(q, a, b) <= tol) return false;
    if ((a[1] > q[1]) != (b[1] > q[1]) && q[0] < (b[0] - a[0]) * (q[1] - a[1]) / (b[1] - a[1]) + a[0])
      inside = !inside;
  }
  if (!inside) return false;
  return !arc_centre || std::hypot(q[0] - (*arc_centre)[0], q[1] - (*arc_centre)[1]) > radius + tol;
}

// The angle of q (from the axis) about `axis`, from `reference` toward axis × reference.
double turn_of(const Vec3& q, const Vec3& axis, const Vec3& reference) {
  return std::atan2(dot(q, cross(axis, reference)), dot(q, reference));
}

// Whether p, a point of face `face`, lies inside cut `c`'s body by more than `tol`: the
// prism over a straight edge (overhanging both ends by the size) or the ring about a
// circle (an open arc's ring overhanging by an arc length of the size). Where the face
// is one of the cut's own and p lies inward of the edge, the band the cut takes of it
// decides, at first order: the fillet's arc only grazes the face where the band ends.
bool inside_cut(const PlannedCut& c, std::uint32_t face, const Vec3& p, double size, bool fillet, double tol) {
  const EdgeFrame& f = c.frame;
  const Vec3 &first = c.points.front(), &last = c.points.back();
  // The section plane's frame: origin, and its two axes.
  Vec3 origin = f.centre, x = f.radial, y = f.axis;
  Point2 q{};
  if (!f.circle) {
    Vec3 t = f.tangent;
    if (dot(t, sub(last, first)) < 0.0) t = scale(t, -1.0);
    origin = sub(first, scale(t, size));
    const double along = dot(sub(p, origin), t), length = dot(sub(last, first), t) + 2.0 * size;
    if (!(along > tol && along < length - tol)) return false;
    x = f.normal[0];
    y = cross(t, x);
    q = {dot(sub(p, origin), x), dot(sub(p, origin), y)};
  } else {
    const Vec3 off = sub(p, f.centre);
    const double z = dot(off, f.axis);
    if (first != last) {
      // The arc's turn from its first vertex, each step within half a turn.
      const Vec3 start = sub(first, f.centre);
      const Vec3 reference = unit_or_same(sub(start, scale(f.axis, dot(start, f.axis))));
      double turn = 0.0;
      for (std::size_t k = 1; k < c.points.size(); ++k) {
        const Vec3 from = sub(c.points[k - 1], f.centre);
        turn += turn_of(sub(c.points[k], f.centre), f.axis, unit_or_same(sub(from, scale(f.axis, dot(from, f.axis)))));
      }
      const double overhang = size / f.radius;
      double at = turn_of(off, f.axis, reference);
      if (turn < 0.0) turn = -turn, at = -at;
      if (at < -overhang) at += 2.0 * std::numbers::pi;
      if (!(at > -overhang && at < turn + overhang)) return false;
    }
    q = {norm(sub(off, scale(f.axis, z))), z};
  }
  auto flat = [&](const Vec3& v) { return Point2{dot(v, x), dot(v, y)}; };
  for (int side = 0; side < 2; ++side) {
    if (c.faces[side] != face) continue;
    const Point2 at = flat(sub(f.point, origin)), inward = flat(f.inward[side]);
    const double depth = (q[0] - at[0]) * inward[0] + (q[1] - at[1]) * inward[1];
    if (depth > tol) return depth < cut_reach(f, size, fillet) - tol;
  }
  std::vector<Point2> corners;
  for (const Vec3& corner : c.section.corners) corners.push_back(flat(sub(corner, origin)));
  const Point2 centre = flat(sub(c.section.arc_centre, origin));
  return inside_section(corners, fillet ? &centre : nullptr, size, q, tol);
}

// How far the facets of `face` stray from its surface: none for a plane, else half as
// much again as the farthest facet centroid (a centroid sits 8/9 of a chord's sag off).
double facet_sag(const AssembledModel& model, std::uint32_t face) {
  const Surface& surface = model.brep.face_surface(face);
  if (surface.kind() == SurfaceKind::Plane) return 0.0;
  double sag = 0.0;
  for (const std::uint32_t t : model.brep.faces[face].facets) {
    const PlcTriangle& tri = model.plc.triangles[t];
    Vec3 centroid{0.0, 0.0, 0.0};
    for (int k = 0; k < 3; ++k) centroid = add(centroid, scale(model.plc.vertices[tri[k]], 1.0 / 3.0));
    sag = std::max(sag, norm(sub(surface.closest_point(centroid).point, centroid)));
  }
  return 1.5 * sag;
}

// Whether p lies on the facets of `face`, within `tol`.
bool on_face(const AssembledModel& model, std::uint32_t face, const Vec3& p, double tol) {
  for (const std::uint32_t t : model.brep.faces[face].facets) {
    const PlcTriangle& tri = model.plc.triangles[t];
    const Vec3 foot = geom::closest_point_on_triangle(p, model.plc.vertices[tri[0]], model.plc.vertices[tri[1]],
                                                model.plc.vertices[tri[2]]);
    if (norm(sub(foot, p)) <= tol) return true;
  }
  return false;
}

}  // namespace

double cut_reach(const EdgeFrame& frame, double size, bool fillet) {
  if (!fillet) return size;
  const double phi = std::acos(std::clamp(dot(frame.inward[0], frame.inward[1]), -1.0, 1.0));
  return size / std::tan(phi / 2.0);
}

std::optional<std::string> width_refusal(const AssembledModel& model, std::span<const PlannedCut> cuts, std::size_t i,
                                         double size, bool fillet) {
  const PlannedCut& c = cuts[i];
  const double reach = cut_reach(c.frame, size, fillet);
  const double tol = kRelativeTolerance * std::max({norm(c.frame.point), reach, size});
  for (int side = 0; side < 2; ++side) {
    // Where the band ends in the face, square to the edge from its reference point.
    const Vec3 end = add(c.frame.point, scale(c.frame.inward[side], reach));
    const auto [solid, role] = c.keys[side];
    const std::string wider =
        fmt::format("the cut is wider than face ({}, {}) allows: it reaches {} into it", solid, role,
                    quellon::text::plain(reach));
    if (!on_face(model, c.faces[side], end, tol + facet_sag(model, c.faces[side]))) return wider;
    for (std::size_t j = 0; j < cuts.size(); ++j)
      if (j != i && inside_cut(cuts[j], c.faces[side], end, size, fillet, tol))
        return fmt::format("{} and meets the cut of the {}", wider, edge_text(cuts[j].keys));
  }
  return std::nullopt;
}

}  // namespace tessark::features
