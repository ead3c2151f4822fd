/*
 * Turns a planar polygon with holes into either a one-face sheet or a closed prism. Both
 * triangulate in 2-D and lift the result through a plane frame. The prism first orients its loops,
 * since the cap windings and the side normals all rely on the outer loop being counter-clockwise
 * and the holes clockwise. The sheet passes its loops on as given and also records the sharp
 * outline corners as points.
 */
#include "geometry-kernel/geom/prim/extrude.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/polygon.hpp"

namespace tessark {

namespace {

using namespace vec3;

// A turn is sharper than 20 degrees when its cosine is below this value: a square corner (0)
// passes, a 10 degree step of a 36-gon (about 0.985) does not.
constexpr double kCos20Degrees = 0.9396926207859084;

// The shift is added after lifting, just as the prism's sides add h, so cap loops and side corners
// get identical coordinates.
std::vector<Vec3> extrude_lift(const PlaneFrame& frame, std::span<const Point2> loop, const Vec3& shift = {0, 0, 0}) {
  std::vector<Vec3> out;
  out.reserve(loop.size());
  for (const Point2& p : loop) out.push_back(add(frame.point_at(p[0], p[1]), shift));
  return out;
}

std::vector<Vec3> reversed(std::vector<Vec3> loop) {
  std::reverse(loop.begin(), loop.end());
  return loop;
}

// The lifted vertices of `loop` where the outline turns by more than 20 degrees
// (collinear runs and exact reversals excepted).
void append_corners(const PlaneFrame& frame, std::span<const Point2> loop, std::vector<Vec3>& corners) {
  const std::size_t n = loop.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& p = loop[(i + n - 1) % n];
    const Point2& q = loop[(i + 1) % n];
    const Point2 d1{loop[i][0] - p[0], loop[i][1] - p[1]}, d2{q[0] - loop[i][0], q[1] - loop[i][1]};
    // The floor on the denominator turns a repeated point into 0 / min = 0 instead of
    // not-a-number. That 0 passes the cosine test, but the orientation test then drops the point
    // because its triple is degenerate.
    const double c = (d1[0] * d2[0] + d1[1] * d2[1]) /
                     std::max(std::hypot(d1[0], d1[1]) * std::hypot(d2[0], d2[1]), std::numeric_limits<double>::min());
    const Point2 turn[3] = {p, loop[i], q};
    if (c < kCos20Degrees && polygon::orientation2d(turn) != Sign::Zero)
      corners.push_back(frame.point_at(loop[i][0], loop[i][1]));
  }
}

}  // namespace

FacetedSolid FacetedSolid::planar_sheet(std::span<const Point2> outer, std::span<const std::vector<Point2>> holes,
                                        const Vec3& origin, const Vec3& u, const Vec3& v) {
  const PlaneFrame frame{origin, u, v};
  FacetedSolid sheet;
  // This is the first carrier pushed, which the literal 0 given to push_face below refers to.
  sheet.push_carrier({Carrier::Plane{origin, cross(u, v)}});
  std::vector<Tri> triangles;
  for (const auto& t : polygon::triangulate(outer, holes))
    triangles.push_back({{frame.point_at(t[0][0], t[0][1]), frame.point_at(t[1][0], t[1][1]),
                          frame.point_at(t[2][0], t[2][1])}});
  std::vector<std::vector<Vec3>> hole_loops;
  for (const auto& hole : holes) hole_loops.push_back(extrude_lift(frame, hole));
  append_corners(frame, outer, sheet.points);
  for (const auto& hole : holes) append_corners(frame, hole, sheet.points);
  sheet.push_face(PlanarFacet::with_holes(extrude_lift(frame, outer), std::move(hole_loops)), triangles, 0);
  return sheet;
}

namespace prim {

FacetedSolid extrude(std::span<const Point2> outer, std::span<const std::vector<Point2>> holes, const Vec3& o,
                     const Vec3& u, const Vec3& v, const Vec3& h) {
  const Vec3 n = cross(u, v);
  // The cap normals are -n and n, so h must lean to the side of n for them to point out of the
  // solid.
  QUELLON_ASSERT(dot(n, h) > 0.0, "extrusion frame must be right-handed: (u x v) . h > 0");
  // Outer loop counter-clockwise, holes clockwise.
  auto oriented = [](std::span<const Point2> loop, Sign wanted) {
    const Sign s = polygon::orientation2d(loop);
    QUELLON_ASSERT(s != Sign::Zero, "degenerate polygon ring");
    polygon::Loop out(loop.begin(), loop.end());
    if (s != wanted) std::reverse(out.begin(), out.end());
    return out;
  };
  std::vector<polygon::Loop> loops{oriented(outer, Sign::Positive)};
  for (const auto& hole : holes) loops.push_back(oriented(hole, Sign::Negative));
  // This span views the storage of loops, so loops must not grow from here on.
  const std::span<const polygon::Loop> hole_loops(loops.data() + 1, loops.size() - 1);
  // One triangulation serves both caps, so they are split alike.
  const auto triangles2 = polygon::triangulate(loops[0], hole_loops);

  const PlaneFrame frame{o, u, v};
  auto at = [&](const Point2& p) { return frame.point_at(p[0], p[1]); };
  FacetedSolid solid;
  std::vector<Tri> triangles;
  triangles.reserve(triangles2.size());

  // Swapping the last two corners turns the bottom triangles to face -n; its loops are reversed
  // for the same reason.
  for (const auto& t : triangles2) triangles.push_back({{at(t[0]), at(t[2]), at(t[1])}});
  std::vector<std::vector<Vec3>> bottom_holes;
  for (const auto& hole : hole_loops) bottom_holes.push_back(reversed(extrude_lift(frame, hole)));
  solid.push_carrier({Carrier::Plane{o, scale(n, -1.0)}});
  solid.push_face(PlanarFacet::with_holes(reversed(extrude_lift(frame, loops[0])), std::move(bottom_holes)), triangles,
                  0);

  triangles.clear();
  for (const auto& t : triangles2) triangles.push_back({{add(at(t[0]), h), add(at(t[1]), h), add(at(t[2]), h)}});
  std::vector<std::vector<Vec3>> top_holes;
  for (const auto& hole : hole_loops) top_holes.push_back(extrude_lift(frame, hole, h));
  solid.push_carrier({Carrier::Plane{add(o, h), n}});
  solid.push_face(PlanarFacet::with_holes(extrude_lift(frame, loops[0], h), std::move(top_holes)), triangles, 1);

  for (const auto& loop : loops)
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const Vec3 a = at(loop[i]), b = at(loop[(i + 1) % loop.size()]);
      const Vec3 bh = add(b, h), ah = add(a, h);
      // Edge × h points away from the material on all loops. On a counter-clockwise square an edge
      // along +x with h along +z gives -y, which is outside; a clockwise hole makes the same
      // product point into the hole.
      const std::uint32_t id = solid.push_carrier({Carrier::Plane{a, cross(sub(b, a), h)}});
      // The quad is split along a–bh. A square without holes ends with 2 + 4 faces.
      const Tri side[2] = {{{a, b, bh}}, {{a, bh, ah}}};
      solid.push_face(PlanarFacet::make({a, b, bh, ah}), side, id);
    }
  return solid;
}

}  // namespace prim
}  // namespace tessark
