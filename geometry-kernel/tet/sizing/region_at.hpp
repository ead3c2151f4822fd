#pragma once
// The region of the complex that holds a point, by the parity of exact ray crossings:
// every clean crossing of a triangle between two regions toggles both; the smallest
// region left open holds the point (0 outside every region).
#include <cstdint>

#include "geometry-kernel/brep/index.hpp"
#include "geometry-kernel/geom/scene/plc.hpp"
#include "geometry-kernel/geom/vec3.hpp"

namespace tessark::tree {

// The complex, its facet index (one facet per triangle, in triangle order) and the box
// of its vertices.
struct RegionLocator {
  const Plc& plc;
  const BrepIndex& facets;
  Vec3 box_min{};
  Vec3 box_max{};
};

// The target of ray attempt k from x: beyond the box in +x, within 1 % of the box's
// largest extent (at least 1) of x in y and z.
Vec3 ray_target(const RegionLocator& where, const Vec3& x, std::uint64_t attempt);

// The region holding x. A ray that touches an edge, a vertex or a triangle's plane is
// replaced by the next attempt's; after 32 attempts the call stops with the internal
// error "no generic ray target found in 32 attempts".
std::uint32_t region_at(const RegionLocator& where, const Vec3& x);

}  // namespace tessark::tree
