#pragma once
// A selection key as Python gives it, and the face selection a face key carries.
// Python names a face by the tuple (owner, role, solid, other): the object carrying
// the face, its role there (negative: none, the whole of a sheet), the solid on one
// side (negative: none) and the object on the other side (-1 any, -2 the outside).
// The geometry model names the same selection a `FaceKey`; the two conversions
// between them live here and nowhere else.
#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "geom/face_key.hpp"
#include "geom/target.hpp"

namespace quellon {

struct Key {
  struct Face {
    std::uint64_t owner = 0;
    std::int64_t role = -1;
    std::int64_t solid = -1;
    std::int64_t other = -1;
  };
  // The edge where faces of the two roles of object `id` meet.
  struct Edge {
    std::uint64_t id = 0;
    std::uint32_t role_a = 0;
    std::uint32_t role_b = 0;
  };
  struct Object {
    std::uint64_t id = 0;
  };
  // A named group of the loaded mesh.
  struct Group {
    std::string name;
  };

  std::variant<Face, Edge, Object, Group> value;
};

// The face selection of a face key: a negative role or solid is absent (a role keeps
// its low 32 bits), other -1 is any, -2 the outside, anything else an object id (a
// value below -2 names no object and selects nothing).
Target::Face face_selection(const Key::Face& key);

// The Python tuple of a face selection: -1 for an absent role or solid, -1 any,
// -2 the outside. The inverse of `face_selection` on every key it makes.
std::array<std::int64_t, 4> face_tuple(const Target::Face& face);

// The geometry model's name of a face selection: the carrying object is the key's
// body, a role makes a solid face of that index and no role the whole sheet, the
// solid is the key's owner, the outside its missing far side.
FaceKey to_face_key(const Target::Face& face);
Target::Face from_face_key(const FaceKey& key);

}  // namespace quellon
