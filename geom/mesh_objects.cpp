#include "geom/mesh_objects.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/internal_error.hpp"
#include "geom/kernel_build.hpp"
#include "geom/key.hpp"
#include "geom/model_queries.hpp"

namespace quellon::geometry {
namespace {

// The model faces (topology numbers, in face-record order) that any of the keys selects.
std::vector<std::uint32_t> faces_selected(const GeometryBuild& built, const std::vector<FaceKey>& keys) {
  std::vector<std::uint32_t> ids;
  if (keys.empty()) return ids;
  for (const FaceRecord& record : built.faces)
    if (keys_match(keys, record, built.slots)) ids.push_back(record.face);
  return ids;
}

// Per face group, the model faces any of its face targets selects; then, per physics
// group that names sheet objects, the sheets (a sheet object is its one face, so a face
// physics placed on it lands there), joined to that tag's face group when it has one.
std::vector<GroupIds> objects_face_groups(const Geometry& g, const GeometryBuild& built, const PhysicsTags& tags) {
  std::vector<GroupIds> out;
  out.reserve(tags.face_groups.size());
  for (const TagGroup& group : tags.face_groups) {
    std::vector<FaceKey> keys;
    for (const Target& t : group.targets) {
      if (const auto* face = std::get_if<Target::Face>(&t.value)) keys.push_back(to_face_key(*face));
    }
    out.push_back(GroupIds{group.tag, faces_selected(built, keys)});
  }
  const auto& objects = g.objects();
  for (const TagGroup& group : tags.volume_groups) {
    if (std::find(tags.physics_tags.begin(), tags.physics_tags.end(), group.tag) == tags.physics_tags.end()) continue;
    std::vector<FaceKey> keys;
    for (const Target& t : group.targets) {
      const auto* object = std::get_if<Target::Object>(&t.value);
      if (object && object->id < objects.size() && objects[object->id].shape.is_sheet())
        keys.push_back(sheet_key(object->id));
    }
    if (keys.empty()) continue;
    const std::vector<std::uint32_t> sheets = faces_selected(built, keys);
    auto same = std::find_if(out.begin(), out.end(), [&](const GroupIds& ids) { return ids.tag == group.tag; });
    if (same == out.end()) {
      out.push_back(GroupIds{group.tag, sheets});
      continue;
    }
    same->ids.insert(same->ids.end(), sheets.begin(), sheets.end());
    std::sort(same->ids.begin(), same->ids.end());
    same->ids.erase(std::unique(same->ids.begin(), same->ids.end()), same->ids.end());
  }
  return out;
}

// Per volume group, the regions (kernel solids) of its live, non-void objects.
std::vector<GroupIds> objects_volume_groups(const Geometry& g, const GeometryBuild& built,
                                            const std::vector<TagGroup>& groups) {
  std::vector<GroupIds> out;
  out.reserve(groups.size());
  const auto& objects = g.objects();
  for (const TagGroup& group : groups) {
    GroupIds ids{group.tag, {}};
    for (const Target& t : group.targets) {
      const auto* object = std::get_if<Target::Object>(&t.value);
      if (!object) continue;
      if (object->id >= built.slots.size() || object->id >= objects.size())
        throw InternalError("mesh(): object " + std::to_string(object->id) + " is not in the kernel model");
      const ObjectSlot& slot = built.slots[object->id];
      if (objects[object->id].is_void || !slot.present || slot.solid == 0) continue;
      ids.ids.push_back(slot.solid);
    }
    out.push_back(std::move(ids));
  }
  return out;
}

// The user's name of each region, for the mesher's error texts: "object 3", or "object 3
// 'sub'" when the object is named.
std::vector<std::string> region_labels(const Geometry& g, const GeometryBuild& built) {
  std::vector<std::string> labels;
  const auto& objects = g.objects();
  for (ObjectId id = 0; id < built.slots.size() && id < objects.size(); ++id) {
    const ObjectSlot& slot = built.slots[id];
    if (!slot.present || slot.solid == 0) continue;
    if (labels.size() <= slot.solid) labels.resize(slot.solid + 1);
    if (!labels[slot.solid].empty()) continue;
    labels[slot.solid] = "object " + std::to_string(id);
    if (const auto& name = objects[id].name; name && !name->empty()) labels[slot.solid] += " '" + *name + "'";
  }
  return labels;
}

}  // namespace

Result<ObjectsMesh> mesh_objects(const Geometry& g, const PhysicsTags& tags, const tessark::MeshOptions& options,
                                 const tessark::mesh_call::SceneMesher* mesher) {
  QUELLON_TRY(built, built_model(g));
  tessark::MeshOptions labelled = options;
  labelled.region_labels = region_labels(g, *built);
  auto made = mesher ? tessark::mesh_call::mesh_with(*built->model, g.size_scale(), labelled, *mesher)
                     : built->model->mesh(g.size_scale(), labelled);
  if (!made) return fail(Error::runtime(std::move(made).error().message));
  tessark::MeshOutput output = std::move(made).value();
  ObjectsMesh out;
  out.last.face_groups = objects_face_groups(g, *built, tags);
  out.last.volume_groups = objects_volume_groups(g, *built, tags.volume_groups);
  QUELLON_TRY(voids, void_kernel_ids(g));
  out.last.void_regions = std::move(voids);
  out.last.volume = std::move(output.mesh);
  out.session = std::move(output.session);
  out.outcome.mesh = FemMesh::from_volume_mesh(out.last.volume, out.last.face_groups, out.last.volume_groups,
                                               out.last.void_regions);
  out.outcome.stats = fem_mesh::group_counts(out.outcome.mesh, tags.tag_names, output.quality.min_dihedral_deg,
                                             output.quality.slivers.size());
  return out;
}

}  // namespace quellon::geometry
