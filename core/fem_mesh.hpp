#pragma once
// The solver mesh built from the mesher's volume mesh: excluded regions left out,
// nodes renumbered in order of first use, tetrahedra positively oriented, and the
// model's face and volume groups mapped onto triangles and tetrahedra.
#include <cstdint>
#include <span>
#include <vector>

#include "core/mesh.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon {

// One group of the model resolved to the volume mesh's ids: surface ids for a face
// group, region ids for a volume group.
struct GroupIds {
  std::int32_t tag = 0;
  std::vector<std::uint32_t> ids;
};

// The payload of the Python class FemMesh.
struct FemMesh {
  TetMesh mesh;

  // Fills the volume mesh's topology cell on first use and changes nothing else in it.
  static TetMesh from_volume_mesh(const tessark::VolumeMesh& volume,
                                  std::span<const GroupIds> face_group_ids,
                                  std::span<const GroupIds> volume_group_ids,
                                  std::span<const std::uint32_t> excluded_regions);
};

namespace fem_mesh {

// Whether tetrahedron `t` of `volume` is outside every excluded region.
bool keeps_tet(std::span<const std::uint32_t> excluded_regions, const tessark::VolumeMesh& volume,
               std::size_t t);

// The quality figures of the tetrahedra the solver mesh keeps (those outside every
// excluded region), from the report of the whole volume mesh: the smallest dihedral
// angle in degrees (the largest double when none is kept) and the number of slivers.
struct KeptQuality {
  double min_dihedral_deg = 0.0;
  std::uint64_t slivers = 0;
};
KeptQuality kept_quality(const tessark::VolumeMesh& volume, const tessark::MeshQuality& quality,
                         std::span<const std::uint32_t> excluded_regions);

}  // namespace fem_mesh
}  // namespace quellon
