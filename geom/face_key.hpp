#pragma once
// Face handles of a geometry and the faces of its built model they select. A
// `FaceKey` names a face by the object that carries it and its role there, and may
// ask which objects lie on its two sides; a `FaceRecord` is one face of the built
// model with the same identity and its measures.
#include <compare>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "geometry-kernel/tessark.hpp"

namespace quellon {

using ObjectId = std::uint64_t;

struct FaceKey {
  // What must lie on the far side of the face.
  struct NoOther {  // nothing, or the owner's own solid
    auto operator<=>(const NoOther&) const = default;
  };
  struct AnyOther {
    auto operator<=>(const AnyOther&) const = default;
  };
  using Other = std::variant<NoOther, ObjectId, AnyOther>;  // ObjectId: that object

  static constexpr std::uint32_t kSolidFace = 0;  // kind: a face of a solid, by role index
  static constexpr std::uint32_t kSheet = 1;      // kind: a whole sheet object

  std::optional<ObjectId> owner;  // whose side of the face; none = either side
  Other other{NoOther{}};
  std::uint32_t kind = kSolidFace;
  std::uint32_t index = 0;  // role index within the body (kind 0)
  ObjectId body = 0;        // the object that carries the face
  auto operator<=>(const FaceKey&) const = default;
};

// Where an object ends up in the built model.
struct ObjectSlot {
  std::uint32_t present = 0;  // 0: removed, or built into nothing
  std::uint32_t solid = 0;    // kernel solid id; 0 = none
  std::uint32_t body = 0;     // kernel body whose faces belong to the object
  // 1: a fuse made the object part of another object's region, whose material fills it.
  std::uint32_t joined = 0;
};

// One face of the built model that belongs to an object.
struct FaceRecord {
  std::uint32_t kind = 0;
  std::uint32_t index = 0;
  ObjectId body = 0;
  tessark::Vec3 centroid{};
  tessark::Vec3 normal{};
  double area = 0.0;
  std::uint32_t solid_a = 0;  // kernel solids on the two sides; 0 = none
  std::uint32_t solid_b = 0;
  tessark::Vec3 bbox_min{};
  tessark::Vec3 bbox_max{};
  std::uint32_t face = 0;  // the face's number in the topology
};

// The key of a whole sheet object, either side.
FaceKey sheet_key(ObjectId id);

// Whether two keys name the same face the same way: the same identity (kind 0: same
// index and body; a sheet: same body), the same owner and the same other side.
bool same_key(const FaceKey& a, const FaceKey& b);

// Whether `keys` holds a key equal to `key` by `same_key`.
bool keys_contain(const std::vector<FaceKey>& keys, const FaceKey& key);

// Whether `key` selects `record`, given the slots of the built model.
bool key_matches(const FaceKey& key, const FaceRecord& record, const std::vector<ObjectSlot>& slots);

// Whether any of `keys` selects `record`.
bool keys_match(const std::vector<FaceKey>& keys, const FaceRecord& record,
                const std::vector<ObjectSlot>& slots);

}  // namespace quellon
