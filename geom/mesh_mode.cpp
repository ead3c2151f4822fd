#include "geom/mesh_mode.hpp"

#include <utility>
#include <vector>

#include "geom/msh_reader.hpp"

namespace quellon::geometry {
namespace {

// Per tag group, the names of its group targets.
std::vector<GroupNames> group_names_of(const std::vector<TagGroup>& groups) {
  std::vector<GroupNames> out;
  out.reserve(groups.size());
  for (const TagGroup& g : groups) {
    GroupNames item{g.tag, {}};
    for (const Target& t : g.targets) {
      if (const auto* group = std::get_if<Target::Group>(&t.value)) item.names.push_back(group->name);
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Result<LoadedMesh> load_msh(const std::string& path) {
  auto volume = msh::read_msh(path);
  if (!volume) return fail(std::move(volume).error());
  LoadedMesh loaded{std::move(volume).value(), {}};
  loaded.groups = loaded_mesh::groups_of(loaded.volume);
  return loaded;
}

Result<MeshOutcome> mesh_loaded(const LoadedMesh& loaded, const PhysicsTags& tags) {
  if (tags.face_groups.empty() && tags.volume_groups.empty())
    return fail(Error::runtime("mesh(): no materials or physics are bound to the loaded mesh's groups"));
  QUELLON_TRY(faces, resolve_group_tags(group_names_of(tags.face_groups), loaded.groups, 2));
  QUELLON_TRY(volumes, resolve_group_tags(group_names_of(tags.volume_groups), loaded.groups, 3));
  MeshOutcome out{FemMesh::from_volume_mesh(loaded.volume, faces, volumes, {}), {}};
  const tessark::MeshQuality& q = loaded.volume.quality;
  out.stats = fem_mesh::group_counts(out.mesh, tags.tag_names, q.min_dihedral_deg, q.slivers.size());
  return out;
}

}  // namespace quellon::geometry
