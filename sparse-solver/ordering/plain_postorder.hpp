#pragma once
// The plain postorder (children and roots by ascending index) on any index width,
// with the first descendants taken from the same pass.
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "sparse-solver/index.hpp"

namespace kestrix::detail {

// parent[j] is NONE for a root and otherwise greater than j. Writes post (n
// entries) and, when `first` is not null, first[j] = the smallest postorder position
// in j's subtree.
//
// No walk is needed: with the subtree sizes known, every subtree's range of
// positions follows from its parent's. Nodes are placed from the highest index down,
// so a parent is placed before its children, and each child takes the right end of
// what is still free in its parent's range: the children, met in descending index,
// end up in ascending order, and so do the roots.
template <class Idx>
void plain_postorder(const Idx* parent, std::uint64_t n, std::type_identity_t<Idx>* post,
                     std::type_identity_t<Idx>* first) {
  // Subtree sizes first; once j is placed the same entry holds the end of the part
  // of j's range still free for its children.
  std::vector<Idx> slot(n, 1);
  for (std::uint64_t j = 0; j < n; ++j)
    if (parent[j] != NONE) slot[parent[j]] += slot[j];
  auto roots_end = static_cast<Idx>(n);
  for (std::uint64_t j = n; j-- > 0;) {
    const Idx p = parent[j];
    Idx& free_end = p == NONE ? roots_end : slot[p];
    const Idx end = free_end;
    const Idx start = end - slot[j];
    free_end = start;
    slot[j] = end - 1;  // j itself takes the last position of its range
    post[end - 1] = static_cast<Idx>(j);
    if (first) first[j] = start;
  }
}

}  // namespace kestrix::detail
