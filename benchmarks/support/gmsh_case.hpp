#pragma once
// The region surfaces of one named gmsh case (cdt_surfaces.py) at a scale, written under
// dir on first use and read from there afterwards. Needs QUELLON_SOURCE_DIR.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "geometry-kernel/tests/tet_cdt_support.hpp"

namespace tessark::testing {

// Empty when gmsh could not write the case.
inline std::optional<RegionSurfaces> gmsh_case(const std::string& name, const std::string& scale,
                                               const std::string& dir) {
  const std::string tag = name + "_" + scale;
  const std::string surf = dir + "/" + tag + "/" + name + ".surf";
  struct stat st;
  if (stat(surf.c_str(), &st) != 0) {
    const std::string cmd = "python3 " + std::string(QUELLON_SOURCE_DIR) + "/geometry-kernel/tests/cdt_surfaces.py " +
                            dir + "/" + tag + " --scale " + scale + " --cases " + name;
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
  }
  return read_surfaces(surf);
}

}  // namespace tessark::testing
