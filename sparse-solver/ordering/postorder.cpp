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
std::vector<std::uint64_t> ordered_postorder(const EliminationTree& tree, const std::uint8_t* merge_mask) {
  VisitOrder<Idx> v;
  build_visits(std::span<const std::uint64_t>(tree.parent), v);
  order_visits<Idx>(v, merge_mask, nullptr);
  std::vector<std::uint64_t> post(tree.n);
  place_visits(v, post.data(), static_cast<std::uint64_t*>(nullptr));
  return post;
}

std::vector<std::uint64_t> ordered_postorder(const EliminationTree& tree,
                                             const std::uint8_t* merge_mask) {
  QUELLON_ASSERT(tree.parent.size() == tree.n, "postorder: parent list length differs from n");
  // The largest value stays free so that n + 1 offsets fit as well.
  if (tree.n < std::numeric_limits<std::uint32_t>::max()) return ordered_postorder<std::uint32_t>(tree, merge_mask);
  return ordered_postorder<std::uint64_t>(tree, merge_mask);
}

}  // namespace

template <class Idx, class Parent>
void build_visits(std::span<const Parent> parent, VisitOrder<Idx>& v) {
  const std::uint64_t n = parent.size();
  QUELLON_ASSERT(n < std::numeric_limits<Idx>::max(), "postorder: n too large for the index width");
  std::vector<Idx>& size = v.size;
  std::vector<Idx>& child_ptr = v.child_ptr;
  size.assign(n, 1);
  child_ptr.assign(n + 1, 0);
  const auto root = static_cast<Parent>(NONE);
  for (std::uint64_t e = 0; e < n; ++e) {
    const Parent p = parent[e];
    if (p == root) continue;
    QUELLON_ASSERT(p < n && p > e, "subtree sizes: parent index not above its child");
    size[p] += size[e];
    ++child_ptr[p + 1];
  }
  for (std::uint64_t j = 0; j < n; ++j) child_ptr[j + 1] += child_ptr[j];
  // Children lists in ascending index, then the roots (ascending) after them. The
  // cursors live in `start`, which the placement overwrites.
  v.children = std::make_unique_for_overwrite<Idx[]>(n);
  v.start = std::make_unique_for_overwrite<Idx[]>(n);
  Idx* const children = v.children.get();
  Idx* const cursor = v.start.get();
  std::copy(child_ptr.begin(), child_ptr.end() - 1, cursor);
  std::uint64_t root_slot = child_ptr[n];
  for (std::uint64_t j = 0; j < n; ++j) {
    if (parent[j] != root)
      children[cursor[parent[j]]++] = static_cast<Idx>(j);
    else
      children[root_slot++] = static_cast<Idx>(j);
  }
}

template <class Idx>
void order_visits(VisitOrder<Idx>& v, const std::uint8_t* merge_mask, const Idx* relabel) {
  const std::uint64_t n = v.nodes();
  const std::vector<Idx>& size = v.size;
  const std::vector<Idx>& child_ptr = v.child_ptr;
  Idx* const children = v.children.get();
  const auto by_size = [&](std::span<Idx> nodes) {
    detail::sort_by_key(nodes, [&](Idx c) { return size[c]; });
  };
  // Flagged children after the unflagged ones, both groups keeping their order.
  std::vector<Idx>& marked = v.marked;
  const auto group = [&](std::span<Idx> list) {
    marked.clear();
    std::size_t unmarked = 0;
    for (const Idx c : list) {
      if (merge_mask[relabel ? relabel[c] : c])
        marked.push_back(c);
      else
        list[unmarked++] = c;
    }
    std::copy(marked.begin(), marked.end(), list.begin() + static_cast<std::ptrdiff_t>(unmarked));
    return unmarked;
  };
  for (std::uint64_t l = 0; l < n; ++l) {
    if (child_ptr[l + 1] - child_ptr[l] < 2) continue;
    const std::span<Idx> list(children + child_ptr[l], child_ptr[l + 1] - child_ptr[l]);
    if (merge_mask) {
      const std::size_t unmarked = group(list);
      by_size(list.first(unmarked));
      by_size(list.subspan(unmarked));
    } else {
      by_size(list);
    }
  }
  by_size(std::span<Idx>(children + child_ptr[n], n - child_ptr[n]));
}

template <class Idx, class Out>
void place_visits(VisitOrder<Idx>& v, Out* post, Out* ipost) {
  const std::uint64_t n = v.nodes();
  const Idx* const size = v.size.data();
  const Idx* const child_ptr = v.child_ptr.data();
  const Idx* const children = v.children.get();
  Idx* const start = v.start.get();
  // Every subtree's range of positions follows from its parent's: the children take
  // consecutive ranges in their visiting order and the node the last position. Nodes
  // are placed from the highest index down, so every parent comes before its children.
  std::uint64_t offset = 0;
  for (std::uint64_t q = child_ptr[n]; q < n; ++q) {
    start[children[q]] = static_cast<Idx>(offset);
    offset += size[children[q]];
  }
  for (std::uint64_t j = n; j-- > 0;) {
    std::uint64_t s = start[j];
    for (std::uint64_t q = child_ptr[j]; q < child_ptr[j + 1]; ++q) {
      start[children[q]] = static_cast<Idx>(s);
      s += size[children[q]];
    }
    if (post) post[s] = static_cast<Out>(j);
    if (ipost) ipost[j] = static_cast<Out>(s);
  }
}

template void build_visits(std::span<const std::uint64_t>, VisitOrder<std::uint32_t>&);
template void build_visits(std::span<const std::uint64_t>, VisitOrder<std::uint64_t>&);
template void build_visits(std::span<const std::uint32_t>, VisitOrder<std::uint32_t>&);
template void order_visits(VisitOrder<std::uint32_t>&, const std::uint8_t*, const std::uint32_t*);
template void order_visits(VisitOrder<std::uint64_t>&, const std::uint8_t*, const std::uint64_t*);
template void place_visits(VisitOrder<std::uint32_t>&, std::uint32_t*, std::uint32_t*);
template void place_visits(VisitOrder<std::uint32_t>&, std::uint64_t*, std::uint64_t*);
template void place_visits(VisitOrder<std::uint64_t>&, std::uint64_t*, std::uint64_t*);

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
