#pragma once
// First stage of B-rep recovery: the complex's triangles grouped into faces (same sheet,
// complex face and unordered region pair across a shared side), and the recovery
// surface of a face, the exact surface the later stages measure against.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry-kernel/brep/build.hpp"
#include "geometry-kernel/brep/model.hpp"

namespace tessark::build {

// Faces with empty loops whose `surface` still holds the complex face, and the face of
// every triangle. Faces are numbered by their smallest triangle; facets ascend.
struct FaceGroups {
  std::vector<BrepFace> faces;
  std::vector<std::uint32_t> triangle_face;
};

// Whether the two pairs hold the same regions, in either order.
bool same_region_pair(const RegionPair& a, const RegionPair& b);

// The root of x in a union-find forest; every node on the way then points at it.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x);

// (min, max) of every triangle side → the triangles with that side, ascending (a
// triangle once per side it has on the pair).
VertexPairMap triangle_sides(const Plc& plc);

FaceGroups group_faces(const Plc& plc, const VertexPairMap& sides);

// A plane as origin and unit normal.
struct FacetPlane {
  Vec3 origin{};
  Vec3 normal{};
};

// The carrier's own plane, or (Facets, or a Plane without a usable normal) that of the
// first facet with |n|² ≥ 1e-24; none when a facet corner lies more than tol off it.
std::optional<FacetPlane> plane_of_facets(std::span<const std::uint32_t> facets, const Carrier& carrier,
                                          const Plc& plc, double tol);

// Curved carriers give their surface; a Discrete carrier none; Plane and Facets the
// plane of the facets when every corner lies on it; a face without facets none.
std::optional<Surface> face_surface(const BrepFace& face, const Plc& plc, double tol);

// face_surface of every face, in order.
std::vector<std::optional<Surface>> face_surfaces(std::span<const BrepFace> faces, const Plc& plc, double tol);

}  // namespace tessark::build
