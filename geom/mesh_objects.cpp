#include "geom/mesh_objects.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geom/kernel_build.hpp"
#include "geom/key.hpp"
#include "geom/model_queries.hpp"

namespace quellon::geometry {
namespace {

// Per face group, the model faces (topology numbers, in face-record order) any of its
// face targets selects.
std::vector<GroupIds> objects_face_groups(const GeometryBuild& built, const std::vector<TagGroup>& groups) {
  std::vector<GroupIds> out;
  out.reserve(groups.size());
  for (const TagGroup& group : groups) {
    std::vector<FaceKey> keys;
    for (const Target& t : group.targets) {
      if (const auto* face = std::get_if<Target::Face>(&t.value)) keys.push_back(to_face_key(*face));
    }
    GroupIds ids{group.tag, {}};
    if (!keys.empty()) {
      for (const FaceRecord& record : built.faces) {
        if (keys_match(keys, record, built.slots)) ids.ids.push_back(record.face);
      }
    }
    out.push_back(std::move(ids));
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

Result<ObjectsMesh> mesh_built(const Geometry& g, const GeometryBuild& built, const PhysicsTags& tags,
                              const tessark::MeshOptions& options, const tessark::mesh_call::SceneMesher* mesher) {
  auto made = mesher ? tessark::mesh_call::mesh_with(*built.model, g.size_scale(), options, *mesher)
                     : built.model->mesh(g.size_scale(), options);
  if (!made) return fail(Error::runtime(std::move(made).error().message));
  tessark::MeshOutput output = std::move(made).value();
  ObjectsMesh out;
  out.last.face_groups = objects_face_groups(built, tags.face_groups);
  out.last.volume_groups = objects_volume_groups(g, built, tags.volume_groups);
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

}  // namespace

Result<ObjectsMesh> mesh_objects(const Geometry& g, const PhysicsTags& tags, const tessark::MeshOptions& options,
                                 const tessark::mesh_call::SceneMesher* mesher) {
  QUELLON_TRY(built, built_model(g));
  // Meshing and the solver mesh made from it are long work, watched for an interrupt.
  std::optional<Result<ObjectsMesh>> made;
  cancel::run_long([&] { made.emplace(mesh_built(g, *built, tags, options, mesher)); });
  return std::move(*made);
}

}  // namespace quellon::geometry
