/*
 * Appends a name to a list and returns its index, duplicates included.
 */
#include "geom/physics_store.hpp"

#include <utility>

namespace quellon::geometry {

std::size_t push_index(std::vector<std::string>& names, std::string name) {
  names.push_back(std::move(name));
  return names.size() - 1;
}

}  // namespace quellon::geometry
