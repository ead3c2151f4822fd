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

struct VolumeGroup {
  std::string name;
  std::vector<std::int32_t> regions;
};
struct FaceGroup {
  std::string name;
  std::vector<std::uint32_t> surfaces;  // 0-based surface indices
};

// Writes `mesh` to `out` (left unflushed) and returns the names of the volume groups
// that got no region of their own, in group order; or the first I/O error. A group
// name holding a double quote or a line break is refused before anything is written.
Result<std::vector<std::string>> write_msh(const tessark::VolumeMesh& mesh,
                                           const std::vector<VolumeGroup>& volume_groups,
                                           const std::vector<FaceGroup>& face_groups,
                                           const std::vector<std::int32_t>& holes, FileWriter& out);

}  // namespace quellon::msh
