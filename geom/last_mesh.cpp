#include "geom/last_mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/file_writer.hpp"
#include "geom/msh_writer.hpp"

namespace quellon::geometry {
namespace {

std::string group_name(const std::map<Tag, std::string>& tag_names, Tag tag) {
  auto it = tag_names.find(tag);
  return it != tag_names.end() ? it->second : fmt::format("group_{}", tag);
}

// A file-system failure with the path in front; other failures pass unchanged.
Error at_path(const std::string& path, Error e) {
  if (e.kind != ErrorKind::Os) return e;
  return Error::runtime(fmt::format("{}: {}", path, e.message));
}

}  // namespace

Result<std::vector<std::string>> save_msh(const LastMesh& mesh, const std::map<Tag, std::string>& tag_names,
                                          const std::string& path) {
  // A file of voids alone would hold no element; the file is not created.
  const auto& regions = mesh.volume.tet_regions;
  const bool solid = std::any_of(regions.begin(), regions.end(), [&](std::uint32_t r) {
    return std::find(mesh.void_regions.begin(), mesh.void_regions.end(), r) == mesh.void_regions.end();
  });
  if (!solid) return fail(Error::runtime(kSaveEmpty));
  std::vector<msh::FaceGroup> faces;
  faces.reserve(mesh.face_groups.size());
  for (const GroupIds& g : mesh.face_groups) faces.push_back({group_name(tag_names, g.tag), g.ids});
  std::vector<msh::VolumeGroup> volumes;
  volumes.reserve(mesh.volume_groups.size());
  // The writer takes region numbers as signed words and reads their bits back unsigned.
  for (const GroupIds& g : mesh.volume_groups) {
    msh::VolumeGroup v{group_name(tag_names, g.tag), {}};
    for (std::uint32_t r : g.ids) v.regions.push_back(static_cast<std::int32_t>(r));
    volumes.push_back(std::move(v));
  }
  std::vector<std::int32_t> holes;
  for (std::uint32_t r : mesh.void_regions) holes.push_back(static_cast<std::int32_t>(r));

  auto out = FileWriter::create(path);
  if (!out) return fail(at_path(path, std::move(out).error()));
  auto unclaimed = msh::write_msh(mesh.volume, volumes, faces, holes, *out);
  if (!unclaimed) return fail(at_path(path, std::move(unclaimed).error()));
  if (Status done = out->commit(); !done) return fail(at_path(path, std::move(done).error()));
  return unclaimed;
}

}  // namespace quellon::geometry
