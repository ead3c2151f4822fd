/*
 * Keys are resolved into targets here, and physics records and material slots are written to a
 * PhysicsStore. A physics placement does all its fallible work first and appends through
 * push_physics last, so an error return leaves the store as it was. Material placement is split
 * the same way: material_targets does what can fail, then the void place_material writes. Records
 * are known by their index in store.physics, and a surface impedance also reads the earlier
 * records to judge a shell built up over several calls.
 */
#include "geom/placement.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "geom/model_export.hpp"
#include "geom/physics_values.hpp"

namespace quellon::geometry {

namespace {

// A loaded mesh is the whole geometry: an object id names nothing in it.
Error no_objects_in(const LoadedMesh& loaded, std::uint64_t id) {
  // The views borrow the names held by `loaded`; the message is formatted before they go out of
  // scope.
  std::vector<std::string_view> names;
  for (const LoadedGroup& g : loaded.groups) names.push_back(g.name);
  return Error::key(fmt::format("object {} does not exist: a loaded mesh has no objects; name its groups ({})", id,
                                fmt::join(names, ", ")));
}

}  // namespace

Result<Target> resolve_target(const Key& key, const LoadedMesh* loaded) {
  // The visitor has one overload for each kind of key and no catch-all, so a new kind of key has
  // to be handled here.
  struct Resolve {
    const LoadedMesh* loaded;
    Result<Target> operator()(const Key::Object& k) const { return Target{Target::Object{k.id}}; }
    Result<Target> operator()(const Key::Face& k) const { return Target{face_selection(k)}; }
    Result<Target> operator()(const Key::Edge& k) const {
      return fail(Error::value(fmt::format("the edge ({}, {}) of object {} takes no material or physics",
                                           k.role_a, k.role_b, k.id)));
    }
    Result<Target> operator()(const Key::Group& k) const {
      if (!loaded) return fail(Error::key(fmt::format("no loaded mesh for group '{}'", k.name)));
      const auto& groups = loaded->groups;
      // The comparison is exact and the first match wins, so a second group of the same name
      // cannot be reached by key. The target keeps the group's index and dimension beside its
      // name.
      for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].name == k.name) return Target{Target::Group{k.name, i, groups[i].dim}};
      }
      return fail(Error::key(fmt::format("no group '{}' in the loaded mesh", k.name)));
    }
  };
  return std::visit(Resolve{loaded}, key.value);
}

Result<std::vector<Target>> resolve_targets(std::span<const Key> keys, const LoadedMesh* loaded) {
  std::vector<Target> targets;
  targets.reserve(keys.size());
  for (const Key& key : keys) {
    // A refusal leaves the function at once and the targets gathered so far are dropped, so
    // callers get the full list or an error.
    QUELLON_TRY(target, resolve_target(key, loaded));
    targets.push_back(std::move(target));
  }
  return targets;
}

std::size_t push_physics(PhysicsStore& store, PhysicsRecord record) {
  store.physics.push_back(std::move(record));
  ++store.physics_version;
  // The index is taken after the append: with three records already stored, the new one gets 3.
  // Earlier indices do not shift, which matters because a wave port's `pec` list refers to records
  // by index.
  return store.physics.size() - 1;
}

Result<std::size_t> add_physics(PhysicsStore& store, const Geometry& geometry, const LoadedMesh* loaded,
                                PhysicsKind kind, std::span<const Key> keys) {
  // `kind` and `targets` are only read by the checks and are moved into the record at the end, so
  // the checks have to stay ahead of the push.
  QUELLON_TRY_STATUS(check_values(kind));
  QUELLON_TRY(targets, resolve_targets(keys, loaded));
  QUELLON_TRY_STATUS(refuse_never_a_face(geometry.objects(), loaded != nullptr, kind, targets));
  return push_physics(store, PhysicsRecord{std::move(kind), std::move(targets), {}, {}});
}

Result<std::size_t> add_periodic(PhysicsStore& store, const LoadedMesh* loaded, std::span<const Key> a,
                                 std::span<const Key> b) {
  // Both sides are resolved before the push, so a bad key in side b leaves no half pair behind.
  QUELLON_TRY(side_a, resolve_targets(a, loaded));
  QUELLON_TRY(side_b, resolve_targets(b, loaded));
  return push_physics(store, PhysicsRecord{PhysicsKind{PhysicsKind::Periodic{}}, std::move(side_a),
                                           std::move(side_b), {}});
}

Result<WaveModeKind> wave_mode_kind(std::string_view mode_kind, bool has_f0) {
  // "auto" never yields Tm; that solve has to be asked for by name. Names match exactly, so "TE"
  // is refused.
  if (mode_kind == "auto") return has_f0 ? WaveModeKind::Vector : WaveModeKind::Te;
  if (mode_kind == "te") return WaveModeKind::Te;
  if (mode_kind == "tm") return WaveModeKind::Tm;
  return fail(Error::value(fmt::format(
      "WavePort mode_kind must be one of ('auto', 'te', 'tm'), got '{}'", mode_kind)));
}

Result<std::size_t> add_wave_port(PhysicsStore& store, const Geometry& geometry, const LoadedMesh* loaded,
                                  FaceSpec::WaveNumerical spec, std::span<const Key> keys,
                                  std::vector<std::size_t> pec) {
  // The checks run on a copy of the spec as the caller passed it, because `spec` itself is changed
  // and moved from further down.
  const PhysicsKind checked{PhysicsKind::Face{FaceSpec{spec}}};
  QUELLON_TRY_STATUS(check_values(checked));
  QUELLON_TRY(targets, resolve_targets(keys, loaded));
  QUELLON_TRY_STATUS(refuse_never_a_face(geometry.objects(), loaded != nullptr, checked, targets));
  // Any tag or conductor tags the caller set are discarded; the conductors are kept as physics
  // indices in the record's last field instead.
  spec.tag = 0;
  spec.pec_tags.clear();
  PhysicsKind kind{PhysicsKind::Face{FaceSpec{std::move(spec)}}};
  return push_physics(store, PhysicsRecord{std::move(kind), std::move(targets), {}, std::move(pec)});
}

std::optional<ObjectId> covered_meshed_solid(const Geometry& geometry, std::span<const Target::Face> faces,
                                             const FacesOf& faces_of) {
  const auto& objects = geometry.objects();
  // A face between the solid and another meshed solid has field on both sides; on the
  // model's outer boundary (or against a void) it is a wall.
  const auto inside = [&](const Target::Face& f) {
    // `other` may hold something besides an object index; such a face, or an index past the object
    // list, counts as having no solid behind it.
    const auto* other = std::get_if<std::size_t>(&f.other);
    if (!other || *other >= objects.size()) return false;
    const GeomObject& o = objects[*other];
    return o.live && !o.is_void && !o.shape.is_sheet();
  };
  // Ids double as positions in the object list and are tried in ascending order, so the lowest
  // qualifying id is returned.
  for (ObjectId id = 0; id < objects.size(); ++id) {
    const GeomObject& o = objects[id];
    if (!o.live || o.is_void || o.shape.is_sheet()) continue;
    auto shell = faces_of(id);
    if (!shell || shell->empty()) continue;
    // One missing selection is enough to fail: a box with six face selections of which five are in
    // `faces` is not covered.
    const bool covered = std::all_of(shell->begin(), shell->end(), [&](const Target::Face& f) {
      return std::find(faces.begin(), faces.end(), f) != faces.end();
    });
    if (covered && std::any_of(shell->begin(), shell->end(), inside)) return id;
  }
  return std::nullopt;
}

Result<std::size_t> add_surface_impedance(PhysicsStore& store, const Geometry& geometry,
                                          const LoadedMesh* loaded, FaceSpec::SurfaceImpedance spec,
                                          std::span<const Key> keys, const FacesOf& faces_of) {
  if (spec.two_sided && spec.sheet)
    return fail(Error::value("SurfaceImpedance: sheet and two_sided exclude each other"));
  const PhysicsKind checked{PhysicsKind::Face{FaceSpec{spec}}};
  QUELLON_TRY_STATUS(check_values(checked));
  QUELLON_TRY(targets, resolve_targets(keys, loaded));
  QUELLON_TRY_STATUS(refuse_never_a_face(geometry.objects(), loaded != nullptr, checked, targets));
  // The faces of this call and of the surface impedances placed before it: a shell
  // given over several calls is the same shell.
  std::vector<Target::Face> faces;
  // Only face targets are collected. An impedance placed on a group of a loaded mesh adds nothing
  // to the shell test.
  const auto take = [&faces](std::span<const Target> from) {
    for (const Target& t : from)
      if (const auto* f = std::get_if<Target::Face>(&t.value)) faces.push_back(*f);
  };
  take(targets);
  // This call's faces form the front of the list. With two new faces and four earlier ones, `own`
  // is 2 and the list ends at 6: the first two are tested alone, then all six.
  const std::size_t own = faces.size();
  for (const PhysicsRecord& r : store.physics) {
    const auto* face = std::get_if<PhysicsKind::Face>(&r.kind.value);
    if (face && std::holds_alternative<FaceSpec::SurfaceImpedance>(face->spec.value)) take(r.targets);
  }
  std::optional<ObjectId> solid = covered_meshed_solid(geometry, std::span(faces).first(own), faces_of);
  // The second test runs only if the first found nothing and earlier faces exist; the flag also
  // makes the message mention those earlier impedances.
  const bool with_earlier = !solid && faces.size() > own;
  if (with_earlier) solid = covered_meshed_solid(geometry, faces, faces_of);
  if (solid) {
    return fail(Error::value(fmt::format(
        "SurfaceImpedance: the targets cover the complete shell of a solid that is still meshed (object {}{}), "
        "with meshed solids on the far side of its faces. On internal faces the BC is a transition sheet and the "
        "field enters the conductor core, so the loss comes out wrong. Cut the conductor out of the mesh and put "
        "the BC on the walls (two_sided=True with thickness=2V/S), or mesh it as a volume conductor.",
        *solid, with_earlier ? ", with the faces of earlier surface impedances" : "")));
  }
  spec.tag = 0;
  PhysicsKind kind{PhysicsKind::Face{FaceSpec{std::move(spec)}}};
  return push_physics(store, PhysicsRecord{std::move(kind), std::move(targets), {}, {}});
}

Result<std::optional<std::size_t>> material_slot(const PhysicsStore& store, const LoadedMesh* loaded,
                                                 const Key& key) {
  // Edge keys are answered before resolve_target, which would turn them into an error. An error
  // here means the key could not be resolved, while an empty optional means no material is
  // recorded.
  if (std::holds_alternative<Key::Edge>(key.value)) return std::optional<std::size_t>{};
  QUELLON_TRY(target, resolve_target(key, loaded));
  const auto it = store.material_of.find(target);
  if (it == store.material_of.end()) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{it->second};
}

Result<std::vector<Target>> material_targets(const Geometry& geometry, const LoadedMesh* loaded,
                                             std::span<const Key> keys) {
  std::vector<Target> targets;
  for (const Key& key : keys) {
    if (std::holds_alternative<Key::Edge>(key.value)) continue;
    QUELLON_TRY(target, resolve_target(key, loaded));
    // resolve_target lets any object id through, so the range is checked here: with three objects,
    // id 2 passes and id 3 is refused. Only the list's length is compared, not whether the object
    // is live.
    if (const auto* object = std::get_if<Target::Object>(&target.value);
        object && object->id >= geometry.objects().size()) {
      if (loaded) return fail(no_objects_in(*loaded, object->id));
      return fail(Error::key(fmt::format("object {} does not exist (the geometry has {} objects)", object->id,
                                         geometry.objects().size())));
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

// Object ids are taken as already checked, as material_targets does; nothing here can report a bad
// one.
void place_material(Geometry& geometry, PhysicsStore& store, std::span<const Target> targets,
                    std::optional<std::size_t> slot, std::optional<double> size) {
  for (const Target& target : targets) {
    if (const auto* object = std::get_if<Target::Object>(&target.value)) {
      // Without a slot the given `size` is ignored and the object's material size is cleared, so
      // no size outlives its material.
      geometry.set_material_maxh(object->id, slot ? size : std::nullopt);
    } else if (std::holds_alternative<Target::Face>(target.value) || dimension(target) != 3) {
      continue;  // faces and face groups take no material
    }
    if (slot) {
      // An existing entry is overwritten, so the latest placement on a target wins.
      store.material_of.insert_or_assign(target, *slot);
    } else {
      store.material_of.erase(target);
    }
    // Counted per target: the same object listed twice adds two, and the skipped faces add
    // nothing.
    ++store.physics_version;
  }
}

Status place_material(Geometry& geometry, PhysicsStore& store, const LoadedMesh* loaded,
                      std::span<const Key> keys, std::optional<std::size_t> slot,
                      std::optional<double> size) {
  QUELLON_TRY(targets, material_targets(geometry, loaded, keys));
  place_material(geometry, store, targets, slot, size);
  return {};
}

}  // namespace quellon::geometry
