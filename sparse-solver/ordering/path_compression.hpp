#pragma once
// Root look-up in an ancestor forest with full path compression, shared by the
// elimination tree and the column counts.
#include <cstdint>
#include <vector>

namespace kestrix::detail {

// Follows anc from x to the node that is its own ancestor, then points every node
// on the way directly at it.
inline std::uint64_t find_and_compress(std::vector<std::uint64_t>& anc, std::uint64_t x) {
  std::uint64_t root = x;
  while (anc[root] != root) root = anc[root];
  while (x != root) {
    const std::uint64_t next = anc[x];
    anc[x] = root;
    x = next;
  }
  return root;
}

}  // namespace kestrix::detail
