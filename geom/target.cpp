/*
 * Reads the dimension off the alternative a target holds; only a group stores its own.
 */
#include "geom/target.hpp"

namespace quellon {

std::uint8_t dimension(const Target& target) {
  if (std::holds_alternative<Target::Object>(target.value)) return 3;
  if (std::holds_alternative<Target::Face>(target.value)) return 2;
  return std::get<Target::Group>(target.value).dim;
}

}  // namespace quellon
