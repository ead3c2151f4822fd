#pragma once
// A mesh file taken as the whole geometry (mesh mode): the volume mesh as the MSH
// reader gives it and its named groups, on which materials and physics are placed.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"
#include "geom/extent.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon {

// One named group of a loaded mesh: for a volume group (dim 3) the region tags that
// carry the name, for a face group (dim 2) the face ids of its boundary triangles.
struct LoadedGroup {
  std::string name;
  std::vector<std::uint32_t> ids;
  std::uint8_t dim = 0;
};

struct LoadedMesh {
  tessark::VolumeMesh volume;
  std::vector<LoadedGroup> groups;  // volume groups first, then face groups
};

// The group whose names a tag group lists: the tag and the group names placed under it.
struct GroupNames {
  Tag tag = 0;
  std::vector<std::string> names;
};

namespace loaded_mesh {

// The named groups of a volume mesh read from a file: the regions by name ("region_{}"
// for an unnamed one; regions of one name form one group), then the face groups of its
// boundary triangles by ascending tag (unnamed: "group_2_{}"), then the reader's
// further named face groups; a face group of a name already listed (one physical group
// that is some surfaces' first tag and others' second) joins that group.
std::vector<LoadedGroup> groups_of(const tessark::VolumeMesh& volume);

// The smallest box around the mesh's nodes, NaN coordinates passed over; a mesh
// without nodes gives (+inf, +inf, +inf, -inf, -inf, -inf).
Box6 node_bbox(const tessark::VolumeMesh& volume);

// The box of a group's nodes: those of the tetrahedra in its regions (dim 3), else of
// the boundary triangles on its faces; empty like node_bbox when it has none.
Box6 group_bbox(const tessark::VolumeMesh& volume, const LoadedGroup& group);

}  // namespace loaded_mesh

// The first group named `name`, or the ValueError "no physical group "{}" in the
// mesh; available: {}" listing every group in file order.
Result<const LoadedGroup*> find_mesh_group(std::span<const LoadedGroup> groups, std::string_view name);

// Per item, in order, the ids of the groups it names, each id once, under the item's
// tag; every named group must have dimension `dim` ("group {} is {}-D, expected {}-D").
// The first failure ends the call.
Result<std::vector<GroupIds>> resolve_group_tags(std::span<const GroupNames> items,
                                                 std::span<const LoadedGroup> groups,
                                                 std::uint8_t dim);

}  // namespace quellon
