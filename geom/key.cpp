/*
 * Translates a face selection between three forms: the signed integers of a Python key, the
 * optionals and variant of Target::Face, and the FaceKey of the geometry model. Target::Face is
 * the hub, so a Python key reaches a FaceKey through face_selection and then to_face_key. The
 * functions keep no state and check no ids, so a number that names no object passes through
 * unchanged.
 */
#include "geom/key.hpp"

namespace quellon {

Target::Face face_selection(const Key::Face& key) {
  Target::Face face;
  face.owner = key.owner;
  if (key.role >= 0) face.role = static_cast<std::uint32_t>(key.role & 0xffffffff);
  if (key.solid >= 0) face.solid = static_cast<std::size_t>(key.solid);
  if (key.other == -1) {
    face.other = Target::AnyOther{};
  } else if (key.other == -2) {
    face.other = Target::Outside{};
  } else {
    face.other = static_cast<std::size_t>(key.other);  // wraps below -2: no such object
  }
  return face;
}

std::array<std::int64_t, 4> face_tuple(const Target::Face& face) {
  struct OtherForm {
    std::int64_t operator()(const Target::AnyOther&) const { return -1; }
    std::int64_t operator()(const Target::Outside&) const { return -2; }
    std::int64_t operator()(std::size_t id) const { return static_cast<std::int64_t>(id); }
  };
  // The braces allow only a widening that loses nothing, so role 4294967295 comes out as that
  // number and cannot be mistaken for -1.
  return {static_cast<std::int64_t>(face.owner), face.role ? std::int64_t{*face.role} : -1,
          face.solid ? static_cast<std::int64_t>(*face.solid) : -1,
          std::visit(OtherForm{}, face.other)};
}

FaceKey to_face_key(const Target::Face& face) {
  struct OtherKey {
    FaceKey::Other operator()(const Target::AnyOther&) const { return FaceKey::AnyOther{}; }
    FaceKey::Other operator()(const Target::Outside&) const { return FaceKey::NoOther{}; }
    FaceKey::Other operator()(std::size_t id) const { return ObjectId{id}; }
  };
  FaceKey key;
  key.body = face.owner;
  // The kind alone tells role 0 from no role, because index is 0 in both cases; from_face_key
  // therefore reads index only for a solid face.
  key.kind = face.role ? FaceKey::kSolidFace : FaceKey::kSheet;
  key.index = face.role.value_or(0);
  if (face.solid) key.owner = ObjectId{*face.solid};
  key.other = std::visit(OtherKey{}, face.other);
  return key;
}

Target::Face from_face_key(const FaceKey& key) {
  struct OtherTarget {
    Target::Other operator()(const FaceKey::NoOther&) const { return Target::Outside{}; }
    Target::Other operator()(const FaceKey::AnyOther&) const { return Target::AnyOther{}; }
    Target::Other operator()(ObjectId id) const { return std::size_t{id}; }
  };
  Target::Face face;
  face.owner = key.body;
  if (key.kind == FaceKey::kSolidFace) face.role = key.index;
  if (key.owner) face.solid = *key.owner;
  face.other = std::visit(OtherTarget{}, key.other);
  return face;
}

}  // namespace quellon
