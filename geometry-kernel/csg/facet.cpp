#include "geometry-kernel/csg/facet.hpp"

#include <algorithm>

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
  PlanarFacet r{{outer.rbegin(), outer.rend()}, {}};
  r.holes.reserve(holes.size());
  for (const auto& h : holes) r.holes.emplace_back(h.rbegin(), h.rend());
  return r;
}

Projection PlanarFacet::projection() const {
  std::size_t n = outer.size();
  for (Axis axis : axes_by_normal(vec3::newell_normal(outer))) {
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
    if (s != Sign::Zero) return {axis, s};
  }
  quellon::internal_error("degenerate (collinear) planar facet: " + to_text(*this));
}

bool PlanarFacet::is_convex() const {
  const Projection proj = projection();
  const std::size_t n = outer.size();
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
