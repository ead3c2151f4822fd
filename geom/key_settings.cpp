#include "geom/key_settings.hpp"

#include <algorithm>

#include "geom/placement.hpp"

namespace quellon::geometry {
namespace {

// The object a key names as a whole for names: an object key, or a face key with no
// role, no solid and any other side.
std::optional<ObjectId> named_object(const Key& key) {
  if (const auto* o = std::get_if<Key::Object>(&key.value)) return o->id;
  if (const auto* f = std::get_if<Key::Face>(&key.value)) {
    if (f->role < 0 && f->solid < 0 && f->other == -1) return f->owner;
  }
  return std::nullopt;
}

// The object a key names as a whole for sizes: an object key, or a face key whose
// role is -1 (the other fields are not looked at).
std::optional<ObjectId> sized_object(const Key& key) {
  if (const auto* o = std::get_if<Key::Object>(&key.value)) return o->id;
  if (const auto* f = std::get_if<Key::Face>(&key.value)) {
    if (f->role == -1) return f->owner;
  }
  return std::nullopt;
}

FaceKey face_key_of(const Key::Face& f) { return to_face_key(face_selection(f)); }

}  // namespace

std::optional<std::string> key_name(const Geometry& geometry, const Key& key) {
  if (std::optional<ObjectId> id = named_object(key)) return geometry.object(*id).name;
  if (const auto* f = std::get_if<Key::Face>(&key.value)) return geometry.key_name(face_key_of(*f));
  return std::nullopt;
}

Status set_key_name(Geometry& geometry, const Key& key, std::optional<std::string> name) {
  if (std::optional<ObjectId> id = named_object(key)) {
    geometry.name_object(*id, std::move(name));
    return {};
  }
  if (const auto* f = std::get_if<Key::Face>(&key.value)) {
    geometry.set_key_name(face_key_of(*f), std::move(name));
    return {};
  }
  return fail(Error::value(kNoName));
}

std::optional<double> key_maxh(const Geometry& geometry, const Key& key) {
  if (std::optional<ObjectId> id = sized_object(key)) return geometry.object(*id).maxh;
  const auto* f = std::get_if<Key::Face>(&key.value);
  if (!f) return std::nullopt;
  const FaceKey wanted = face_key_of(*f);
  const auto& sizes = geometry.key_sizes();
  auto last = std::find_if(sizes.rbegin(), sizes.rend(), [&](const KeySize& s) { return keys_contain(s.keys, wanted); });
  if (last == sizes.rend()) return std::nullopt;
  return last->h;
}

void set_key_maxh(Geometry& geometry, std::span<const Key> keys, std::optional<double> h) {
  std::vector<FaceKey> faces;
  for (const Key& key : keys) {
    if (const auto* o = std::get_if<Key::Object>(&key.value)) {
      geometry.set_object_maxh(o->id, h);
    } else if (const auto* f = std::get_if<Key::Face>(&key.value)) {
      if (f->role < 0) {
        geometry.set_object_maxh(f->owner, h);
      } else {
        faces.push_back(face_key_of(*f));
      }
    }
  }
  // A face size cannot be cleared: without a number the gathered faces are dropped.
  if (!faces.empty() && h) geometry.add_key_size({std::move(faces), *h});
}

Result<std::vector<std::size_t>> unassigned_keys(const PhysicsStore& store, const LoadedMesh* loaded,
                                                 std::span<const Key> keys) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (std::holds_alternative<Key::Edge>(keys[i].value)) {
      out.push_back(i);
      continue;
    }
    QUELLON_TRY(target, resolve_target(keys[i], loaded));
    const bool taken = std::any_of(store.physics.begin(), store.physics.end(), [&](const PhysicsRecord& r) {
      return std::find(r.targets.begin(), r.targets.end(), target) != r.targets.end() ||
             std::find(r.targets_b.begin(), r.targets_b.end(), target) != r.targets_b.end();
    });
    if (!taken) out.push_back(i);
  }
  return out;
}

}  // namespace quellon::geometry
