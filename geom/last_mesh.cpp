#include "geom/last_mesh.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <utility>

#include "common/file_writer.hpp"
#include "geom/msh_writer.hpp"

namespace quellon::geometry {
namespace {

// The tag's name, then the user's names of what it sits on, so that a reader of the
// file sees which object a group came from. A quote or a line break, which the file
// cannot carry in a name, becomes an apostrophe or a blank.
std::string group_name(const LastMesh& mesh, const std::map<Tag, std::string>& tag_names, Tag tag) {
  auto it = tag_names.find(tag);
  std::string name = it != tag_names.end() ? it->second : fmt::format("group_{}", tag);
  auto named = mesh.user_names.find(tag);
  if (named == mesh.user_names.end() || named->second.empty()) return name;
  std::string users = fmt::format("{}", fmt::join(named->second, ", "));
  std::replace(users.begin(), users.end(), '"', '\'');
  std::replace_if(users.begin(), users.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return fmt::format("{} ({})", name, users);
}

// A file-system failure with the path in front; other failures pass unchanged.
// A failure of the file system keeps its kind (an OSError, as the readers raise) and
// takes the path in front.
Error at_path(const std::string& path, Error e) {
  if (e.kind != ErrorKind::Os) return e;
  return std::move(e).with_context(path + ": ");
}

}  // namespace

std::vector<std::uint32_t> implicit_conductor_surfaces(const LastMesh& mesh, const std::set<Tag>& claims) {
  auto is_void = [&](std::uint32_t region) {
    return std::find(mesh.void_regions.begin(), mesh.void_regions.end(), region) != mesh.void_regions.end();
  };
  std::set<std::uint32_t> grouped;
  for (const GroupIds& g : mesh.face_groups)
    if (claims.count(g.tag)) grouped.insert(g.ids.begin(), g.ids.end());
  // Per surface: whether any kept triangle of it lies inside the mesh, or is claimed.
  std::map<std::uint32_t, bool> refused;
  for (const tessark::BoundaryTri& t : mesh.volume.boundary) {
    if (t.surface == tessark::NONE) continue;
    const bool front = t.front != 0 && !is_void(t.front), back = t.back != 0 && !is_void(t.back);
    if (!front && !back) continue;  // not in the written mesh
    refused[t.surface] |= (front && back) || t.face_tag != 0 || grouped.count(t.surface) != 0;
  }
  std::vector<std::uint32_t> out;
  for (const auto& [surface, no] : refused)
    if (!no) out.push_back(surface);
  return out;
}

Result<std::vector<std::string>> save_msh(const LastMesh& mesh, const PhysicsTags& setup, const std::string& path) {
  // A file of voids alone would hold no element; the file is not created.
  const auto& regions = mesh.volume.tet_regions;
  const bool solid = std::any_of(regions.begin(), regions.end(), [&](std::uint32_t r) {
    return std::find(mesh.void_regions.begin(), mesh.void_regions.end(), r) == mesh.void_regions.end();
  });
  if (!solid) return fail(Error::runtime(kSaveEmpty));
  const std::map<Tag, std::string>& tag_names = setup.tag_names;
  // Every group is the physical group of its tag: the numbers group_names() and the
  // model give are the file's. The implicit conductors take the number after them all.
  Tag last = tag_names.empty() ? 0 : tag_names.rbegin()->first;
  for (const auto& groups : {&mesh.face_groups, &mesh.volume_groups})
    for (const GroupIds& g : *groups) last = std::max(last, g.tag);
  std::vector<msh::FaceGroup> faces;
  faces.reserve(mesh.face_groups.size() + 1);
  for (const GroupIds& g : mesh.face_groups) faces.push_back({group_name(mesh, tag_names, g.tag), g.ids, static_cast<std::uint32_t>(g.tag)});
  if (auto walls = implicit_conductor_surfaces(mesh, setup.face_claims); !walls.empty())
    faces.push_back({kImplicitConductorGroup, std::move(walls), static_cast<std::uint32_t>(last) + 1});
  std::vector<msh::VolumeGroup> volumes;
  volumes.reserve(mesh.volume_groups.size());
  // The writer takes region numbers as signed words and reads their bits back unsigned.
  for (const GroupIds& g : mesh.volume_groups) {
    msh::VolumeGroup v{group_name(mesh, tag_names, g.tag), {}, static_cast<std::uint32_t>(g.tag)};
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
