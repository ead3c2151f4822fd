#pragma once
// The failure of one re-triangulated triangle or facet: the item's index in the
// operation's input list and the triangulation's message.
#include <cstddef>
#include <string>

namespace tessark {

struct FacetError {
  std::string message;
  std::size_t facet = 0;
  // A refusal of the whole operation for want of memory (the message says why; `facet`
  // is not to blame).
  bool out_of_memory = false;
};

// "facet {facet}: {message}".
inline std::string to_text(const FacetError& e) { return "facet " + std::to_string(e.facet) + ": " + e.message; }

}  // namespace tessark
