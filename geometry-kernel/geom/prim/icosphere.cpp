/*
 * Refines an icosahedron by repeated edge halving and pushes the corners out to the sphere in one
 * last step. Points are shared by index while refining, then copied into separate triangles on
 * output. All triangles refer to the single sphere carrier, and a final volume check settles their
 * winding.
 */
#include "geometry-kernel/geom/prim/icosphere.hpp"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/internal_error.hpp"
#include "geometry-kernel/geom/prim/signed_volume.hpp"

namespace tessark::prim {

namespace {

using namespace vec3;
using Face = std::array<std::uint32_t, 3>;

constexpr double kGolden = 1.618033988749895;

// The icosahedron: twelve corners of length √(1 + t²) and twenty faces, each
// counter-clockwise seen from outside.
std::vector<Vec3> base_points() {
  // With this t the corners are (±1, ±t, 0) and its rotations, and all edges have length 2, as
  // between points 0 and 1.
  const double t = kGolden;
  return {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
          {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
}

constexpr std::array<Face, 20> kBaseFaces{{{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                           {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                           {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                           {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}}};

}  // namespace

FacetedSolid icosphere(const Vec3& c, std::size_t levels, double r) {
  QUELLON_ASSERT(r > 0.0, "assertion failed: radius > 0.0");
  std::vector<Vec3> points = base_points();
  std::vector<Face> faces(kBaseFaces.begin(), kBaseFaces.end());
  std::vector<Face> next;
  // Keyed by the sorted index pair, because the two faces at an edge walk it in opposite
  // directions and must still get the same midpoint.
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> midpoints;
  // The midpoint of edge ij, appended on first use: the plain average, projected only
  // at the end.
  auto mid = [&](std::uint32_t i, std::uint32_t j) {
    const auto [it, inserted] = midpoints.try_emplace(std::minmax(i, j), static_cast<std::uint32_t>(points.size()));
    if (inserted) points.push_back(scale(add(points[i], points[j]), 0.5));
    return it->second;
  };
  for (std::size_t level = 0; level < levels; ++level) {
    // A split edge does not occur again at the next level, so old entries would only take up room.
    midpoints.clear();
    next.clear();
    next.reserve(4 * faces.size());
    for (const auto& [a, b, cc] : faces) {
      const std::uint32_t ab = mid(a, b), bc = mid(b, cc), ca = mid(cc, a);
      // Three corner triangles and the middle one, each wound like the parent. One level takes 20
      // faces and 12 points to 80 faces and 42 points, one new point for each of the 30 edges.
      next.insert(next.end(), {Face{a, ab, ca}, Face{b, bc, ab}, Face{cc, ca, bc}, Face{ab, bc, ca}});
    }
    std::swap(faces, next);
  }
  FacetedSolid solid;
  solid.push_carrier({Carrier::Sphere{c, {0, 0, 1}, {0, 1, 0}, r}});
  solid.triangles.reserve(faces.size());
  // The result depends on the index alone, so triangles that share a corner get identical
  // coordinates for it.
  auto project = [&](std::uint32_t i) { return add(c, scale(points[i], r / norm(points[i]))); };
  for (const auto& [a, b, cc] : faces) solid.triangles.push_back({{project(a), project(b), project(cc)}});
  solid.triangle_faces.assign(solid.triangles.size(), 0);
  // Guards the winding: the table faces out, so this never turns valid input.
  if (signed_volume(solid.triangles) < 0.0)
    for (Tri& t : solid.triangles) std::swap(t.v[1], t.v[2]);
  return solid;
}

}  // namespace tessark::prim
