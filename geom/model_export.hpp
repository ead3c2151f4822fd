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

// Whether a record of this kind sits on faces: every face record and the conductor.
bool sits_on_faces(const PhysicsKind& kind);

// The targets of face records that select no face of a loaded mesh: every target that
// is no group of faces (an object, a face key, a volume group).
std::vector<FacelessKey> faceless_in_loaded_mesh(std::span<const PhysicsRecord> physics);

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
