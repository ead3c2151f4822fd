/*
 * Sweeps a closed (r, z) profile about an axis, through a full turn or part of one. The profile is
 * sampled and checked first, and its orientation decides the winding of everything that follows.
 * Each profile edge then becomes a face with the exact surface it sweeps, and a partial turn gets
 * a cap at either end. The mesh is accepted only if its signed volume comes out positive. Bad
 * input comes back as an error message.
 */
#include "geometry-kernel/geom/prim/revolve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "common/internal_error.hpp"
#include "common/text_format.hpp"
#include "geometry-kernel/geom/nurbs.hpp"
#include "geometry-kernel/geom/polygon.hpp"
#include "geometry-kernel/geom/prim/profile.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"

namespace tessark::prim {

namespace {

using namespace vec3;
using quellon::fail;

// The columns of the turn: the profile plane at each angle.
struct Turn {
  Vec3 origin;
  Vec3 axis;
  std::vector<Vec3> radial;  // cos θ B + sin θ (A × B) per angle

  // The profile point p in column j; a point on the axis drops the angle term, so every
  // column gives it the same coordinates.
  Vec3 at(const Point2& p, std::size_t j) const {
    // With the axis along z, the radial direction along x and a column at 90 degrees, the profile
    // point (2, 5) lands at (0, 2, 5).
    const Vec3 on_axis = add(origin, scale(axis, p[1]));
    return p[0] == 0.0 ? on_axis : add(on_axis, scale(radial[j], p[0]));
  }
};

double largest_vertex_distance(std::span<const Point2> vertices) {
  double largest = 0.0;
  for (std::size_t i = 0; i < vertices.size(); ++i)
    for (std::size_t j = i + 1; j < vertices.size(); ++j)
      largest = std::max(largest, std::hypot(vertices[i][0] - vertices[j][0], vertices[i][1] - vertices[j][1]));
  return largest;
}

// The same curve run backwards.
NurbsCurve2 reversed_curve(const NurbsCurve2& curve) {
  const std::size_t last = curve.knots.size() - 1;
  std::vector<double> knots(curve.knots.size());
  // Mirroring the knots keeps their range and ascending order: 0,0,0,0,1,3,3,3,3 becomes
  // 0,0,0,0,2,3,3,3,3. Weights are reversed along with their control points.
  for (std::size_t i = 0; i <= last; ++i) knots[i] = (curve.knots[0] + curve.knots[last]) - curve.knots[last - i];
  return NurbsCurve2::create(std::move(knots), {curve.control_points.rbegin(), curve.control_points.rend()},
                             {curve.weights.rbegin(), curve.weights.rend()}, curve.degree);
}

// The surface edge `edge` sweeps about the axis (Facets for a line on the axis). `size`
// is the profile's largest vertex distance, the scale of the "centre on the axis" test.
Carrier swept_carrier(const ProfileEdge& edge, const Vec3& o, const Vec3& a, const Vec3& b, double size,
                      bool clockwise) {
  const Vec3 reference = axis_reference(a);
  if (const auto* line = std::get_if<ProfileEdge::Line>(&edge.value)) {
    const auto [r0, z0] = line->start;
    const auto [r1, z1] = line->end;
    if (r0 == 0.0 && r1 == 0.0) return {Carrier::Facets{}};
    if (z0 == z1) return {Carrier::Plane{add(o, scale(a, z0)), scale(a, r0 - r1)}};
    if (r0 == r1) return {Carrier::Cylinder{o, a, reference, r0}};
    // The tests above have excluded equal z and equal r, so s is defined and nonzero. A line from
    // (2, 0) to (1, 4) has s = -0.25: the apex is at z = 8 and the axis is flipped to point from
    // there towards the wide end.
    const double s = (r1 - r0) / (z1 - z0);
    const Vec3 cone_axis = scale(a, std::copysign(1.0, s));
    return {Carrier::Cone{add(o, scale(a, z0 - r0 / s)), cone_axis, axis_reference(cone_axis), std::abs(s)}};
  }
  if (const auto* arc = std::get_if<ProfileEdge::Arc>(&edge.value)) {
    const Vec3 centre = add(o, scale(a, arc->centre[1]));
    // The tolerance scales with the profile because a computed centre is rarely exactly 0. A half
    // circle from (0, -1) to (0, 1) has its centre about 6e-17 off the axis and must still become
    // a sphere, not a torus.
    if (std::abs(arc->centre[0]) > 1e-12 * size)
      return {Carrier::Torus{centre, a, reference, std::abs(arc->centre[0]), arc->radius}};
    return {Carrier::Sphere{centre, {0, 0, 1}, {0, 1, 0}, arc->radius}};
  }
  const auto& curve = std::get<ProfileEdge::Spline>(edge.value).curve;
  return {Carrier::Revolution{o, a, b, clockwise ? std::make_shared<const NurbsCurve2>(reversed_curve(*curve)) : curve}};
}

// The exact test is enough for quads that touch the axis, since Turn::at gives their merged
// corners identical coordinates.
bool has_area(const Tri& t) {
  const Vec3 c = cross(sub(t.v[1], t.v[0]), sub(t.v[2], t.v[0]));
  return dot(c, c) != 0.0;
}

}  // namespace

quellon::Result<FacetedSolid, std::string> revolve(std::span<const Point2> vertices,
                                                   std::span<const ProfileEdgeSpec> edges, const Vec3& origin,
                                                   const Vec3& axis, const Vec3& radial, std::optional<double> maxh,
                                                   std::span<const double> angles, bool full_turn) {
  if (vertices.size() < 2 || edges.size() != vertices.size())
    return fail(std::string("a revolve profile needs at least 2 vertices, one edge each"));
  // The count is tested first, then each neighbouring pair must strictly ascend; a not-a-number
  // angle fails the comparison and is refused too.
  bool ascending = angles.size() >= (full_turn ? 3u : 2u);
  for (std::size_t i = 0; ascending && i + 1 < angles.size(); ++i) ascending = angles[i] < angles[i + 1];
  if (!ascending) return fail(std::string("revolve angles must ascend, at least 3 for a full turn"));

  const double size = largest_vertex_distance(vertices);
  QUELLON_TRY(profile, profile_edges(vertices, edges, maxh));
  std::vector<Point2> samples;
  // The polylines leave out their end vertices, so joining them gives the closed outline with no
  // vertex doubled.
  for (const auto& polyline : profile.polylines) samples.insert(samples.end(), polyline.begin(), polyline.end());
  double largest_r = 0.0;
  for (const Point2& p : samples) {
    // Not-a-number radii are refused with the negative ones.
    if (!(p[0] >= 0.0)) return fail(std::string("a revolve profile must stay in r >= 0"));
    largest_r = std::max(largest_r, p[0]);
  }
  if (!(largest_r > 0.0)) return fail(std::string("a revolve profile must leave the axis"));
  const Sign orientation = polygon::orientation2d(samples);
  if (orientation == Sign::Zero) return fail(std::string("the revolve profile encloses no area"));
  const bool clockwise = orientation == Sign::Negative;

  Turn turn{origin, axis, {}};
  const Vec3 t_axis = cross(axis, radial);
  for (double theta : angles) turn.radial.push_back(add(scale(radial, std::cos(theta)), scale(t_axis, std::sin(theta))));
  const std::size_t columns = angles.size();
  // A full turn also joins the last column back to the first through the modulo below, so 4 angles
  // give 4 intervals; a partial turn with 4 angles gives 3.
  const std::size_t intervals = full_turn ? columns : columns - 1;

  FacetedSolid solid;
  std::vector<Point2> chain;
  for (std::size_t k = 0; k < profile.edges.size(); ++k) {
    // Pushed even for an edge on the axis, which gets no triangles, so that face numbers stay
    // equal to edge indices.
    const std::uint32_t face = solid.push_carrier(swept_carrier(profile.edges[k], origin, axis, radial, size, clockwise));
    if (const auto* line = std::get_if<ProfileEdge::Line>(&profile.edges[k].value);
        line && line->start[0] == 0.0 && line->end[0] == 0.0)
      continue;
    chain = profile.polylines[k];
    // Adds the edge's end vertex, which is stored as the first point of the next polyline.
    chain.push_back(profile.polylines[(k + 1) % profile.polylines.size()].front());
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
      for (std::size_t j = 0; j < intervals; ++j) {
        const std::size_t jn = (j + 1) % columns;
        const Vec3 a0 = turn.at(chain[i], j), a1 = turn.at(chain[i], jn);
        const Vec3 b0 = turn.at(chain[i + 1], j), b1 = turn.at(chain[i + 1], jn);
        // A counter-clockwise profile gives outward triangles in this order, and a clockwise one
        // needs the other order. Both variants split the quad along a0–b1, so neighbouring corners
        // match.
        const Tri pair[2] = {clockwise ? Tri{{a0, b0, b1}} : Tri{{a0, b1, b0}},
                             clockwise ? Tri{{a0, b1, a1}} : Tri{{a0, a1, b1}}};
        // A quad with one side on the axis keeps a single triangle. The profile (0,0), (1,0),
        // (0,1) turned through 4 columns yields 4 triangles for the base, 4 for the slope and none
        // for the axis edge.
        for (const Tri& t : pair)
          if (has_area(t)) {
            solid.triangles.push_back(t);
            solid.triangle_faces.push_back(face);
          }
      }
  }

  if (!full_turn) {
    // The caps below assume a counter-clockwise outline. The side faces are finished by now, so
    // the samples can be reversed in place.
    if (clockwise) std::reverse(samples.begin(), samples.end());
    const auto triangles2 = polygon::triangulate(samples, {});
    const std::size_t last = columns - 1;
    // The start cap faces against the turn and the end cap along it, so loop, triangles and normal
    // are all flipped together for the end.
    auto cap = [&](std::size_t column, bool at_end) {
      std::vector<Vec3> loop;
      loop.reserve(samples.size());
      for (const Point2& p : samples) loop.push_back(turn.at(p, column));
      if (at_end) std::reverse(loop.begin(), loop.end());
      std::vector<Tri> triangles;
      triangles.reserve(triangles2.size());
      for (const auto& t : triangles2) {
        const Vec3 p0 = turn.at(t[0], column), p1 = turn.at(t[1], column), p2 = turn.at(t[2], column);
        triangles.push_back(at_end ? Tri{{p0, p2, p1}} : Tri{{p0, p1, p2}});
      }
      const Vec3 normal = at_end ? cross(axis, turn.radial[column]) : cross(turn.radial[column], axis);
      // Both cap planes contain the axis, so the origin serves as their point.
      const std::uint32_t face = solid.push_carrier({Carrier::Plane{origin, normal}});
      solid.push_face(PlanarFacet::make(std::move(loop)), triangles, face);
    };
    // The start cap goes first, so the caps take the two face numbers after the profile edges,
    // start before end.
    cap(0, false);
    cap(last, true);
  }

  // The negated test also refuses a volume that is not a number, not just a zero or negative one.
  const double volume = signed_volume(solid.triangles);
  if (!(volume > 0.0))
    return fail(fmt::format("the revolved solid has no volume ({})", quellon::text::plain(volume)));
  return solid;
}

}  // namespace tessark::prim
