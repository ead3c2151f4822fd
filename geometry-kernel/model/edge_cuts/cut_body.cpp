/*
 * Builds the solid that is taken away along one edge. A cross-section is laid out in space at the
 * edge frame's point, then projected into a plane frame and either extruded along a straight edge
 * or turned about a circle's axis. Both routes settle the sweep direction before flattening,
 * because the arc's bulge and the heights depend on that frame. The ring route finally moves
 * matching corners onto positions derived from the edge's own vertices.
 */
#include "geometry-kernel/model/edge_cuts/cut_body.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/geom/prim/profile.hpp"
#include "geometry-kernel/geom/prim/revolve.hpp"
#include "geometry-kernel/model/edge_cuts/cut_width.hpp"

namespace tessark::features {

namespace {

using namespace vec3;
using quellon::fail;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The section's corners in a plane frame (origin, x, y) and its edges, the arc's bulge
// taken in that frame's sense of rotation.
struct FlatSection {
  std::vector<Point2> corners;
  std::vector<ProfileEdgeSpec> edges;
  Point2 arc_centre{};
};

// Dropping the component square to x and y lets the section be laid out at one point of the edge
// and used at another.
FlatSection flatten(const Section& section, const Vec3& origin, const Vec3& x, const Vec3& y) {
  auto at = [&](const Vec3& p) { return Point2{dot(sub(p, origin), x), dot(sub(p, origin), y)}; };
  FlatSection flat;
  for (const Vec3& p : section.corners) flat.corners.push_back(at(p));
  flat.edges = section.edges;
  flat.arc_centre = at(section.arc_centre);
  // The bulge is the tangent of a quarter of the signed turn from corner 0 to corner 1 about the
  // centre. A counter-clockwise quarter turn gives tan(π/8), about 0.414, and the same arc seen in
  // a mirrored frame gives -0.414. Just the first edge is examined, so an arc must be placed
  // there.
  if (!flat.edges.empty() && flat.edges[0].value.index() == 1) {
    const Point2& c = flat.arc_centre;
    const Point2 a{flat.corners[0][0] - c[0], flat.corners[0][1] - c[1]};
    const Point2 b{flat.corners[1][0] - c[0], flat.corners[1][1] - c[1]};
    const double theta = std::atan2(a[0] * b[1] - a[1] * b[0], a[0] * b[0] + a[1] * b[1]);
    flat.edges[0] = ProfileEdgeSpec{ProfileEdgeSpec::Arc{std::tan(theta / 4.0)}};
  }
  return flat;
}

// The angle of p about `axis` through `centre`, from `reference` toward axis × reference.
double angle_about(const Vec3& p, const Vec3& centre, const Vec3& axis, const Vec3& reference) {
  const Vec3 q = sub(p, centre);
  // With the reference square to the axis, the axial part of q drops out. The result stays within
  // half a turn either way, so longer arcs have to be summed in steps.
  return std::atan2(dot(q, cross(axis, reference)), dot(q, reference));
}

Vec3 radial_of(const Vec3& p, const Vec3& centre, const Vec3& axis) {
  const Vec3 q = sub(p, centre);
  return unit_or_same(sub(q, scale(axis, dot(q, axis))));
}

// The ring's corners at the angles of the edge's own vertices, placed from those
// vertices: p + (z − z_p) A + ((r − R) / r_p)(p − c_p) for the vertex p at height z_p
// and radius r_p about the axis (foot c_p) and the section point (r, z). A corner on
// the solid's surface (r = R or z = 0) then lands on the solid's own vertices and edges
// exactly where the axis is a coordinate axis, instead of an ulp off them.
void place_at_edge_vertices(FacetedSolid& body, const EdgeFrame& frame, const Vec3& axis, const Vec3& reference,
                            std::span<const Vec3> vertices, std::span<const double> vertex_angles,
                            std::span<const Point2> section) {
  const double tol = 1e-9 * std::max(frame.radius, 1.0);
  auto place = [&](const Vec3& v) {
    const Vec3 q = sub(v, frame.centre);
    const double z = dot(q, axis);
    const Vec3 across = sub(q, scale(axis, z));
    const double r = norm(across), theta = std::atan2(dot(across, cross(axis, reference)), dot(across, reference));
    std::size_t i = 0;
    // The remainder wraps the difference, so an angle just under 2π still matches a vertex at 0. A
    // corner at no vertex angle is returned unchanged.
    for (; i < vertex_angles.size(); ++i)
      if (std::abs(std::remainder(theta - vertex_angles[i], kTwoPi)) < 1e-9) break;
    if (i == vertex_angles.size()) return v;
    // The section point supplies the intended r and z, while the measured ones serve just to find
    // it.
    const auto k = std::find_if(section.begin(), section.end(),
                                [&](const Point2& s) { return std::hypot(s[0] - r, s[1] - z) < tol; });
    if (k == section.end()) return v;
    const Vec3& p = vertices[i];
    const double zp = dot(sub(p, frame.centre), axis);
    const Vec3 out = sub(sub(p, frame.centre), scale(axis, zp));
    const double rp = norm(out);
    // The exact comparison can succeed because ring_body sets corners close to the radius equal to
    // it; the vertex then gets no radial shift at all. Otherwise, with R = 10, r = 12 and r_p =
    // 10, the factor is 0.2 and the corner moves out by 2.
    const double grow = (*k)[0] == frame.radius || !(rp > 0.0) ? 0.0 : ((*k)[0] - frame.radius) / rp;
    return add(add(p, scale(axis, (*k)[1] - zp)), scale(out, grow));
  };
  // The new place depends on the coordinates alone, so equal copies of a corner in several
  // triangles stay equal.
  for (Tri& t : body.triangles)
    for (Vec3& v : t.v) v = place(v);
}

// The prism of the sampled section over the frame (S, x, y) swept by `sweep`: caps 0 and
// 1, then one face per section edge, a plane for a straight one and a cylinder of
// radius `size` about the arc's centre line for the arc.
quellon::Result<FacetedSolid, std::string> prism(const FlatSection& flat, const Vec3& origin, const Vec3& x,
                                                 const Vec3& y, const Vec3& sweep, double size,
                                                 std::optional<double> sample_size) {
  auto samples = prim::profile_edges(flat.corners, flat.edges, sample_size);
  if (!samples.ok()) return fail(samples.error());
  struct Side {
    Point2 a, b;
    std::uint32_t face;
  };
  std::vector<Point2> loop;
  std::vector<Side> sides;
  const auto& lines = samples->polylines;
  // Each side runs to the next sample, and the last sample of an edge joins the first of the
  // following one, wrapping to edge 0. Every side remembers its edge as face 2 + k, so an arc's
  // many sides share one face.
  for (std::size_t k = 0; k < lines.size(); ++k)
    for (std::size_t j = 0; j < lines[k].size(); ++j) {
      const Point2& next = j + 1 < lines[k].size() ? lines[k][j + 1] : lines[(k + 1) % lines.size()][0];
      loop.push_back(lines[k][j]);
      sides.push_back({lines[k][j], next, static_cast<std::uint32_t>(2 + k)});
    }
  const Sign winding = polygon::orientation2d(loop);
  if (winding == Sign::Zero) return fail(std::string("the profile encloses no area"));
  // Reversing the order is not enough for the sides: their ends are swapped too, so that each
  // still runs along the loop. The face numbers travel with them.
  if (winding == Sign::Negative) {
    std::reverse(loop.begin(), loop.end());
    std::reverse(sides.begin(), sides.end());
    for (Side& s : sides) std::swap(s.a, s.b);
  }

  const PlaneFrame frame{origin, x, y};
  auto low = [&](const Point2& p) { return frame.point_at(p[0], p[1]); };
  auto high = [&](const Point2& p) { return add(frame.point_at(p[0], p[1]), sweep); };
  const Vec3 along = unit_or_same(sweep);
  FacetedSolid body;
  const auto caps = polygon::triangulate(loop, {});
  std::vector<Tri> tris;
  std::vector<Vec3> outline;
  // Two corners are swapped so the low cap faces against the sweep; its outline runs backwards for
  // the same reason.
  for (const auto& t : caps) tris.push_back({{low(t[0]), low(t[2]), low(t[1])}});
  for (auto it = loop.rbegin(); it != loop.rend(); ++it) outline.push_back(low(*it));
  // Faces are numbered 0, 1 and 2 + k by hand here, so the carriers must be pushed in exactly that
  // order.
  body.push_carrier({Carrier::Plane{origin, scale(along, -1.0)}});
  body.push_face(PlanarFacet::make(outline), tris, 0);
  tris.clear();
  outline.clear();
  for (const auto& t : caps) tris.push_back({{high(t[0]), high(t[1]), high(t[2])}});
  for (const Point2& p : loop) outline.push_back(high(p));
  body.push_carrier({Carrier::Plane{add(origin, sweep), along}});
  body.push_face(PlanarFacet::make(outline), tris, 1);

  for (std::size_t k = 0; k < samples->edges.size(); ++k) {
    const auto face = static_cast<std::uint32_t>(2 + k);
    const bool arc = samples->edges[k].kind() == ProfileEdgeKind::Arc;
    std::vector<Tri> quads;
    Vec3 first{}, second{};
    for (const Side& s : sides) {
      if (s.face != face) continue;
      const Vec3 a = low(s.a), b = low(s.b);
      // One segment is enough to give a straight edge's direction for its plane.
      if (quads.empty()) first = a, second = b;
      quads.push_back({{a, b, high(s.b)}});
      quads.push_back({{a, high(s.b), high(s.a)}});
    }
    if (arc) {
      body.push_carrier({Carrier::Cylinder{low(flat.arc_centre), along, x, size}});
      // A curved face has no planar outline, so its triangles and their face numbers are appended
      // directly.
      for (const Tri& t : quads) {
        body.triangles.push_back(t);
        body.triangle_faces.push_back(face);
      }
    } else {
      // On a counter-clockwise loop, direction × sweep points outward: an edge along +x with a
      // sweep along +z gives -y, the outside of a bottom edge.
      body.push_carrier({Carrier::Plane{first, cross(sub(second, first), sweep)}});
      std::vector<Vec3> quad_outline;
      // The two triangles of one quad yield the loop a, b, b raised, a raised.
      if (quads.size() == 2) quad_outline = {quads[0].v[0], quads[0].v[1], quads[0].v[2], quads[1].v[2]};
      body.push_face(PlanarFacet::make(quad_outline), quads, face);
    }
  }
  return body;
}

// The prism along a straight edge, overhanging both ends by `size`.
quellon::Result<FacetedSolid, std::string> straight_body(const EdgeFrame& frame, const Section& section,
                                                         std::span<const Vec3> points, double size,
                                                         std::optional<double> sample_size) {
  const Vec3 &first = points.front(), &last = points.back();
  Vec3 t = frame.tangent;
  // The sweep has to run from the first point to the last, whichever way the frame's tangent
  // points.
  if (dot(t, sub(last, first)) < 0.0) t = scale(t, -1.0);
  const Vec3 start = sub(first, scale(t, size));
  // An edge of length 10 cut with size 1 starts 1 before its first point and is swept by 12.
  const double length = dot(sub(last, first), t) + 2.0 * size;
  const Vec3& x = frame.normal[0];
  // With x square to t, this choice makes x × y equal t, the right-handed frame that the windings
  // in prism need.
  const Vec3 y = cross(t, x);
  const Vec3 sweep = scale(t, length);
  // The bound grows with the sweep because the products with it do; the unit lengths of x and y
  // are held to a fixed 1e-12.
  const double limit = 1e-12 * std::max(norm(sweep), 1.0);
  const bool orthonormal = std::abs(dot(x, x) - 1.0) <= 1e-12 && std::abs(dot(y, y) - 1.0) <= 1e-12 &&
                           std::abs(dot(x, y)) < limit && std::abs(dot(x, sweep)) < limit &&
                           std::abs(dot(y, sweep)) < limit && norm(sweep) > 0.0 && dot(cross(x, y), sweep) > 0.0;
  if (!orthonormal) return fail(std::string("an extrusion needs an orthonormal frame and a sweep along u x v"));
  return prism(flatten(section, start, x, y), start, x, y, sweep, size, sample_size);
}

// The ring about a circle edge: a full turn for a closed circle, else the arc's turn
// overhanging both ends by an arc length `size`.
quellon::Result<FacetedSolid, std::string> ring_body(const EdgeFrame& frame, const Section& section,
                                                     std::span<const Vec3> points, double size,
                                                     std::optional<double> sample_size) {
  // A closed circle is recognised by its first point being repeated exactly at the end; the loop
  // below skips that repeat.
  const bool closed = points.front() == points.back();
  Vec3 axis = frame.axis;
  Vec3 reference = frame.radial;
  std::vector<double> angles;
  std::vector<Vec3> vertices;
  std::vector<double> vertex_angles;
  if (closed) {
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
      double a = angle_about(points[i], frame.centre, axis, reference);
      if (a < 0.0) a += kTwoPi;
      // Adding 2π to a tiny negative angle can round to 2π itself, which would be a second station
      // at angle 0.
      if (a >= kTwoPi) a = 0.0;
      angles.push_back(a);
      vertices.push_back(points[i]);
      vertex_angles.push_back(a);
    }
    // Only the stations are sorted and freed of duplicates; vertices and vertex_angles stay in
    // step with each other.
    std::sort(angles.begin(), angles.end());
    angles.erase(std::unique(angles.begin(), angles.end()), angles.end());
  } else {
    reference = radial_of(points.front(), frame.centre, axis);
    angles.push_back(0.0);
    // Each angle adds the turn from the previous point, so points at 0°, 120° and 240° give 240°
    // at the end, where a direct measurement would give -120°.
    for (std::size_t i = 1; i < points.size(); ++i) {
      const Vec3 from = radial_of(points[i - 1], frame.centre, axis);
      angles.push_back(angles.back() + angle_about(points[i], frame.centre, axis, from));
    }
    // Flipping the axis makes the arc run in the positive direction, and the angles change sign to
    // match.
    if (angles.back() < 0.0) {
      axis = scale(axis, -1.0);
      for (double& a : angles) a = -a;
    }
    vertices.assign(points.begin(), points.end());
    // Copied before the overhang is added, so the list still has one angle per vertex.
    vertex_angles = angles;
    // An arc length divided by the radius is an angle: size 1 on radius 10 extends each end by 0.1
    // rad.
    const double overhang = size / frame.radius;
    angles.insert(angles.begin(), -overhang);
    angles.push_back(angles.back() + overhang);
  }
  // In this frame a point reads as (r, z). It must use the axis as possibly flipped above, or the
  // heights would have the wrong sign.
  FlatSection flat = flatten(section, frame.centre, frame.radial, axis);
  const double tol = 1e-12 * std::max(frame.radius, 1.0);
  for (Point2& p : flat.corners) {
    if (p[0] < 0.0) return fail(std::string("the cut reaches past the axis"));
    // Corners on the solid's faces are put on them exactly.
    if (std::abs(p[0] - frame.radius) <= tol) p[0] = frame.radius;
    if (std::abs(p[1]) <= tol) p[1] = 0.0;
  }
  auto ring = prim::revolve(flat.corners, flat.edges, frame.centre, axis, reference, sample_size, angles, closed);
  if (!ring.ok()) return ring;
  // Sampled again from the same corners, edges and sample size, to have the (r, z) points against
  // which the ring's corners are matched.
  auto samples = prim::profile_edges(flat.corners, flat.edges, sample_size);
  if (!samples.ok()) return fail(samples.error());
  std::vector<Point2> section_points;
  for (const auto& line : samples->polylines) section_points.insert(section_points.end(), line.begin(), line.end());
  place_at_edge_vertices(*ring, frame, axis, reference, vertices, vertex_angles, section_points);
  return ring;
}

}  // namespace

Section cut_section(const EdgeFrame& frame, double size, bool fillet) {
  const double s = size;
  const Vec3& p = frame.point;
  const auto& [na, nb] = frame.normal;
  const auto& [da, db] = frame.inward;
  // One step of s along both normals; together with the overhangs below it carries the section
  // past the faces instead of ending on them.
  const Vec3 corner = add(p, scale(add(na, nb), s));
  Section section;
  if (!fillet) {
    const Vec3 ca = add(p, scale(da, s)), cb = add(p, scale(db, s));
    // Both ends are pushed out by s along the chamfer line, which still passes through ca and cb.
    // For a square edge with s = 1 the line grows from about 1.414 to 3.414.
    const Vec3 u = unit_or_same(sub(ca, cb));
    section.corners = {add(ca, scale(u, s)), sub(cb, scale(u, s)), corner};
    section.edges.assign(3, ProfileEdgeSpec{});
    return section;
  }
  // Rounding can push the product of two unit vectors just past 1, where acos would return NaN.
  const double phi = std::acos(std::clamp(dot(da, db), -1.0, 1.0));
  const double k = cut_reach(frame, size, fillet);
  const Vec3 ta = add(p, scale(da, k)), tb = add(p, scale(db, k));
  // At this distance along the bisector the centre is s away from both faces: for a square edge
  // and s = 1 it is 1.414 from the edge point.
  section.arc_centre = add(p, scale(unit_or_same(add(da, db)), s / std::sin(phi / 2.0)));
  // The order matters: the first two corners bound the arc of edge 0, and the other three close
  // the section outside it.
  section.corners = {ta, tb, add(tb, scale(nb, s)), corner, add(ta, scale(na, s))};
  section.edges.assign(5, ProfileEdgeSpec{});
  section.edges[0] = ProfileEdgeSpec{ProfileEdgeSpec::Arc{0.0}};  // the bulge is set in the section's plane
  return section;
}

// The points must be in order along the edge and not empty, since both routes read the first and
// the last.
quellon::Result<FacetedSolid, std::string> cut_body(const EdgeFrame& frame, const Section& section,
                                                    std::span<const Vec3> edge_points, double size,
                                                    std::optional<double> sample_size) {
  return frame.circle ? ring_body(frame, section, edge_points, size, sample_size)
                      : straight_body(frame, section, edge_points, size, sample_size);
}

}  // namespace tessark::features
