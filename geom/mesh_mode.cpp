/*
 * Reads an MSH file into a mesh with named groups, then builds the solver mesh from it under the
 * tags of the current materials and physics. load_msh needs no tags and comes first; mesh_loaded
 * leaves its result unchanged, so it can run again with other tags without another read. There,
 * tag groups are reduced to names, the names are resolved to ids, and the ids go into the solver
 * mesh; a refused name or group ends the call before that mesh is built.
 */
#include "geom/mesh_mode.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/text_format.hpp"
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
      // Other kinds of target are dropped, yet the item is kept even with no names, so the result
      // has one entry per tag group in the same order.
      if (const auto* group = std::get_if<Target::Group>(&t.value)) item.names.push_back(group->name);
    }
    out.push_back(std::move(item));
  }
  return out;
}

// A face group of the file whose triangles lie on no face of a tetrahedron cannot reach
// the solver mesh: a port or boundary placed on it would find no triangles there, and
// the solver would blame the key. Said here, naming the group.
Status check_face_groups_on_tets(const LoadedMesh& loaded, const std::vector<GroupNames>& faces) {
  struct Count {
    std::uint64_t triangles = 0, off = 0;
    std::size_t first_off = 0;
  };
  // Counting every surface in one pass leaves only a lookup per id for the groups below.
  std::map<std::uint32_t, Count> by_surface;
  const auto& boundary = loaded.volume.boundary;
  for (std::size_t i = 0; i < boundary.size(); ++i) {
    const tessark::BoundaryTri& b = boundary[i];
    if (b.surface == tessark::NONE) continue;
    Count& c = by_surface[b.surface];
    ++c.triangles;
    // The post-increment is reached only when front and back are both 0, and it yields 0 just once
    // per surface, so first_off keeps the lowest such index.
    if (b.front == 0 && b.back == 0 && c.off++ == 0) c.first_off = i;
  }
  for (const GroupNames& item : faces)
    for (const std::string& name : item.names) {
      auto group = find_mesh_group(loaded.groups, name);
      if (!group) continue;  // refused by the resolution already
      Count total;
      std::optional<std::size_t> first;
      for (std::uint32_t id : (*group)->ids) {
        const auto it = by_surface.find(id);
        if (it == by_surface.end()) continue;
        total.triangles += it->second.triangles;
        total.off += it->second.off;
        // Keeps the earliest triangle over all the group's surfaces: with first_off 12 on one and
        // 5 on another, 5 is reported.
        if (it->second.off > 0 && (!first || it->second.first_off < *first)) first = it->second.first_off;
      }
      if (total.off == 0) continue;
      std::array<double, 3> c{};
      // The place reported is the mean of the three corners: (0, 0, 0), (3, 0, 0) and (0, 3, 0)
      // give (1, 1, 0).
      for (std::uint64_t v : boundary[*first].corners)
        for (int k = 0; k < 3; ++k) c[k] += loaded.volume.points[v][k];
      for (double& x : c) x /= 3.0;
      return fail(Error::value(fmt::format(
          "group {}: {} of its {} triangles lie on no face of a tetrahedron (the first near ({}, {}, {})), so a port "
          "or boundary there holds nothing of the mesh: the file's surface triangles must be faces of its "
          "tetrahedra, on the same nodes",
          text::quoted(name), total.off, total.triangles, text::plain(c[0]), text::plain(c[1]), text::plain(c[2]))));
    }
  return {};
}

}  // namespace

Result<LoadedMesh> load_msh(const std::string& path, std::vector<std::string>& warnings) {
  msh::MshMerge merged;
  // Reading a large file and building its mesh is long work, watched for an interrupt.
  std::optional<Result<tessark::VolumeMesh>> volume;
  cancel::run_long([&] { volume.emplace(msh::read_msh(path, &merged)); });
  if (!*volume) return fail(std::move(*volume).error());
  if (merged.nodes > 0)
    warnings.push_back(fmt::format("load_msh: {}: {} {} within {} m of another node (1e-9 of the mesh's extent) and {} "
                                   "merged into it",
                                   path, merged.nodes, merged.nodes == 1 ? "node lay" : "nodes lay",
                                   text::significant(merged.tolerance, 3), merged.nodes == 1 ? "was" : "were"));
  if (merged.periodic)
    warnings.push_back(fmt::format("load_msh: {}: its $Periodic section (the node pairs of periodic faces) is not "
                                   "read: those faces are taken as any others. Pair them with add_periodic on their "
                                   "groups where the model needs it",
                                   path));
  LoadedMesh loaded{std::move(*volume).value(), {}};
  // The groups are taken from the mesh at its new place, since volume has been moved from.
  loaded.groups = loaded_mesh::groups_of(loaded.volume);
  return loaded;
}

Result<MeshOutcome> mesh_loaded(const LoadedMesh& loaded, const PhysicsTags& tags) {
  if (tags.face_groups.empty() && tags.volume_groups.empty())
    return fail(Error::runtime("mesh(): no materials or physics are bound to the loaded mesh's groups"));
  const std::vector<GroupNames> face_names = group_names_of(tags.face_groups);
  QUELLON_TRY(faces, resolve_group_tags(face_names, loaded.groups, 2));
  // Must follow the resolution of the face names, because this check passes over a name it cannot
  // find instead of reporting it.
  QUELLON_TRY_STATUS(check_face_groups_on_tets(loaded, face_names));
  QUELLON_TRY(volumes, resolve_group_tags(group_names_of(tags.volume_groups), loaded.groups, 3));
  MeshOutcome out{FemMesh::from_volume_mesh(loaded.volume, faces, volumes, {}), {}};
  // No region is left out here, so the quality figures of the whole mesh are passed on as they
  // stand.
  const tessark::MeshQuality& q = loaded.volume.quality;
  out.stats = fem_mesh::group_counts(out.mesh, tags.tag_names, q.min_dihedral_deg, q.slivers.size());
  return out;
}

}  // namespace quellon::geometry
