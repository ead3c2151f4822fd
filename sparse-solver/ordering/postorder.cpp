#include "sparse-solver/ordering/postorder.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/sort_by_key.hpp"

namespace kestrix::postorder {
namespace {

// The postorder of a depth-first walk that visits each node's children, and the
// roots, by ascending subtree size; with a merge mask the flagged children come
// after the unflagged ones, each group by size. The work arrays hold Idx entries.
template <class Idx>
std::vector<std::uint64_t> ordered_postorder(const EliminationTree& tree,
                                             const std::uint8_t* merge_mask) {
  const std::uint64_t n = tree.n;
  std::vector<Idx> size(n, 1);
  std::vector<Idx> child_ptr(n + 1, 0);
  for (std::uint64_t e = 0; e < n; ++e) {
    if (!tree.has_parent(e)) continue;
    const std::uint64_t p = tree.parent[e];
    QUELLON_ASSERT(p < n && p > e, "subtree sizes: parent index not above its child");
    size[p] += size[e];
    ++child_ptr[p + 1];
  }
  for (std::uint64_t j = 0; j < n; ++j) child_ptr[j + 1] += child_ptr[j];
  // Children lists in ascending index, then the roots (ascending) after them. Like
  // `start` below, every entry is written before it is read: no zero fill.
  const auto children = std::make_unique_for_overwrite<Idx[]>(n);
  {
    std::vector<Idx> cursor(child_ptr.begin(), child_ptr.end() - 1);
    std::uint64_t root_slot = child_ptr[n];
    for (std::uint64_t j = 0; j < n; ++j) {
      if (tree.has_parent(j))
        children[cursor[tree.parent[j]]++] = static_cast<Idx>(j);
      else
        children[root_slot++] = static_cast<Idx>(j);
    }
  }
  const auto by_size = [&](std::span<Idx> nodes) {
    detail::sort_by_key(nodes, [&](Idx v) { return size[v]; });
  };
  // Flagged children after the unflagged ones, both groups keeping index order.
  std::vector<Idx> marked;
  const auto group = [&](std::span<Idx> list) {
    marked.clear();
    std::size_t unmarked = 0;
    for (const Idx c : list) {
      if (merge_mask[c])
        marked.push_back(c);
      else
        list[unmarked++] = c;
    }
    std::copy(marked.begin(), marked.end(), list.begin() + static_cast<std::ptrdiff_t>(unmarked));
    return unmarked;
  };
  for (std::uint64_t l = 0; l < n; ++l) {
    if (child_ptr[l + 1] - child_ptr[l] < 2) continue;
    const std::span<Idx> list(children.get() + child_ptr[l], child_ptr[l + 1] - child_ptr[l]);
    if (merge_mask) {
      const std::size_t unmarked = group(list);
      by_size(list.first(unmarked));
      by_size(list.subspan(unmarked));
    } else {
      by_size(list);
    }
  }
  const std::span<Idx> roots(children.get() + child_ptr[n], n - child_ptr[n]);
  by_size(roots);

  // Every subtree's range of positions follows from its parent's: the children take
  // consecutive ranges in their visiting order and the node the last position. Nodes
  // are placed from the highest index down, so every parent comes before its children.
  const auto start = std::make_unique_for_overwrite<Idx[]>(n);
  std::uint64_t offset = 0;
  for (const Idx root : roots) {
    start[root] = static_cast<Idx>(offset);
    offset += size[root];
  }
  std::vector<std::uint64_t> post(n);
  for (std::uint64_t j = n; j-- > 0;) {
    std::uint64_t s = start[j];
    for (std::uint64_t q = child_ptr[j]; q < child_ptr[j + 1]; ++q) {
      start[children[q]] = static_cast<Idx>(s);
      s += size[children[q]];
    }
    post[s] = j;
  }
  return post;
}

std::vector<std::uint64_t> ordered_postorder(const EliminationTree& tree,
                                             const std::uint8_t* merge_mask) {
  // The largest value stays free so that n + 1 offsets fit as well.
  if (tree.n < std::numeric_limits<std::uint32_t>::max())
    return ordered_postorder<std::uint32_t>(tree, merge_mask);
  return ordered_postorder<std::uint64_t>(tree, merge_mask);
}

}  // namespace

std::vector<std::uint64_t> size_ordered_postorder(const EliminationTree& tree) {
  return ordered_postorder(tree, nullptr);
}

std::vector<std::uint64_t> merge_aware_postorder(const EliminationTree& tree,
                                                 std::span<const std::uint8_t> merge_mask) {
  QUELLON_ASSERT(merge_mask.size() >= tree.n, "merge-aware postorder: mask shorter than n");
  return ordered_postorder(tree, merge_mask.data());
}

std::vector<std::uint64_t> inverse(std::span<const std::uint64_t> post) {
  // A repeated entry would leave another one unset and every later step silently wrong.
  std::vector<std::uint64_t> ipost(post.size(), NONE);
  for (std::uint64_t k = 0; k < post.size(); ++k) {
    QUELLON_ASSERT(post[k] < post.size(), "postorder: entry out of range");
    QUELLON_ASSERT(ipost[post[k]] == NONE, "postorder: entry repeated");
    ipost[post[k]] = k;
  }
  return ipost;
}

std::vector<std::uint64_t> gather(std::span<const std::uint64_t> values,
                                  std::span<const std::uint64_t> post) {
  std::vector<std::uint64_t> out(post.size());
  for (std::uint64_t k = 0; k < post.size(); ++k) {
    QUELLON_ASSERT(post[k] < values.size(), "postorder: entry out of range");
    out[k] = values[post[k]];
  }
  return out;
}

}  // namespace kestrix::postorder
