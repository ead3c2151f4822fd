#pragma once
// A resolved place of a physics record or material placement: a whole object, a
// face selection, or a named group of a loaded mesh. Targets are ordered by variant
// (object, face, group), then field by field; the material map relies on it.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quellon {

struct Target {
  // A whole object (a solid's volume or a sheet), by object id.
  struct Object {
    std::size_t id = 0;
    auto operator<=>(const Object&) const = default;
  };
  // What a face selection requires on the far side of the face.
  struct AnyOther {
    auto operator<=>(const AnyOther&) const = default;
  };
  struct Outside {
    auto operator<=>(const Outside&) const = default;
  };
  using Other = std::variant<AnyOther, Outside, std::size_t>;  // the last: an object id
  // A face selection: the faces of `owner` with this role, between `solid` and `other`.
  struct Face {
    std::size_t owner = 0;
    std::optional<std::uint32_t> role;
    std::optional<std::size_t> solid;
    Other other;
    auto operator<=>(const Face&) const = default;
  };
  // A named group of the loaded mesh, its position among the groups and its
  // dimension (2 faces, 3 volumes). Ordered by name, then dimension; the position
  // only separates groups that agree in both.
  struct Group {
    std::string name;
    std::size_t index = 0;
    std::uint8_t dim = 0;
    std::strong_ordering operator<=>(const Group& o) const {
      if (auto c = name <=> o.name; c != 0) return c;
      if (auto c = dim <=> o.dim; c != 0) return c;
      return index <=> o.index;
    }
    bool operator==(const Group&) const = default;
  };

  std::variant<Object, Face, Group> value;
  auto operator<=>(const Target&) const = default;
};

// The dimension the tag groups sort a target by: an object 3, a face 2, a group its own.
std::uint8_t dimension(const Target& target);

}  // namespace quellon
