/*
 * Builds circular solids as triangles plus exact carriers. The three public builders check their
 * arguments and pass them to one shared routine, which computes the point rings first, then emits
 * the side, the top when it has a radius, and the bottom. Side and caps index the same rings, so
 * their corners agree bit for bit. The order in which carriers are pushed fixes the face numbers.
 */
#include "geometry-kernel/geom/prim/cone.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include "common/internal_error.hpp"

namespace tessark::prim {

namespace {

using namespace vec3;

// The side carrier: a Cylinder for equal radii, else the Cone through both rings.
Carrier side_carrier(const Vec3& o, const Vec3& h, double r0, double r1) {
  if (r0 == r1) return Carrier::cylinder(o, h, r0);
  // s is where the radius reaches zero, in multiples of h. Radii 2 and 1 give s = 2, so the apex
  // is o + 2h; radii 1 and 2 give s = -1, an apex below the base.
  const double s = r0 / (r0 - r1);
  // Scaling by -s makes the axis run from the apex towards the wider end in both cases.
  const Vec3 axis = scale(h, -s);
  return {Carrier::Cone{add(o, scale(h, s)), axis, axis_reference(axis), r0 / (std::abs(s) * norm(h))}};
}

// Rings 0..k, each counter-clockwise seen from the tip of h.
std::vector<std::vector<Vec3>> rings(const Vec3& o, const Vec3& h, std::size_t m, std::size_t k, double r0, double r1) {
  const auto [u, v] = frame_from_axis(h);
  std::vector<std::vector<Vec3>> out(k + 1, std::vector<Vec3>(m));
  for (std::size_t i = 0; i <= k; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(k);
    const Vec3 c = add(o, scale(h, t));
    const double r = r0 + (r1 - r0) * t;
    for (std::size_t j = 0; j < m; ++j) {
      const double phi = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(m);
      out[i][j] = add(c, scale(add(scale(u, std::cos(phi)), scale(v, std::sin(phi))), r));
    }
  }
  return out;
}

// Arguments checked by the callers.
FacetedSolid frustum(const Vec3& o, const Vec3& h, std::size_t m, std::size_t k, double r0, double r1) {
  const auto ring = rings(o, h, m, k, r0, r1);
  const Vec3 top = add(o, h);
  FacetedSolid solid;
  const std::uint32_t side = solid.push_carrier(side_carrier(o, h, r0, r1));
  for (std::size_t i = 0; i < k; ++i) {
    const auto& a = ring[i];
    const auto& b = ring[i + 1];
    // With r1 = 0 the last ring collapses onto top, so a second triangle per segment would have no
    // area. For m = 8, k = 2 the pointed side has 16 + 8 triangles.
    const bool apex_row = i + 1 == k && r1 == 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t jn = (j + 1) % m;
      if (apex_row) {
        solid.triangles.push_back({{a[j], a[jn], top}});
        solid.triangle_faces.push_back(side);
      } else {
        solid.triangles.push_back({{a[j], a[jn], b[jn]}});
        solid.triangles.push_back({{a[j], b[jn], b[j]}});
        solid.triangle_faces.insert(solid.triangle_faces.end(), 2, side);
      }
    }
  }
  std::vector<Tri> fan(m);
  if (r1 > 0.0) {
    const auto& b = ring[k];
    const std::uint32_t id = solid.push_carrier({Carrier::Plane{top, h}});
    for (std::size_t j = 0; j < m; ++j) fan[j] = {{top, b[j], b[(j + 1) % m]}};
    solid.push_face(PlanarFacet::make(b), fan, id);
  }
  const auto& a = ring[0];
  const std::uint32_t id = solid.push_carrier({Carrier::Plane{o, scale(h, -1.0)}});
  // Swapped corners and the reversed loop below make the base face against h, while the top keeps
  // the ring order.
  for (std::size_t j = 0; j < m; ++j) fan[j] = {{o, a[(j + 1) % m], a[j]}};
  solid.push_face(PlanarFacet::make(std::vector<Vec3>(a.rbegin(), a.rend())), fan, id);
  return solid;
}

constexpr const char* kRadii = "radii must be positive (top may be 0)";

}  // namespace

std::pair<Vec3, Vec3> frame_from_axis(const Vec3& axis) {
  const double length2 = dot(axis, axis);
  QUELLON_ASSERT(length2 > 0.0, "axis must be nonzero");
  const Vec3 n = scale(axis, 1.0 / std::sqrt(length2));
  const double ax = std::abs(n[0]), ay = std::abs(n[1]), az = std::abs(n[2]);
  // The smallest component of a unit vector has a square of at most 1/3, so n × e is never shorter
  // than √(2/3) and can be normalised. Axis (0, 0, 5) picks x and yields u = (0, 1, 0), v = (-1,
  // 0, 0).
  const Vec3 e = (ax <= ay && ax <= az) ? Vec3{1, 0, 0} : (ay <= az ? Vec3{0, 1, 0} : Vec3{0, 0, 1});
  const Vec3 c = cross(n, e);
  const Vec3 u = scale(c, 1.0 / norm(c));
  return {u, cross(n, u)};
}

FacetedSolid cone(const Vec3& o, const Vec3& h, std::size_t m, std::size_t k, double r0, double r1) {
  QUELLON_ASSERT(m >= 3 && k >= 1, "need >= 3 segments and >= 1 row");
  QUELLON_ASSERT(r0 > 0.0 && r1 >= 0.0, kRadii);
  return frustum(o, h, m, k, r0, r1);
}

FacetedSolid cylinder(const Vec3& o, const Vec3& h, std::size_t m, std::size_t k, double r) {
  QUELLON_ASSERT(m >= 3 && k >= 1, "need >= 3 segments and >= 1 row");
  QUELLON_ASSERT(r > 0.0, "assertion failed: radius > 0.0");
  // Passing r twice makes the exact equality test in side_carrier hold.
  return frustum(o, h, m, k, r, r);
}

FacetedSolid revolved_body(const Vec3& o, const Vec3& h, std::size_t m, double r0, double r1) {
  QUELLON_ASSERT(m >= 3, "need at least 3 segments");
  QUELLON_ASSERT(r0 > 0.0 && r1 >= 0.0, kRadii);
  return frustum(o, h, m, 1, r0, r1);
}

}  // namespace tessark::prim
