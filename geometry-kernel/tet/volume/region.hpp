#pragma once
// CheckTets: the Delaunay tetrahedralisation of one region's surface points that the
// region check keeps from round to round and hands to the constrained
// tetrahedralisation at the end. The surface may be renumbered between rounds, so its
// points are recognised by the exact bit patterns of their coordinates.
#include <absl/container/flat_hash_map.h>

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "geometry-kernel/geom/vec3.hpp"
#include "geometry-kernel/tet/volume/delaunay.hpp"

namespace tessark {

struct CheckTets {
  // Point i is vertex i + 4 of `delaunay` (0..3 are its enclosing vertices).
  std::vector<Vec3> points;
  // Its box_min and box_max are the box of the points it was built from.
  RegionTets delaunay;
};

// A point's coordinates as their exact 64-bit patterns (-0.0 and 0.0 differ).
using CoordBits = std::array<std::uint64_t, 3>;

inline CoordBits coord_bits(const Vec3& p) {
  return {std::bit_cast<std::uint64_t>(p[0]), std::bit_cast<std::uint64_t>(p[1]), std::bit_cast<std::uint64_t>(p[2])};
}

// Surface points by their exact coordinates, to vertex numbers.
using CoordMap = absl::flat_hash_map<CoordBits, std::uint32_t>;

}  // namespace tessark
