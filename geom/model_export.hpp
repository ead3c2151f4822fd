#pragma once
// The simulation model of a geometry: its materials and physics records under the
// mesh tags of a tag set-up, and the tag groups that set-up names.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/core.hpp"
#include "geom/geom_object.hpp"
#include "geom/last_mesh.hpp"
#include "geom/physics_store.hpp"
#include "geom/setup.hpp"

namespace quellon::geometry {

// The refusal of a model whose mesh is older than its materials or physics.
inline constexpr const char* kPhysicsChanged =
    "materials or physics changed after g.mesh(), re-run g.mesh() before solving";

// The model of `store` under the tags of `tags`. `specs` holds one material record per
// material slot (its volume tag is set here). Materials come in the order the material
// map meets them, once per slot, leaving out placements on the targets of a layer
// record; physics records in index order.
Result<Model> build_model(const PhysicsStore& store, const PhysicsTags& tags,
                          const std::vector<MaterialSpec>& specs);

// Why a target of a port or boundary can select no face whatever is built, or empty
// when it may select one: the id of a live solid, a void, a used-up or a missing object,
// any key but a group on a loaded mesh, a loaded group of volume elements.
std::string never_a_face(std::span<const GeomObject> objects, bool loaded, const Target& target);

// The targets of face records that select no face of a loaded mesh: every target that
// is no group of faces (an object, a face key, a volume group).
std::vector<FacelessKey> faceless_in_loaded_mesh(std::span<const PhysicsRecord> physics);

// A record that sits on faces (a port, boundary, conductor or the far-field surface)
// refused at the call that places it when one of its targets is never a face: "{what}
// on {key} lies on no face: {why}; ..." (ValueError). Ids past the objects are left to
// the model, as are a conductor's keys on a loaded mesh.
Status refuse_never_a_face(std::span<const GeomObject> objects, bool loaded, const PhysicsKind& kind,
                           std::span<const Target> targets);

// The ValueError of the first faceless key, naming its record and the key: "{what}
// (physics object {i}) on {key} lies on no face: {why}; ...".
Status refuse_faceless(const PhysicsStore& store, std::span<const FacelessKey> faceless);

// One named tag group: its tag, name and dimension (3 volumes, 2 faces).
struct GroupName {
  Tag tag = 0;
  std::string name;
  std::uint8_t dim = 0;
};

// Every named tag of the set-up in ascending order.
std::vector<GroupName> group_names(const PhysicsTags& tags);

// The mesh tag of physics record `index` (IndexError "no physics object {}" past the end).
Result<Tag> physics_tag(const PhysicsTags& tags, std::size_t index);

}  // namespace quellon::geometry
