#pragma once
// The mesh of a geometry's last mesh() call as that call made it: the mesher's volume
// mesh with the face and volume groups and the void regions it resolved. Writing the
// mesh later uses these, never the objects of that later moment, so that edits made
// after the mesh cannot move its groups.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon {

struct LastMesh {
  tessark::VolumeMesh volume;
  std::vector<GroupIds> face_groups;        // tag and surface ids, in set-up order
  std::vector<GroupIds> volume_groups;      // tag and region ids, in set-up order
  std::vector<std::uint32_t> void_regions;  // holes: left out of what is written
};

namespace geometry {

inline constexpr const char* kSaveLoadedRefusal =
    "save_mesh: the geometry is a loaded mesh; save its file instead";
inline constexpr const char* kSaveBeforeMesh = "save_mesh: call mesh() first";
inline constexpr const char* kSaveEmpty = "save_mesh: the mesh has no tetrahedra outside its voids";

// Writes `mesh` to `path` as MSH 4.1, every group a physical group named by
// `tag_names` (else "group_{tag}"), the void regions left out; a mesh of voids alone
// is refused (kSaveEmpty). Returns the names of
// the volume groups that got no region of their own. A file that cannot be created,
// written or flushed is a runtime error "{path}: {system text}"; the file may then be
// partly written.
Result<std::vector<std::string>> save_msh(const LastMesh& mesh, const std::map<Tag, std::string>& tag_names,
                                          const std::string& path);

}  // namespace geometry
}  // namespace quellon
