#pragma once
// What keys set on a geometry besides materials and physics: names and target sizes
// of objects and faces, and which keys no physics record sits on.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "geom/geometry.hpp"
#include "geom/key.hpp"
#include "geom/loaded_mesh.hpp"
#include "geom/physics_store.hpp"

namespace quellon::geometry {

inline constexpr const char* kNoName = "edges and the groups of a loaded mesh take no name";

// The name of an object (an object key, or a face key without role and solid and
// with any other side: a sheet's own selection) or of a face selection; none for an
// edge or a group.
std::optional<std::string> key_name(const Geometry& geometry, const Key& key);

// Sets or (with none) clears the name the same key reads; an edge or a group is a
// ValueError. Names leave the built model in place.
Status set_key_name(Geometry& geometry, const Key& key, std::optional<std::string> name);

// The own size of an object (an object key, or a face key whose role is -1), or the
// size of the last face-size entry holding an equal selection; none for an edge or
// a group.
std::optional<double> key_maxh(const Geometry& geometry, const Key& key);

// Walks the keys in order: an object (or a face key with a negative role) takes `h`
// as its own size at once; faces with a role are gathered into one face-size entry,
// appended after the walk when there are any and `h` is a number. Edges and groups
// are skipped.
void set_key_maxh(Geometry& geometry, std::span<const Key> keys, std::optional<double> h);

// The positions of the keys that no physics record holds an equal target for (in
// either side of a pair); an edge key's position always. The first key that does
// not resolve ends the walk with its error.
Result<std::vector<std::size_t>> unassigned_keys(const PhysicsStore& store, const LoadedMesh* loaded,
                                                 std::span<const Key> keys);

}  // namespace quellon::geometry
