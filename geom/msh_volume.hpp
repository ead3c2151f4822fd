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

// Nodes of the file merged into others that lie within `tolerance` of them, and
// whether the file's $Periodic section was passed over: what a reader says to its caller.
struct MshMerge {
  std::uint64_t nodes = 0;
  double tolerance = 0.0;
  bool periodic = false;
};

// Orders and orients the file's points and tetrahedra, takes its triangles and lines,
// derives the boundary faces it does not list, names regions and groups and runs the
// quality report. Nodes on the outside of the tetrahedra or on file triangles that lie
// within a relative 1e-9 of the mesh's extent of another such node are merged into it
// (pieces that meet through copies of nodes are joined there); `merged`, when given,
// learns how many. Errors are bare messages (the reader puts the path in front).
Result<tessark::VolumeMesh, std::string> build_volume_mesh(MshFile file, MshMerge* merged = nullptr);

}  // namespace quellon::msh
