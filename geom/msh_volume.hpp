#pragma once
// The volume mesh of a loaded MSH file: the same record the tetrahedral mesher
// produces, so that a loaded mesh stands in for a meshed geometry.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "geom/msh_file.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::msh {

// Orders and orients the file's points and tetrahedra, takes its triangles and lines,
// derives the boundary faces it does not list, names regions and groups and runs the
// quality report. Errors are bare messages (the reader puts the path in front).
Result<tessark::VolumeMesh, std::string> build_volume_mesh(MshFile file);

}  // namespace quellon::msh
