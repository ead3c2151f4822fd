#pragma once
// The materials and physics placed on a geometry, as the tag set-up reads them, with
// the count of their changes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "geom/physics_record.hpp"
#include "geom/target.hpp"

namespace quellon {

struct PhysicsStore {
  // Lower-cased class name of each placed material object; a position is a material slot.
  std::vector<std::string> material_names;
  // The physics records in the order they were added; a position is a physics index.
  std::vector<PhysicsRecord> physics;
  // Which material slot sits on which target, in ascending target order.
  std::map<Target, std::size_t> material_of;
  // One more for every appended record and every material placement or removal; a
  // mesh remembers it so that the model can tell whether it still fits.
  std::uint64_t physics_version = 0;
};

namespace geometry {

// Appends `name` and returns its position.
std::size_t push_index(std::vector<std::string>& names, std::string name);

}  // namespace geometry
}  // namespace quellon
