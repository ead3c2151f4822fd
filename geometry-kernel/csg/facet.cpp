/*
 * Builds planar facets, reverses them, finds the axis to project them along, tests convexity and
 * cuts the outer loop into a fan. The projection is the base of the convexity test: floating point
 * only ranks the candidate axes, and an exact area sum then accepts one and gives the loop's
 * orientation in it. Corner turns are compared with that orientation, so loops of either winding
 * work. Holes are carried along but take no part in these computations.
 */
#include "geometry-kernel/csg/facet.hpp"

#include <algorithm>
#include <cmath>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/predicates.hpp"
#include "geometry-kernel/exact/scalar.hpp"

namespace tessark {

PlanarFacet PlanarFacet::make(std::vector<Vec3> outer) { return with_holes(std::move(outer), {}); }

PlanarFacet PlanarFacet::with_holes(std::vector<Vec3> outer, std::vector<std::vector<Vec3>> holes) {
  QUELLON_ASSERT(outer.size() >= 3, "planar facet needs at least 3 vertices");
  for (const auto& h : holes) QUELLON_ASSERT(h.size() >= 3, "hole loop needs at least 3 vertices");
  return {std::move(outer), std::move(holes)};
}

PlanarFacet PlanarFacet::reversed() const {
  // Lengths do not change, so the size checks of with_holes need no repeat.
  PlanarFacet r{{outer.rbegin(), outer.rend()}, {}};
  r.holes.reserve(holes.size());
  for (const auto& h : holes) r.holes.emplace_back(h.rbegin(), h.rend());
  return r;
}

namespace {

// Whether every point of the loop lies on one line (or they all coincide).
bool collinear(std::span<const Vec3> loop) {
  const Vec3& p = loop[0];
  const auto other = std::find_if(loop.begin(), loop.end(), [&](const Vec3& q) { return q != p; });
  if (other == loop.end()) return true;
  // With p and *other distinct, r is on their line exactly when the orientation vanishes in all
  // three projections; one alone could be edge-on.
  for (const Vec3& r : loop)
    for (Axis axis : {Axis::X, Axis::Y, Axis::Z})
      if (orient2d_axis(p, *other, r, axis) != Sign::Zero) return false;
  return true;
}

}  // namespace

Projection PlanarFacet::projection() const {
  const std::size_t n = outer.size();
  Vec3 normal = vec3::newell_normal(outer);
  if (!std::isfinite(normal[0]) || !std::isfinite(normal[1]) || !std::isfinite(normal[2]))
    normal = vec3::newell_normal(scaled_to_unit(outer));  // huge coordinates: the same normal, scaled down
  for (Axis axis : axes_by_normal(normal)) {
    // The cyclic order (Y gives u = z, v = x) keeps the area's sign equal to that of the normal's
    // component on this axis.
    int k = static_cast<int>(axis), u = (k + 1) % 3, v = (k + 2) % 3;
    // Twice the signed area in the plane: the sum of a_i b_j - a_j b_i, exactly.
    Exact area;
    for (std::size_t i = 0; i < n; ++i) {
      const Vec3& p = outer[i];
      const Vec3& q = outer[(i + 1) % n];
      Exact term = Exact::from_f64(p[u]) * Exact::from_f64(q[v]) + (Exact::from_f64(q[u]) * Exact::from_f64(p[v])).neg();
      area = area + term;
    }
    Sign s = area.sign();
    // Rounding can misrank the axes, so a zero area moves on to the next one.
    if (s != Sign::Zero) return {axis, s};
  }
  // All three areas are zero here. A symmetric bow-tie such as (0,0), (1,1), (1,0), (0,1) gets
  // this far without being collinear.
  if (collinear(outer)) quellon::internal_error("degenerate (collinear) planar facet: " + to_text(*this));
  quellon::internal_error("planar facet of zero area (its outer loop crosses or runs back over itself): " +
                          to_text(*this));
}

bool PlanarFacet::is_convex() const {
  const Projection proj = projection();
  const std::size_t n = outer.size();
  // Corner j % n is tested between its neighbours; for n = 4 the last step takes points 3, 0, 1.
  for (std::size_t j = 1; j <= n; ++j) {
    Sign s = orient2d_projected(ExactPoint(outer[j - 1]), ExactPoint(outer[j % n]), ExactPoint(outer[(j + 1) % n]),
                                static_cast<int>(proj.axis));
    QUELLON_ASSERT(s != Sign::Undefined, "explicit points are always valid");
    if (s == flip(proj.orientation)) return false;
  }
  return true;
}

std::vector<Tri> PlanarFacet::fan_triangles() const {
  std::vector<Tri> fan;
  // Five points give (0,1,2), (0,2,3), (0,3,4), each in the loop's order.
  for (std::size_t k = 2; k < outer.size(); ++k) fan.push_back({{outer[0], outer[k - 1], outer[k]}});
  return fan;
}

std::string to_text(const PlanarFacet& f) {
  std::string out = "[";
  for (std::size_t i = 0; i < f.outer.size(); ++i) {
    if (i) out += ", ";
    out += to_text(f.outer[i]);
  }
  return out + "]";
}

}  // namespace tessark
