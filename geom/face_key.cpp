/*
 * Compares face keys with each other and with faces of the built model. Both tests settle identity
 * first; key equality then compares owner and other side literally, while matching resolves them
 * through the object slots into kernel solid ids.
 */
#include "geom/face_key.hpp"

#include <algorithm>

namespace quellon {

namespace {

// Keys and records of any nonzero kind stand for whole sheets.
bool same_identity(std::uint32_t kind_a, std::uint32_t index_a, ObjectId body_a,
                   std::uint32_t kind_b, std::uint32_t index_b, ObjectId body_b) {
  if (body_a != body_b) return false;
  if (kind_a == FaceKey::kSolidFace || kind_b == FaceKey::kSolidFace) {
    return kind_a == kind_b && index_a == index_b;
  }
  return true;
}

}  // namespace

FaceKey sheet_key(ObjectId id) {
  FaceKey whole;
  whole.owner = std::nullopt;
  whole.other = FaceKey::AnyOther{};
  whole.kind = FaceKey::kSheet;
  whole.body = id;
  return whole;
}

bool same_key(const FaceKey& a, const FaceKey& b) {
  return same_identity(a.kind, a.index, a.body, b.kind, b.index, b.body) && a.owner == b.owner &&
         a.other == b.other;
}

bool keys_contain(const std::vector<FaceKey>& keys, const FaceKey& key) {
  return std::any_of(keys.begin(), keys.end(), [&](const FaceKey& k) { return same_key(k, key); });
}

bool key_matches(const FaceKey& key, const FaceRecord& record, const std::vector<ObjectSlot>& slots) {
  if (!same_identity(key.kind, key.index, key.body, record.kind, record.index, record.body)) {
    return false;
  }
  // An owner that is unset, past the slots or not present puts no condition on the sides, and
  // key.other is then not consulted either.
  if (!key.owner || *key.owner >= slots.size() || !slots[*key.owner].present) return true;
  const std::uint32_t d = slots[*key.owner].solid;
  if (record.solid_a != d && record.solid_b != d) return false;
  // With d = 4, sides (4, 7) give g = 7, while 4 on both sides gives g = 4, which NoOther accepts
  // below.
  const std::uint32_t g = record.solid_a == d ? record.solid_b : record.solid_a;
  if (std::holds_alternative<FaceKey::AnyOther>(key.other)) return true;
  if (const ObjectId* o = std::get_if<ObjectId>(&key.other)) {
    // Unlike a missing owner, a far object that is not present makes the key select nothing.
    return *o < slots.size() && slots[*o].present && slots[*o].solid == g;
  }
  return g == 0 || g == d;
}

bool keys_match(const std::vector<FaceKey>& keys, const FaceRecord& record,
                const std::vector<ObjectSlot>& slots) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const FaceKey& k) { return key_matches(k, record, slots); });
}

}  // namespace quellon
