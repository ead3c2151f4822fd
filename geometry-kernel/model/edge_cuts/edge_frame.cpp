/*
 * Matches edges against the picker and works out the local geometry a cut is built on. edge_faces
 * reduces an edge to the keys of its faces on the solid, picked tests those keys, and edge_frame
 * derives the tangent, normals and inward directions for two faces. Positions and normals come
 * from the analytic curve and surfaces, while the facets settle signs: which side is solid and
 * which way a face extends. A refused edge is reported as bare text, which the caller wraps with
 * the operation and the edge.
 */
#include "geometry-kernel/model/edge_cuts/edge_frame.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace tessark::features {

namespace {

using namespace vec3;

// Circles take a cut only against surfaces of their own axis.
constexpr double kAxisCos = 0.999999999;

bool has_key(std::span<const FaceKey> keys, std::uint32_t solid, std::uint32_t role) {
  return std::find(keys.begin(), keys.end(), FaceKey{solid, role}) != keys.end();
}

struct FaceSide {
  Vec3 normal{};
  Vec3 inward{};
};

// The outward normal and inward direction of `face` at the reference point, read off the
// first facet with polyline points a and b as corners; none when that facet is missing
// or does not have the solid on exactly one side.
std::optional<FaceSide> evaluate_face(const AssembledModel& model, std::uint32_t face, const Vec3& a, const Vec3& b,
                                      const Vec3& point, const Vec3& tangent, std::uint32_t solid_id) {
  const Plc& plc = model.plc;
  for (const std::uint32_t t : model.brep.faces[face].facets) {
    const PlcTriangle& tri = plc.triangles[t];
    int third = -1, found = 0;
    for (int k = 0; k < 3; ++k) {
      const Vec3& c = plc.vertices[tri[k]];
      if (c == a || c == b)
        ++found;
      else
        third = k;
    }
    // Corners are matched by exact coordinates, so the polyline must carry the same values as the
    // complex's vertices. A facet that shares just one point with the segment is passed over.
    if (found < 2 || third < 0) continue;
    const RegionPair sides = plc.triangle_regions[t];
    const bool front = sides.front == solid_id, back = sides.back == solid_id;
    // Equal flags mean the solid lies on both sides of the facet or on neither, so no outward
    // direction exists.
    if (front == back) return std::nullopt;
    const Vec3 &p0 = plc.vertices[tri[0]], &p1 = plc.vertices[tri[1]], &p2 = plc.vertices[tri[2]];
    Vec3 facet_normal = unit_or_same(cross(sub(p1, p0), sub(p2, p0)));
    // The winding normal points to the front side; with the solid there it has to be turned round
    // to point outward.
    if (front) facet_normal = scale(facet_normal, -1.0);
    // On a curved face the facet normal is off by the chord's tilt, so the surface supplies the
    // direction and the facet only its sign.
    Vec3 n = model.brep.face_surface(face).closest_point(point).normal;
    if (dot(n, facet_normal) < 0.0) n = scale(n, -1.0);
    // Perpendicular to both tangent and normal, so it lies in the face's tangent plane; the
    // facet's third corner picks the sense. With tangent (1, 0, 0), normal (0, 0, 1) and the
    // corner at (0, 2, 0) from a, the cross product (0, -1, 0) is flipped to (0, 1, 0). The
    // tangent's own sign therefore does not matter.
    Vec3 d = unit_or_same(cross(tangent, n));
    if (dot(d, sub(plc.vertices[tri[third]], a)) < 0.0) d = scale(d, -1.0);
    return FaceSide{n, d};
  }
  return std::nullopt;
}

// Whether a surface of a face at a circle edge is one the cut can follow: a plane square
// to the axis, or a cylinder or cone about it.
bool fits_circle(const Surface& surface, const Vec3& centre, const Vec3& axis, double radius) {
  // Accepts an axis in either sense, then measures how far the origin lies from the circle's axis
  // line, ignoring any shift along it. The allowance is 5e-9 at radius 5 and stays at 1e-9 for
  // radii below 1.
  auto on_axis = [&](const Vec3& a, const Vec3& origin) {
    if (std::abs(dot(unit_or_same(a), axis)) < kAxisCos) return false;
    const Vec3 off = sub(origin, centre);
    const Vec3 across = sub(off, scale(axis, dot(off, axis)));
    return norm(across) <= 1e-9 * std::max(radius, 1.0);
  };
  switch (surface.kind()) {
    case SurfaceKind::Plane:
      return std::abs(dot(unit_or_same(std::get<Surface::Plane>(surface.value).normal), axis)) >= kAxisCos;
    case SurfaceKind::Cylinder: {
      const auto& c = std::get<Surface::Cylinder>(surface.value);
      return on_axis(c.axis, c.origin);
    }
    case SurfaceKind::Cone: {
      const auto& c = std::get<Surface::Cone>(surface.value);
      return on_axis(c.axis, c.apex);
    }
    default:
      return false;
  }
}

}  // namespace

EdgeFaces edge_faces(const BrepModel& brep, std::uint32_t edge, std::uint32_t solid_id) {
  std::vector<std::uint32_t> all;
  for (const std::uint32_t c : brep.edges[edge].coedges) all.push_back(brep.coedges[c].face);
  // A face can meet the edge through more than one coedge, so duplicates go before the keys are
  // compared.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  EdgeFaces out;
  for (const std::uint32_t f : all) {
    const BrepFace& face = brep.faces[f];
    if (face.regions.front != solid_id && face.regions.back != solid_id) continue;
    const FaceKey key{face.solid, face.role};
    // An edge whose faces on the solid all share one key comes back with a single face, which
    // cut_edges refuses if the edge is picked.
    if (std::find(out.keys.begin(), out.keys.end(), key) != out.keys.end()) continue;
    out.faces.push_back(f);
    out.keys.push_back(key);
  }
  return out;
}

bool picked(std::span<const PickerEntry> picker, std::span<const FaceKey> keys, std::uint32_t solid_index) {
  auto matches = [&](const PickerEntry& e) {
    const auto& v = e.values;
    switch (e.kind) {
      case 0:
        return std::any_of(keys.begin(), keys.end(), [&](const FaceKey& k) { return k.first == solid_index; });
      case 1:
        return has_key(keys, solid_index, v[0]);
      case 2:
        // Equal roles are ruled out because both lookups would find the same key and any edge of
        // that face would match.
        return v[0] != v[1] && has_key(keys, solid_index, v[0]) && has_key(keys, solid_index, v[1]);
      case 3:
        // For solid 0, values (1, 2, 4) ask for the keys (0, 1) and (2, 4).
        return has_key(keys, solid_index, v[0]) && has_key(keys, v[1], v[2]);
      default:
        return false;
    }
  };
  return std::any_of(picker.begin(), picker.end(), matches);
}

std::string edge_text(std::span<const FaceKey> keys) {
  std::string list;
  for (const FaceKey& k : keys) list += fmt::format("{}({}, {})", list.empty() ? "" : ", ", k.first, k.second);
  return fmt::format("edge between faces [{}] (solid, role)", list);
}

quellon::Result<EdgeFrame, std::string> edge_frame(const AssembledModel& model, std::uint32_t edge,
                                                   std::array<std::uint32_t, 2> faces, std::uint32_t solid_id) {
  using quellon::fail;
  const BrepEdge& e = model.brep.edges[edge];
  if (e.points.size() < 2) return fail(std::string("it has no length"));
  // The middle segment: 2 points give m = 0, 5 points give m = 2, and m + 1 stays in range from 2
  // points up.
  const std::size_t m = (e.points.size() - 1) / 2;
  const Vec3 &a = e.points[m], &b = e.points[m + 1];
  EdgeFrame frame;
  switch (e.curve.kind()) {
    case BrepCurveKind::Line: {
      const auto& line = std::get<BrepCurve::Line>(e.curve.value);
      frame.tangent = unit_or_same(line.direction);
      const Vec3 mid = scale(add(a, b), 0.5);
      // Projects the segment's midpoint onto the line, so the reference point sits on the curve
      // itself and not on rounded vertices.
      frame.point = add(line.origin, scale(frame.tangent, dot(sub(mid, line.origin), frame.tangent)));
      break;
    }
    case BrepCurveKind::Circle: {
      const auto& circle = std::get<BrepCurve::Circle>(e.curve.value);
      frame.circle = true;
      frame.centre = circle.centre;
      frame.axis = unit_or_same(circle.normal);
      frame.radius = circle.radius;
      const Vec3 off = sub(a, circle.centre);
      // Removing the part along the axis leaves the direction in the circle's plane; the point is
      // then set at the circle's own radius, at the angle of vertex a.
      frame.radial = unit_or_same(sub(off, scale(frame.axis, dot(off, frame.axis))));
      frame.point = add(circle.centre, scale(frame.radial, circle.radius));
      frame.tangent = cross(frame.axis, frame.radial);
      break;
    }
    default:
      return fail(std::string("only straight and circular edges take one"));
  }
  for (int i = 0; i < 2; ++i) {
    const auto side = evaluate_face(model, faces[i], a, b, frame.point, frame.tangent, solid_id);
    if (!side) return fail(std::string("the solid is not on one side of both faces"));
    frame.normal[i] = side->normal;
    frame.inward[i] = side->inward;
  }
  // On a convex edge each face runs away from the other's outward normal. A box's top (normal +z,
  // inward -x) and side (normal +x, inward -z) give -1 twice; a floor running along +x from a wall
  // with normal +x gives +1 and is refused, as is a flat join at 0.
  if (dot(frame.inward[0], frame.normal[1]) >= 0.0 || dot(frame.inward[1], frame.normal[0]) >= 0.0)
    return fail(std::string("it is not convex; the cut would add material"));
  const Surface& sa = model.brep.face_surface(faces[0]);
  const Surface& sb = model.brep.face_surface(faces[1]);
  if (!frame.circle) {
    if (sa.kind() != SurfaceKind::Plane || sb.kind() != SurfaceKind::Plane)
      return fail(std::string("a straight edge takes one between two planes"));
  } else if (!fits_circle(sa, frame.centre, frame.axis, frame.radius) ||
             !fits_circle(sb, frame.centre, frame.axis, frame.radius)) {
    return fail(std::string("a circle takes one between a plane square to its axis, a cylinder or a cone about it"));
  }
  return frame;
}

}  // namespace tessark::features
