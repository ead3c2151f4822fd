#pragma once
// Reader of Gmsh MSH files, ASCII versions 2.2 and 4.1.
#include <string>

#include "common/result.hpp"
#include "geom/msh_file.hpp"
#include "geom/msh_volume.hpp"
#include "geometry-kernel/tessark.hpp"

namespace quellon::msh {

// Parses the file at `path` into its nodes, elements, names and entities. Errors read
// "{path}: {what failed}": ErrorKind::Os for what the system refuses (a missing file, a
// folder), ErrorKind::Value for a path that is not a regular file and for the contents.
Result<MshFile> read_msh_file(const std::string& path);

// Reads the file and builds its volume mesh (`merged` as build_volume_mesh fills it);
// errors as above.
Result<tessark::VolumeMesh> read_msh(const std::string& path, MshMerge* merged = nullptr);

}  // namespace quellon::msh
