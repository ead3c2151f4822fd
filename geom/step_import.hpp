#pragma once
// Adding the solids of a STEP file to a geometry: the file is read once now, to know
// how many solids it holds and its unit, and each solid is recorded by its file and
// position; the kernel model reads the file again whenever it is built.
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geom/geometry.hpp"

namespace quellon::geometry {

// The file's bytes through the STEP reader (they are passed as they are: the reader
// takes strings that are not UTF-8 with replacement characters). "{path}: {reason}":
// the system's error (ErrorKind::Os) when the file cannot be read, a ValueError when
// it is no regular file or the reader refuses it.
Result<tessark::StepFile> read_step_file(const std::string& path);

// One StepSolid object per solid of a file that holds `count` of them, in the reader's
// order, each with own size `maxh`; their ids, consecutive.
std::vector<ObjectId> push_step_solids(Geometry& geometry, const std::string& path, std::size_t count,
                                       std::optional<double> maxh);

}  // namespace quellon::geometry
