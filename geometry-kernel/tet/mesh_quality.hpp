#pragma once
// The quality report of a volume mesh: smallest dihedral angles, slivers, radius-edge
// ratio, longest edge and per-region figures.
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "geometry-kernel/index.hpp"

namespace tessark {

struct VolumeMesh;

struct RegionQuality {
  std::uint32_t region = 0;
  double min_dihedral_deg = std::numeric_limits<double>::max();
  std::uint64_t tets = 0;
  double volume = 0.0;
};

struct MeshQuality {
  std::uint64_t tets = 0;
  double min_dihedral_deg = std::numeric_limits<double>::max();  // degrees
  double mean_min_dihedral_deg = 0.0;
  std::array<std::uint64_t, 18> histogram{};  // 10-degree bins, the last open-ended
  std::vector<std::uint64_t> slivers;         // smallest dihedral below 10 degrees, ascending
  double max_radius_edge = 0.0;
  double longest_edge = 0.0;
  std::uint64_t worst_tet = NONE;
  std::array<double, 3> worst_location{0.0, 0.0, 0.0};
  std::uint32_t worst_region = 0;
  std::vector<RegionQuality> regions;  // regions with tetrahedra, ascending
};

namespace quality {

// Tetrahedra per chunk of the parallel report.
inline constexpr std::size_t REPORT_CHUNK = 16384;

// Measures every tetrahedron of `mesh` on the shared pool; the result is the same for
// any thread count. Point or region indices out of range are internal errors.
MeshQuality report(const VolumeMesh& mesh);

}  // namespace quality
}  // namespace tessark
