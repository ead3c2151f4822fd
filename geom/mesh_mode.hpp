#pragma once
// Mesh mode: a geometry that took a mesh file as its whole geometry. The file's mesh
// is loaded once, materials and physics sit on its named groups, and meshing takes
// the loaded mesh as it is, with the tags of the current materials and physics.
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"
#include "geom/loaded_mesh.hpp"
#include "geom/setup.hpp"

namespace quellon::geometry {

// The refusal of every method that adds, changes or removes objects or sizes.
inline constexpr const char* kMeshModeRefusal =
    "the geometry is in mesh mode (a .msh file was loaded): it takes materials and physics on the "
    "file's groups, not new objects";

// The refusal of a second load, or of a load into a geometry that has objects.
inline constexpr const char* kLoadRefusal =
    "load(.msh): a loaded mesh is the whole geometry; load it into a fresh Geometry()";

// Reads an MSH file and names its groups; the reader's error (path in front) is a
// ValueError. What the reader mended (coincident nodes merged) is appended to
// `warnings`, one text each.
Result<LoadedMesh> load_msh(const std::string& path, std::vector<std::string>& warnings);

// A solver mesh with its size and quality report.
struct MeshOutcome {
  TetMesh mesh;
  MeshStats stats;
};

// The solver mesh of the loaded mesh with the face and volume groups of `tags`
// (only their group targets count, by name), and its report. Refused when nothing is
// placed on the file's groups, when a group name is not in the file or has the wrong
// dimension.
Result<MeshOutcome> mesh_loaded(const LoadedMesh& loaded, const PhysicsTags& tags);

}  // namespace quellon::geometry
