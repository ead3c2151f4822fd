#include "geometry-kernel/model/box_wedge.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "geometry-kernel/geom/prim/extrude.hpp"

namespace tessark {

namespace {

using quellon::fail;

// A box face: its corners as indices bx + 2by + 4bz, counter-clockwise seen from
// outside, and its outward normal.
struct BoxFace {
  std::array<int, 4> corners;
  Vec3 normal;
};

// The faces in id order, the order of the role names "-z", "+z", "-y", "+y", "-x", "+x".
constexpr std::array<BoxFace, 6> kBoxFaces{{
    {{0, 2, 3, 1}, {0, 0, -1}},
    {{4, 5, 7, 6}, {0, 0, 1}},
    {{0, 1, 5, 4}, {0, -1, 0}},
    {{2, 6, 7, 3}, {0, 1, 0}},
    {{0, 4, 6, 2}, {-1, 0, 0}},
    {{1, 3, 7, 5}, {1, 0, 0}},
}};

bool finite_point(const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

}  // namespace

PrimitiveResult build_box(const PrimitiveSpec::Box& box) {
  const Vec3& lo = box.position;
  const Vec3 hi = vec3::add(lo, box.size);
  if (!(lo[0] < hi[0] && lo[1] < hi[1] && lo[2] < hi[2])) return fail(std::string("box must have positive extent"));
  if (!(finite_point(lo) && finite_point(hi))) return fail(std::string("box must be finite"));
  std::array<Vec3, 8> corner;
  for (int i = 0; i < 8; ++i) corner[i] = {(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]};
  FacetedSolid solid;
  for (const BoxFace& f : kBoxFaces) {
    const Vec3 &q0 = corner[f.corners[0]], &q1 = corner[f.corners[1]], &q2 = corner[f.corners[2]],
               &q3 = corner[f.corners[3]];
    const std::uint32_t id = solid.push_carrier({Carrier::Plane{q0, f.normal}});
    const std::array<Tri, 2> triangles{{{{q0, q1, q2}}, {{q0, q2, q3}}}};
    solid.push_face(PlanarFacet::make({q0, q1, q2, q3}), triangles, id);
  }
  return solid;
}

PrimitiveResult build_wedge(const PrimitiveSpec::Wedge& wedge) {
  const double dx = wedge.size[0], dy = wedge.size[1], dz = wedge.size[2], top = wedge.top_x;
  if (!(dx > 0.0 && dy > 0.0 && dz > 0.0)) return fail(std::string("wedge must have positive extent"));
  if (!(top >= 0.0 && top <= dx)) return fail(std::string("top_x must lie in [0, dx]"));
  if (!(finite_point(wedge.size) && finite_point(wedge.position))) return fail(std::string("wedge must be finite"));
  // (a, b) lies at position + a·z + b·x: the profile in (z, x).
  std::vector<Point2> profile{{0, 0}, {0, dx}};
  if (top > 0.0) profile.push_back({dz, top});
  profile.push_back({dz, 0});
  return prim::extrude(profile, {}, wedge.position, {0, 0, 1}, {1, 0, 0}, {0, dy, 0});
}

}  // namespace tessark
