#pragma once
// MSH 4.1 output of a meshed geometry with physical groups for its named volume and
// face groups, leaving out the regions that are holes.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/file_writer.hpp"
#include "common/result.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::msh {

// A group's physical number: `number` when not 0 (a geometry writes its tags, so that
// the file's groups carry the numbers its model and group list give), else chosen by
// the writer (a volume group the smallest of its regions, face groups one after
// another above the mesh's largest face tag).
struct VolumeGroup {
  std::string name;
  std::vector<std::int32_t> regions;
  std::uint32_t number = 0;
};
struct FaceGroup {
  std::string name;
  std::vector<std::uint32_t> surfaces;  // 0-based surface indices
  std::uint32_t number = 0;
};

// Writes `mesh` to `out` (left unflushed) and returns the names of the volume groups
// that got no region of their own, in group order; or the first I/O error. A group
// name holding a double quote or a line break is refused before anything is written.
// Each surface of a face group is written in its groups alone: its triangles' face
// tag (a sheet's number) becomes a group of its own, "tag_{}", only for a surface no
// face group holds, and readers that keep one group per element (meshio) find every
// group whole. Numbers never meet: a face tag or a region outside every group that
// would take a group's number takes the next free one above them all.
Result<std::vector<std::string>> write_msh(const tessark::VolumeMesh& mesh,
                                           const std::vector<VolumeGroup>& volume_groups,
                                           const std::vector<FaceGroup>& face_groups,
                                           const std::vector<std::int32_t>& holes, FileWriter& out);

}  // namespace quellon::msh
