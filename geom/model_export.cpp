/*
 * Builds the solver model from the physics store under the mesh tags, and words the refusal of
 * targets that cannot be faces. build_model adds the materials first, then visits the records in
 * index order with AddRecord, which puts each one in its place in the model. never_a_face gives
 * the reason against a target, an empty string meaning no objection. faceless_in_loaded_mesh
 * gathers those reasons for a loaded mesh, refuse_faceless turns the first of a gathered list into
 * an error, and refuse_never_a_face runs the same test directly on a record's kind and targets.
 */
#include "geom/model_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/internal_error.hpp"
#include "core/core.hpp"
#include "geom/key.hpp"

namespace quellon::geometry {
namespace {

// One overload per record kind and no catch-all, so that a new kind cannot compile
// without its place in the model.
struct AddRecord {
  const PhysicsStore& store;
  const PhysicsTags& tags;
  const PhysicsRecord& record;
  Tag tag;
  Model& model;

  Status operator()(const PhysicsKind::Face& face) const {
    // Worked on as a copy because the store is const; whichever alternative the spec holds must
    // have a `tag` member.
    FaceSpec spec = face.spec;
    std::visit([&](auto& f) { f.tag = tag; }, spec.value);
    if (auto* wave = std::get_if<FaceSpec::WaveNumerical>(&spec.value)) {
      // record.pec holds indices into store.physics, and the solver wants tags, so the list is
      // rebuilt from nothing. An index past the records is skipped: with five records, {2, 7}
      // leaves just the tag of record 2.
      wave->pec_tags.clear();
      for (std::size_t index : record.pec) {
        if (index >= store.physics.size()) continue;
        if (std::holds_alternative<PhysicsKind::Periodic>(store.physics[index].kind.value)) continue;
        wave->pec_tags.push_back(tags.physics_tags[index]);
      }
    }
    model.faces.push_back(std::move(spec));
    return {};
  }
  Status operator()(const PhysicsKind::Pec&) const {
    model.pec_tags.push_back(tag);
    return {};
  }
  Status operator()(const PhysicsKind::FarField&) const {
    // The model has room for one far-field tag, so a second such record fails the whole build
    // instead of replacing the first.
    if (model.far_field_tag) {
      return fail(Error::value(
          "multiple FarFieldSurface objects, but only one near-field-to-far-field surface is "
          "supported. Pass every face to a single Geometry.add_far_field(...) call (e.g. "
          "g.add_far_field(sides + lid))."));
    }
    model.far_field_tag = tag;
    return {};
  }
  Status operator()(const PhysicsKind::Pml& pml) const {
    PmlSpec spec = pml.spec;
    spec.volume_tag = tag;
    model.pml.push_back(spec);
    return {};
  }
  Status operator()(const PhysicsKind::Periodic&) const {
    // A periodic record uses two consecutive tags but physics_tags holds the first alone: tag 12
    // gives the pair (12, 13). The numbering of the set-up must leave the second one free for it.
    model.periodic.emplace_back(tag, tag + 1);
    return {};
  }
};

}  // namespace

Result<Model> build_model(const PhysicsStore& store, const PhysicsTags& tags,
                          const std::vector<MaterialSpec>& specs) {
  // A set-up kept from the last mesh may know fewer materials than the store: one
  // registered since without a placement has no tag there.
  if (specs.size() != store.material_names.size() || tags.physics_tags.size() != store.physics.size()) {
    // Both lists are read below by the store's own indices, so their lengths must agree with it.
    // The length of material_tags is not compared here; it is tested per slot, when a placement
    // needs the tag.
    internal_error(fmt::format("model build: {} material records for {} materials, {} record tags "
                               "for {} records",
                               specs.size(), store.material_names.size(), tags.physics_tags.size(),
                               store.physics.size()));
  }
  Model model;

  // Gathered before the material loop, since a layer record may stand anywhere in the store. A
  // material placed on layer targets alone adds nothing to the model.
  std::set<Target> layer_targets;
  for (const PhysicsRecord& r : store.physics) {
    if (std::holds_alternative<PhysicsKind::Pml>(r.kind.value))
      layer_targets.insert(r.targets.begin(), r.targets.end());
  }
  std::vector<bool> met(specs.size(), false);
  for (const auto& [target, slot] : store.material_of) {
    if (layer_targets.contains(target)) continue;
    if (slot >= specs.size())
      internal_error(fmt::format("material slot {} out of range ({} materials)", slot, specs.size()));
    // One entry per slot however many objects carry it: slot 1 on objects 0 and 4 is added once,
    // at the first placement outside a layer.
    if (met[slot]) continue;
    met[slot] = true;
    if (slot >= tags.material_tags.size() || !tags.material_tags[slot]) return fail(Error::value(fmt::format("material {} has no tag", slot)));
    MaterialSpec spec = specs[slot];
    spec.volume_tag = *tags.material_tags[slot];
    model.materials.push_back(spec);
  }

  for (std::size_t i = 0; i < store.physics.size(); ++i) {
    const PhysicsRecord& record = store.physics[i];
    // The tag is taken at the record's own index. The first record that fails ends the build, and
    // the partly filled model is dropped.
    QUELLON_TRY_STATUS(
        std::visit(AddRecord{store, tags, record, tags.physics_tags[i], model}, record.kind.value));
  }
  return model;
}

std::string never_a_face(std::span<const GeomObject> objects, bool loaded, const Target& target) {
  // Decided before `objects` is looked at, so a caller with a loaded mesh may pass an empty span.
  if (loaded) {
    if (const auto* g = std::get_if<Target::Group>(&target.value))
      return g->dim == 2 ? std::string()
                         : fmt::format("group '{}' of the loaded mesh holds {}-D elements, not faces", g->name, g->dim);
    return "a loaded mesh has no objects: name its face groups";
  }
  const auto* o = std::get_if<Target::Object>(&target.value);
  // A face key or a group may still select something once the model is built, so neither is
  // objected to here.
  if (!o) return {};
  // The range test must come first, as the tests after it index `objects` with this id. What
  // passes them all is a live sheet that is no void.
  if (o->id >= objects.size())
    return fmt::format("object {} does not exist (the geometry has {} objects)", o->id, objects.size());
  if (!objects[o->id].live) return fmt::format("object {} is removed", o->id);
  if (objects[o->id].is_void) return fmt::format("object {} is a void", o->id);
  if (!objects[o->id].shape.is_sheet())
    return fmt::format("object {0} is a solid, whose faces have keys of their own (Geometry.faces_of({0}))", o->id);
  return {};
}

std::vector<FacelessKey> faceless_in_loaded_mesh(std::span<const PhysicsRecord> physics) {
  std::vector<FacelessKey> out;
  for (std::size_t i = 0; i < physics.size(); ++i) {
    if (!sits_on_faces(physics[i].kind)) continue;
    // Each failing target gets its own entry, so a record with two bad targets appears twice under
    // the same index.
    for (const Target& t : physics[i].targets)
      if (std::string why = never_a_face({}, true, t); !why.empty()) out.push_back({i, t, std::move(why)});
  }
  return out;
}

namespace {

// Whatever is neither a face record nor a far-field surface reads as "PEC", so this is meant for
// kinds that sit on faces.
std::string record_label(const PhysicsKind& kind) {
  if (const auto* face = std::get_if<PhysicsKind::Face>(&kind.value))
    return std::string(face_rules::label(face->spec));
  if (std::holds_alternative<PhysicsKind::FarField>(kind.value)) return "far-field surface";
  return "PEC";
}

std::string key_text(const Target& target) {
  if (const auto* o = std::get_if<Target::Object>(&target.value)) return fmt::format("object {}", o->id);
  if (const auto* f = std::get_if<Target::Face>(&target.value)) {
    const auto k = face_tuple(*f);
    return fmt::format("face key ({}, {}, {}, {})", k[0], k[1], k[2], k[3]);
  }
  // std::get throws on a mismatch, so this line relies on a target being an object, a face key or
  // a group.
  return fmt::format("group '{}'", std::get<Target::Group>(target.value).name);
}

}  // namespace

Status refuse_faceless(const PhysicsStore& store, std::span<const FacelessKey> faceless) {
  if (faceless.empty()) return {};
  const FacelessKey& first = faceless.front();
  // The entries carry record indices, so they must have been gathered from the records of this
  // same store.
  if (first.record >= store.physics.size())
    internal_error(fmt::format("faceless key of physics object {} of {}", first.record, store.physics.size()));
  return fail(Error::value(fmt::format(
      "{} (physics object {}) on {} lies on no face: {}; a port or boundary takes face keys, or a sheet",
      record_label(store.physics[first.record].kind), first.record, key_text(first.target), first.why)));
}

Status refuse_never_a_face(std::span<const GeomObject> objects, bool loaded, const PhysicsKind& kind,
                           std::span<const Target> targets) {
  if (!sits_on_faces(kind)) return {};
  // A conductor on a loaded mesh's group is left to the model (the set-ups refuse one
  // that holds no faces).
  if (loaded && std::holds_alternative<PhysicsKind::Pec>(kind.value)) return {};
  for (const Target& t : targets) {
    // An id past the objects may name one made later: left to the model's check.
    if (const auto* o = std::get_if<Target::Object>(&t.value); o && !loaded && o->id >= objects.size()) continue;
    if (std::string why = never_a_face(objects, loaded, t); !why.empty())
      return fail(Error::value(fmt::format("{} on {} lies on no face: {}; a port or boundary takes face keys, or a sheet",
                                           record_label(kind), key_text(t), why)));
  }
  return {};
}

std::vector<GroupName> group_names(const PhysicsTags& tags) {
  std::set<Tag> volume;
  for (const TagGroup& g : tags.volume_groups) volume.insert(g.tag);
  std::vector<GroupName> out;
  out.reserve(tags.tag_names.size());
  // A tag counts as a volume when some volume group carries it, and as faces otherwise: with
  // volume tag 1, tags 1 and 5 get dimensions 3 and 2.
  for (const auto& [tag, name] : tags.tag_names)
    out.push_back({tag, name, static_cast<std::uint8_t>(volume.contains(tag) ? 3 : 2)});
  return out;
}

Result<Tag> physics_tag(const PhysicsTags& tags, std::size_t index) {
  if (index >= tags.physics_tags.size())
    return fail(Error::index(fmt::format("no physics object {}", index)));
  // For a periodic record this is the tag of its first side; build_model gives the second side the
  // next number.
  return tags.physics_tags[index];
}

}  // namespace quellon::geometry
