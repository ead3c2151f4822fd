#pragma once
// Root look-up in an ancestor forest with full path compression, shared by the
// elimination tree and the column counts.
#include <cstdint>

namespace kestrix::detail {

// Follows anc from x to the node that is its own ancestor, then points every node
// on the way directly at it. Works on 32- and 64-bit index arrays alike.
template <class Idx>
Idx find_and_compress(Idx* anc, Idx x) {
  Idx root = x;
  while (anc[root] != root) root = anc[root];
  while (x != root) {
    const Idx next = anc[x];
    anc[x] = root;
    x = next;
  }
  return root;
}

}  // namespace kestrix::detail
