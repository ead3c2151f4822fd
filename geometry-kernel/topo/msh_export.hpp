#pragma once
// Gmsh MSH 4.1 ASCII export: nodes on the model entities they lie on, the elements of
// the entities in a physical group (of all, when there is none), entity bounding boxes
// and physical groups.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/file_writer.hpp"
#include "common/result.hpp"
#include "geometry-kernel/tet/volume_mesh.hpp"

namespace tessark::msh_export {

struct KeptTet {
  std::array<std::uint64_t, 4> corners{};
  std::uint32_t region = 0;
};

// A physical group of surfaces: its number and the 0-based surface indices it holds.
struct FaceGroupRecord {
  std::string name;
  std::uint32_t number = 0;
  std::uint8_t dim = 2;
  std::vector<std::uint32_t> surfaces;
};

// Physical number and name of a region that belongs to a volume group.
struct RegionGroup {
  std::uint32_t number = 0;
  std::string name;
};
using RegionMap = std::map<std::uint32_t, RegionGroup>;

// Entity key: (dimension, tag).
using EntityKey = std::pair<std::uint8_t, std::uint32_t>;

// The physical numbers of one entity: for a surface the face tag of its triangles,
// for a volume its group number (or its own tag), then every face group holding it.
std::vector<std::uint32_t> entity_physicals(const EntityKey& key,
                                            const std::map<std::uint32_t, std::uint32_t>& surface_tags,
                                            const RegionMap& regions,
                                            std::span<const FaceGroupRecord> face_groups);

// Writes the whole file. Elements of entities outside every physical group are left
// out when there is any group, as gmsh does. Point indices out of range are internal errors; the first
// write failure is returned (what was written stays in the file).
quellon::Status write_msh41(std::span<const std::array<double, 3>> points,
                            std::span<const PointTag> point_tags, std::span<const KeptTet> tets,
                            std::span<const BoundaryTri> triangles,
                            std::span<const FeatureSeg> features,
                            std::span<const FaceGroupRecord> face_groups, const RegionMap& regions,
                            quellon::FileWriter& out);

}  // namespace tessark::msh_export
