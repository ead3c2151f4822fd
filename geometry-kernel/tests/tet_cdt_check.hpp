#pragma once
// A tiling check of a constrained tetrahedralisation, independent of how it was built:
// every tetrahedron positive (exact orientation), each boundary triangle a face of
// exactly one tetrahedron on its positive side, every other face shared by exactly two
// tetrahedra in opposite orientations, and the tetrahedra's exact (GMP) volumes adding
// up to the volume the triangles enclose. Positive tetrahedra glued this way cover the
// region once, so the check proves the result a tetrahedralisation of the region.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <span>
#include <string>
#include <vector>

#include "geometry-kernel/tests/exact_oracle.hpp"
#include "geometry-kernel/tet/predicates.hpp"
#include "geometry-kernel/tet/volume/cdt.hpp"

namespace tessark::testing {

// det[a; b; c], exactly: six times the signed volume of the cone from the origin.
inline mpq_class det3(const Vec3& a, const Vec3& b, const Vec3& c) {
  const mpq_class ax = q(a[0]), ay = q(a[1]), az = q(a[2]), bx = q(b[0]), by = q(b[1]), bz = q(b[2]), cx = q(c[0]),
                  cy = q(c[1]), cz = q(c[2]);
  return ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx);
}

// Six times the volume the triangles enclose (each listed with the region on its
// positive side; a triangle listed twice counts once).
inline mpq_class enclosed_six_volume(std::span<const Vec3> points, std::span<const cdt::Triple> triangles) {
  absl::flat_hash_set<cdt::Triple> seen;
  mpq_class total = 0;
  for (const cdt::Triple& t : triangles)
    if (seen.insert(tets::rotated_key(t)).second) total += det3(points[t[0]], points[t[1]], points[t[2]]);
  return total;
}

// What is wrong with the tetrahedra as a tetrahedralisation of the region (empty when
// nothing is). `six_volume` receives six times their exact volume.
inline std::string tiling_fault(std::span<const Vec3> points, std::span<const cdt::Triple> triangles, const CdtTets& r,
                                mpq_class* six_volume = nullptr) {
  auto at = [&](std::uint32_t v) -> const Vec3* {
    if (v < cdt::NEW_POINT_BASE) return v < points.size() ? &points[v] : nullptr;
    return v - cdt::NEW_POINT_BASE < r.new_points.size() ? &r.new_points[v - cdt::NEW_POINT_BASE] : nullptr;
  };
  absl::flat_hash_set<cdt::Triple> boundary;
  for (const cdt::Triple& t : triangles) boundary.insert(tets::rotated_key(t));
  absl::flat_hash_map<cdt::Triple, int> faces;
  mpq_class total = 0;
  for (std::size_t k = 0; k < r.tets.size(); ++k) {
    const TetCorners& c = r.tets[k];
    const Vec3 *p0 = at(c[0]), *p1 = at(c[1]), *p2 = at(c[2]), *p3 = at(c[3]);
    if (!p0 || !p1 || !p2 || !p3) return "tetrahedron " + std::to_string(k) + " has a corner out of range";
    if (predicates::orient3d_sign(*p0, *p1, *p2, *p3) <= 0) return "tetrahedron " + std::to_string(k) + " is not positive";
    // det(p0 - p3, p1 - p3, p2 - p3), expanded so the face terms cancel exactly.
    total += det3(*p0, *p1, *p2) - det3(*p1, *p2, *p3) + det3(*p0, *p2, *p3) - det3(*p0, *p1, *p3);
    for (unsigned f = 0; f < 4; ++f) ++faces[tets::rotated_key(tets::face_corners(c, f))];
  }
  for (const cdt::Triple& b : boundary) {
    const auto it = faces.find(b);
    if (it == faces.end() || it->second != 1)
      return "boundary triangle (" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ", " + std::to_string(b[2]) +
             ") is a face of " + std::to_string(it == faces.end() ? 0 : it->second) + " tetrahedra";
  }
  for (const auto& [f, count] : faces) {
    const cdt::Triple rev = tets::rotated_key({f[0], f[2], f[1]});
    if (count != 1) return "a face is used " + std::to_string(count) + " times in one orientation";
    if (boundary.contains(f)) {
      if (faces.contains(rev) && !boundary.contains(rev)) return "a tetrahedron lies outside a boundary triangle";
    } else if (!faces.contains(rev) || boundary.contains(rev)) {
      return "an inner face (" + std::to_string(f[0]) + ", " + std::to_string(f[1]) + ", " + std::to_string(f[2]) +
             ") has no tetrahedron on its other side";
    }
  }
  if (six_volume) *six_volume = total;
  if (total != enclosed_six_volume(points, triangles)) return "the volumes do not add up to the enclosed volume";
  return {};
}

}  // namespace tessark::testing
