/*
 * Splits a triangle complex into connected faces and finds a surface for a face. A union-find pass
 * over shared sides merges triangles whose sheet, complex face and region pair agree, then a
 * second pass in ascending triangle order numbers the classes and collects their facets.
 * group_faces works on a side map of the form triangle_sides builds. The surface functions read a
 * finished face's facets together with its carrier, and give nothing when a flat face's corners
 * stray beyond the tolerance.
 */
#include "geometry-kernel/brep/face_groups.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/internal_error.hpp"

namespace tessark::build {

// Comparing the smaller and the larger ids separately makes (2, 5) equal to (5, 2), so neighbours
// with opposite orientation can still join one face.
bool same_region_pair(const RegionPair& a, const RegionPair& b) {
  return std::min(a.front, a.back) == std::min(b.front, b.back) &&
         std::max(a.front, a.back) == std::max(b.front, b.back);
}

// The first loop finds the root, the second repoints the nodes passed: with parents 3→2→1→0, a
// call on 3 leaves 3, 2 and 1 pointing straight at 0.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x) {
  std::size_t root = x;
  while (parent[root] != root) root = parent[root];
  while (parent[x] != root) x = std::exchange(parent[x], root);
  return root;
}

VertexPairMap triangle_sides(const Plc& plc) {
  VertexPairMap sides;
  for (std::size_t t = 0; t < plc.triangles.size(); ++t) {
    const PlcTriangle& tri = plc.triangles[t];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = tri[k], b = tri[(k + 1) % 3];
      sides[{std::min(a, b), std::max(a, b)}].push_back(static_cast<std::uint32_t>(t));
    }
  }
  return sides;
}

FaceGroups group_faces(const Plc& plc, const VertexPairMap& sides) {
  const std::size_t n = plc.triangles.size();
  QUELLON_ASSERT(plc.triangle_sheets.size() == n && plc.triangle_faces.size() == n &&
                     plc.triangle_regions.size() == n,
                 "per-triangle lists of the complex differ in length");
  std::vector<std::size_t> parent(n);
  for (std::size_t t = 0; t < n; ++t) parent[t] = t;
  // A side can have more than two triangles, so each pair on it is tested; of three triangles, two
  // may join while the third stays apart. The order in which sides are visited does not change the
  // classes or their roots.
  sides.for_each([&](const VertexPair&, const std::vector<std::uint32_t>& list) {
    for (std::size_t i = 0; i < list.size(); ++i)
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        const std::uint32_t s = list[i], t = list[j];
        if (plc.triangle_sheets[s] != plc.triangle_sheets[t] || plc.triangle_faces[s] != plc.triangle_faces[t] ||
            !same_region_pair(plc.triangle_regions[s], plc.triangle_regions[t]))
          continue;
        const std::size_t rs = find_root(parent, s), rt = find_root(parent, t);
        // The smaller root stays: every class is rooted at its smallest triangle.
        if (rs != rt) parent[std::max(rs, rt)] = std::min(rs, rt);
      }
  });
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  FaceGroups groups;
  groups.triangle_face.assign(n, kNone);
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t r = find_root(parent, t);
    // kNone at the root marks a class that has no face yet. If triangles 0 and 2 are joined and 1
    // stands alone, face 0 gets facets 0 and 2, and face 1 gets facet 1.
    if (groups.triangle_face[r] == kNone) {
      const std::uint32_t plc_face = plc.triangle_faces[t];
      BrepFace face;
      face.regions = plc.triangle_regions[t];
      // Provisional: face_loops later overwrites surface with the face's own index, while plc_face
      // keeps the complex face for carrier lookups.
      face.surface = plc_face;
      face.sheet = plc.triangle_sheets[t];
      face.plc_face = plc_face;
      face.solid = at(plc.face_solids, plc_face, "complex face");
      // The value is dropped; the lookup is made for its index check, as face_surface and
      // final_surface read the same carrier later.
      at(plc.carriers, plc_face, "complex face");
      groups.triangle_face[r] = static_cast<std::uint32_t>(groups.faces.size());
      groups.faces.push_back(std::move(face));
    }
    groups.triangle_face[t] = groups.triangle_face[r];
    groups.faces[groups.triangle_face[t]].facets.push_back(static_cast<std::uint32_t>(t));
  }
  return groups;
}

std::optional<FacetPlane> plane_of_facets(std::span<const std::uint32_t> facets, const Carrier& carrier,
                                          const Plc& plc, double tol) {
  std::optional<FacetPlane> plane;
  if (const auto own = carrier.as_plane()) {
    plane = FacetPlane{own->origin, own->normal};
  } else {
    for (std::uint32_t t : facets) {
      const auto p = facet_corners(plc, t);
      const Vec3 n = vec3::cross(vec3::sub(p[1], p[0]), vec3::sub(p[2], p[0]));
      const double n2 = vec3::dot(n, n);
      // n is as long as twice the facet's area, so facets with an area below 5e-13 are passed over
      // as too thin to give a direction.
      if (n2 >= 1e-24) {
        plane = FacetPlane{p[0], vec3::scale(n, 1.0 / std::sqrt(n2))};
        break;
      }
    }
  }
  if (!plane) return std::nullopt;
  // The comparison is a negated <=, so a NaN distance also rejects the plane.
  for (std::uint32_t t : facets)
    for (const Vec3& q : facet_corners(plc, t))
      if (!(std::fabs(vec3::dot(vec3::sub(q, plane->origin), plane->normal)) <= tol)) return std::nullopt;
  return plane;
}

std::optional<Surface> face_surface(const BrepFace& face, const Plc& plc, double tol) {
  const Carrier& carrier = at(plc.carriers, face.plc_face, "complex face");
  if (face.facets.empty()) return std::nullopt;
  const auto p = facet_corners(plc, face.facets.front());
  switch (carrier.kind()) {
    case CarrierKind::Discrete:
      return std::nullopt;
    case CarrierKind::Plane:
    case CarrierKind::Facets: {
      const auto plane = plane_of_facets(face.facets, carrier, plc, tol);
      if (!plane) return std::nullopt;
      return Carrier{Carrier::Plane{plane->origin, plane->normal}}.to_surface(p);
    }
    default:
      return carrier.to_surface(p);
  }
}

std::vector<std::optional<Surface>> face_surfaces(std::span<const BrepFace> faces, const Plc& plc, double tol) {
  std::vector<std::optional<Surface>> surfaces;
  surfaces.reserve(faces.size());
  for (const BrepFace& face : faces) surfaces.push_back(face_surface(face, plc, tol));
  return surfaces;
}

}  // namespace tessark::build
