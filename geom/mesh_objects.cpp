#include "geom/mesh_objects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geom/kernel_build.hpp"
#include "geom/key.hpp"
#include "geom/model_export.hpp"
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

// The model faces any face target of `targets` selects; other targets select none.
std::vector<std::uint32_t> selected_faces(const GeometryBuild& built, const std::vector<Target>& targets) {
  std::vector<FaceKey> keys;
  for (const Target& t : targets) {
    if (const auto* face = std::get_if<Target::Face>(&t.value)) keys.push_back(to_face_key(*face));
  }
  return faces_selected(built, keys);
}

// Per face group, the model faces any of its face targets selects; then, per physics
// group that names sheet objects, the sheets (a sheet object is its one face, so a face
// physics placed on it lands there), joined to that tag's face group when it has one.
std::vector<GroupIds> objects_face_groups(const Geometry& g, const GeometryBuild& built, const PhysicsTags& tags) {
  std::vector<GroupIds> out;
  out.reserve(tags.face_groups.size());
  for (const TagGroup& group : tags.face_groups) out.push_back(GroupIds{group.tag, selected_faces(built, group.targets)});
  const auto& objects = g.objects();
  for (const TagGroup& group : tags.sheet_groups) {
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

// The targets of face records that select no face of the built model, with the reason:
// a solid's, void's or removed object's id, a sheet that built into nothing, a face key
// that matches no face.
std::vector<FacelessKey> faceless_keys(const Geometry& g, const GeometryBuild& built,
                                       std::span<const PhysicsRecord> physics) {
  const auto selects = [&](const FaceKey& key) {
    return std::any_of(built.faces.begin(), built.faces.end(),
                       [&](const FaceRecord& r) { return key_matches(key, r, built.slots); });
  };
  const auto& objects = g.objects();
  std::vector<FacelessKey> out;
  for (std::size_t i = 0; i < physics.size(); ++i) {
    if (!sits_on_faces(physics[i].kind)) continue;
    for (const Target& t : physics[i].targets) {
      std::string why = never_a_face(objects, false, t);
      if (const auto* o = std::get_if<Target::Object>(&t.value)) {
        if (why.empty() && !selects(sheet_key(o->id))) why = fmt::format("sheet {} is not in the meshed model", o->id);
      } else if (const auto* f = std::get_if<Target::Face>(&t.value)) {
        if (!selects(to_face_key(*f))) why = "the key matches no face of the meshed model";
      }
      if (!why.empty()) out.push_back({i, t, std::move(why)});
    }
  }
  return out;
}

// The area-weighted centroid of the faces `ids` (zero without area).
tessark::Vec3 side_centroid(const GeometryBuild& built, const std::vector<std::uint32_t>& ids) {
  tessark::Vec3 sum{};
  double area = 0.0;
  for (const FaceRecord& record : built.faces) {
    if (!std::binary_search(ids.begin(), ids.end(), record.face)) continue;
    area += record.area;
    for (std::size_t k = 0; k < 3; ++k) sum[k] += record.area * record.centroid[k];
  }
  if (!(area > 0.0)) return {};
  return {sum[0] / area, sum[1] / area, sum[2] / area};
}

// The sorted face numbers of one side of a periodic record; a target that is no face
// key is refused, as the kernel refuses a side that is no face selection.
Result<std::vector<std::uint32_t>> periodic_side(const GeometryBuild& built, const std::vector<Target>& targets) {
  for (const Target& t : targets)
    if (!std::holds_alternative<Target::Face>(t.value))
      return fail(Error::runtime("periodic takes two face selections (surf scopes)"));
  std::vector<std::uint32_t> ids = selected_faces(built, targets);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Per volume group, the regions (kernel solids) of its live, non-void objects. A
// material placed on an object that a fuse joined to another's region fills nothing:
// the region holds its first member's material, and no element lies in two materials.
std::vector<GroupIds> objects_volume_groups(const Geometry& g, const GeometryBuild& built, const PhysicsTags& tags) {
  std::vector<GroupIds> out;
  out.reserve(tags.volume_groups.size());
  const auto& objects = g.objects();
  for (const TagGroup& group : tags.volume_groups) {
    const bool material = std::find(tags.material_tags.begin(), tags.material_tags.end(),
                                    std::optional<Tag>(group.tag)) != tags.material_tags.end();
    GroupIds ids{group.tag, {}};
    for (const Target& t : group.targets) {
      const auto* object = std::get_if<Target::Object>(&t.value);
      if (!object) continue;
      if (object->id >= built.slots.size() || object->id >= objects.size())
        throw InternalError("mesh(): object " + std::to_string(object->id) + " is not in the kernel model");
      const ObjectSlot& slot = built.slots[object->id];
      if (objects[object->id].is_void || !slot.present || slot.solid == 0) continue;
      if (material && slot.joined) continue;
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

// The name the user gave a target: an object's own; a face selection's, else that of
// the object it belongs to.
std::optional<std::string> target_name(const Geometry& g, const Target& t) {
  auto object_name = [&](std::size_t id) {
    return id < g.objects().size() ? g.object(id).name : std::nullopt;
  };
  if (const auto* o = std::get_if<Target::Object>(&t.value)) return object_name(o->id);
  if (const auto* f = std::get_if<Target::Face>(&t.value)) {
    if (auto own = g.key_name(to_face_key(*f))) return own;
    return object_name(f->owner);
  }
  return std::nullopt;
}

// Per tag, the distinct names of its targets in target order; tags without any are
// left out.
std::map<Tag, std::vector<std::string>> user_names(const Geometry& g, const PhysicsTags& tags) {
  std::map<Tag, std::vector<std::string>> out;
  for (const auto* groups : {&tags.volume_groups, &tags.sheet_groups, &tags.face_groups}) {
    for (const TagGroup& group : *groups) {
      for (const Target& t : group.targets) {
        std::optional<std::string> name = target_name(g, t);
        if (!name) continue;
        std::vector<std::string>& names = out[group.tag];
        if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
      }
    }
  }
  return out;
}

}  // namespace

Result<std::vector<tessark::PeriodicFaces>> periodic_faces(const GeometryBuild& built,
                                                           std::span<const PhysicsRecord> physics) {
  std::vector<tessark::PeriodicFaces> out;
  for (const PhysicsRecord& record : physics) {
    if (!std::holds_alternative<PhysicsKind::Periodic>(record.kind.value)) continue;
    QUELLON_TRY(side_a, periodic_side(built, record.targets));
    QUELLON_TRY(side_b, periodic_side(built, record.targets_b));
    const tessark::Vec3 ca = side_centroid(built, side_a);
    const tessark::Vec3 cb = side_centroid(built, side_b);
    out.push_back({std::move(side_a), std::move(side_b), {cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2]}});
  }
  return out;
}

namespace {

Result<ObjectsMesh> mesh_built(const Geometry& g, const GeometryBuild& built, const PhysicsTags& tags,
                               std::span<const PhysicsRecord> physics,
                               std::span<const tessark::PeriodicFaces> periodic, const tessark::MeshOptions& options,
                               const tessark::mesh_call::SceneMesher* mesher) {
  tessark::MeshOptions labelled = options;
  labelled.region_labels = region_labels(g, built);
  QUELLON_TRY(voids, void_kernel_ids(g));
  labelled.left_out_regions = voids;
  auto made = mesher ? tessark::mesh_call::mesh_with(*built.model, g.size_scale(), labelled, *mesher, periodic)
                     : built.model->mesh(g.size_scale(), labelled, periodic);
  if (!made) {
    // A mesh refused for want of memory stays a memory error; the others are the mesher's.
    Error e = std::move(made).error();
    if (e.kind != ErrorKind::Memory) e.kind = ErrorKind::Runtime;
    return fail(std::move(e));
  }
  tessark::MeshOutput output = std::move(made).value();
  ObjectsMesh out;
  out.last.face_groups = objects_face_groups(g, built, tags);
  out.last.volume_groups = objects_volume_groups(g, built, tags);
  out.last.void_regions = std::move(voids);
  out.last.user_names = user_names(g, tags);
  out.last.faceless = faceless_keys(g, built, physics);
  out.last.volume = std::move(output.mesh);
  out.session = std::move(output.session);
  out.outcome.mesh = FemMesh::from_volume_mesh(out.last.volume, out.last.face_groups, out.last.volume_groups,
                                               out.last.void_regions);
  // Voids over every solid, a cut that takes it all, a solid turned inside out: an
  // empty mesh would go on to the solver as if it were a model.
  if (out.outcome.mesh.tets.empty()) return fail(Error::runtime(kNothingToMesh));
  // The figures of the tetrahedra the solver mesh holds: voids left out.
  const fem_mesh::KeptQuality kept = fem_mesh::kept_quality(out.last.volume, output.quality, out.last.void_regions);
  out.outcome.stats =
      fem_mesh::group_counts(out.outcome.mesh, tags.tag_names, kept.min_dihedral_deg, kept.slivers);
  return out;
}

}  // namespace

Result<ObjectsMesh> mesh_objects(const Geometry& g, const PhysicsTags& tags, std::span<const PhysicsRecord> physics,
                                 const tessark::MeshOptions& options, const tessark::mesh_call::SceneMesher* mesher) {
  QUELLON_TRY(built, built_model(g));
  QUELLON_TRY(periodic, periodic_faces(*built, physics));
  // Meshing and the solver mesh made from it are long work, watched for an interrupt.
  std::optional<Result<ObjectsMesh>> made;
  cancel::run_long([&] { made.emplace(mesh_built(g, *built, tags, physics, periodic, options, mesher)); });
  return std::move(*made);
}

}  // namespace quellon::geometry
