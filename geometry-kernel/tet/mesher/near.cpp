/*
 * Builds the log text of a spot list in one pass over the span; spots keep their order and an
 * empty span gives "[]".
 */
#include "geometry-kernel/tet/mesher/near.hpp"

#include "common/text_format.hpp"
#include "geometry-kernel/csg/tri.hpp"

namespace tessark {

std::string debug_text(std::span<const Near> spots) {
  using quellon::text::record;
  std::string out = "[";
  for (std::size_t i = 0; i < spots.size(); ++i) {
    const Near& s = spots[i];
    // The separator goes before each spot but the first, so none trails.
    if (i) out += ", ";
    out += "Near { face: " + std::to_string(s.face) + ", kind: " + quellon::text::quoted(s.kind) +
           ", missing: " + std::to_string(s.missing) + ", at: " + to_text(s.at) + ", shortest: " + record(s.shortest) +
           ", size: " + record(s.size) + " }";
  }
  return out + "]";
}

}  // namespace tessark
