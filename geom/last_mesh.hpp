#pragma once
// The mesh of a geometry's last mesh() call as that call made it: the mesher's volume
// mesh with the face and volume groups and the void regions it resolved. Writing the
// mesh later uses these, never the objects of that later moment, so that edits made
// after the mesh cannot move its groups.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"
#include "geom/setup.hpp"
#include "geom/target.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon {

// A target of a record that sits on faces (a port, boundary, lumped element, surface
// impedance or conductor) that selects no face of the mesh, with the reason.
struct FacelessKey {
  std::size_t record = 0;  // physics index
  Target target;
  std::string why;  // "object 1 is a solid, ..."
};

struct LastMesh {
  tessark::VolumeMesh volume;
  std::vector<GroupIds> face_groups;        // tag and surface ids, in set-up order
  std::vector<GroupIds> volume_groups;      // tag and region ids, in set-up order
  std::vector<std::uint32_t> void_regions;  // holes: left out of what is written
  // Per tag, the names the user gave the objects and faces of its targets at the
  // time of the mesh, each once, in target order.
  std::map<Tag, std::vector<std::string>> user_names;
  // The targets of face records that selected no face, in record and target order.
  std::vector<FacelessKey> faceless{};
};

namespace geometry {

inline constexpr const char* kSaveLoadedRefusal =
    "save_mesh: the geometry is a loaded mesh; save its file instead";
inline constexpr const char* kSaveBeforeMesh = "save_mesh: call mesh() first";
inline constexpr const char* kSaveEmpty = "save_mesh: the mesh has no tetrahedra outside its voids";

inline constexpr const char* kImplicitConductorGroup = "implicit_pec";

// The surfaces (0-based indices, ascending) on the outside of the mesh, voids'
// walls included, that neither a face group of a tag in `claims` nor a face tag of
// the mesh holds: the solve takes them as perfect conductors.
std::vector<std::uint32_t> implicit_conductor_surfaces(const LastMesh& mesh, const std::set<Tag>& claims);

// Writes `mesh` to `path` as MSH 4.1, every group a physical group named by the
// set-up's `tag_names` (else "group_{tag}") with the user's names of its objects after
// it ("port_1 (feed)"), and the implicit conductor surfaces as the face group
// "implicit_pec"; the void regions are left out, and a mesh of voids alone is refused
// (kSaveEmpty). Returns the names of the volume groups that got no region of their
// own. A file that cannot be created, written or flushed is the system's error
// (ErrorKind::Os, an OSError in Python) "{path}: {system text}"; the file may then be
// partly written.
Result<std::vector<std::string>> save_msh(const LastMesh& mesh, const PhysicsTags& setup, const std::string& path);

}  // namespace geometry
}  // namespace quellon
