/*
 * Reads a STEP file and records its solids in a geometry, as two separate steps. push_step_solids
 * opens no file, so its count has to come from a read of the same path.
 */
#include "geom/step_import.hpp"

#include <fmt/format.h>

#include "common/file_reader.hpp"

namespace quellon::geometry {

Result<tessark::StepFile> read_step_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  // A missing or unreadable file keeps the system's error (an OSError subclass).
  if (!bytes) return fail(std::move(bytes).error().with_context(path + ": "));
  auto file = tessark::step::read_step(*bytes);
  if (!file) return fail(Error::value(fmt::format("{}: {}", path, file.error())));
  return std::move(file).value();
}

std::vector<ObjectId> push_step_solids(Geometry& geometry, const std::string& path, std::size_t count,
                                       std::optional<double> maxh) {
  std::vector<ObjectId> ids;
  ids.reserve(count);
  // j is the solid's position counted from 0; a count of 0 adds nothing.
  for (std::size_t j = 0; j < count; ++j)
    ids.push_back(geometry.push_solid(ObjectShape{ObjectShape::StepSolid{path, j}}, maxh));
  return ids;
}

}  // namespace quellon::geometry
