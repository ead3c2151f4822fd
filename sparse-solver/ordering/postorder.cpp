#include "sparse-solver/ordering/postorder.hpp"

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/sort_by_key.hpp"

namespace kestrix::postorder {
namespace {

using elimination_tree::walk_postorder;

void sort_by_size(std::span<std::uint64_t> nodes, const std::vector<std::uint64_t>& sizes) {
  detail::sort_by_key(nodes, [&](std::uint64_t v) { return sizes[v]; });
}

std::span<std::uint64_t> children_of(ChildLists& kids, std::uint64_t j) {
  return {kids.children.data() + kids.child_ptr[j], kids.child_ptr[j + 1] - kids.child_ptr[j]};
}

// The roots in ascending index, ordered by subtree size (marks play no part).
std::vector<std::uint64_t> sorted_roots(const EliminationTree& tree,
                                        const std::vector<std::uint64_t>& sizes) {
  std::vector<std::uint64_t> r = elimination_tree::roots(tree, 0, tree.n);
  sort_by_size(r, sizes);
  return r;
}

}  // namespace

std::vector<std::uint64_t> size_ordered_postorder(const EliminationTree& tree) {
  const std::vector<std::uint64_t> sizes = elimination_tree::subtree_sizes(tree);
  ChildLists kids = elimination_tree::children(tree);
  for (std::uint64_t l = 0; l < tree.n; ++l) sort_by_size(children_of(kids, l), sizes);
  return walk_postorder(kids, sorted_roots(tree, sizes));
}

std::vector<std::uint64_t> merge_aware_postorder(const EliminationTree& tree,
                                                 std::span<const std::uint8_t> merge_mask) {
  QUELLON_ASSERT(merge_mask.size() >= tree.n, "merge-aware postorder: mask shorter than n");
  const std::vector<std::uint64_t> sizes = elimination_tree::subtree_sizes(tree);
  ChildLists kids = elimination_tree::children(tree);
  std::vector<std::uint64_t> marked;
  for (std::uint64_t l = 0; l < tree.n; ++l) {
    std::span<std::uint64_t> list = children_of(kids, l);
    marked.clear();
    std::size_t unmarked = 0;
    for (const std::uint64_t c : list) {
      if (merge_mask[c])
        marked.push_back(c);
      else
        list[unmarked++] = c;
    }
    QUELLON_ASSERT(unmarked + marked.size() == list.size(),
                   "merge-aware postorder: children lost while grouping");
    std::copy(marked.begin(), marked.end(), list.begin() + unmarked);
    sort_by_size(list.first(unmarked), sizes);
    sort_by_size(list.subspan(unmarked), sizes);
  }
  return walk_postorder(kids, sorted_roots(tree, sizes));
}

std::vector<std::uint64_t> inverse(std::span<const std::uint64_t> post) {
  std::vector<std::uint64_t> ipost(post.size());
  for (std::uint64_t k = 0; k < post.size(); ++k) {
    QUELLON_ASSERT(post[k] < post.size(), "postorder: entry out of range");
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
