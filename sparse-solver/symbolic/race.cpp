#include "sparse-solver/symbolic/race.hpp"

#include "common/internal_error.hpp"

namespace kestrix::race {

EliminationTree relabel_tree(const EliminationTree& tree, std::span<const std::uint64_t> post,
                             std::span<const std::uint64_t> ipost) {
  QUELLON_ASSERT(post.size() == tree.n && ipost.size() == tree.n,
                 "relabel tree: postorder length differs from n");
  EliminationTree out;
  out.n = tree.n;
  out.parent.assign(tree.n, NONE);
  for (std::uint64_t k = 0; k < tree.n; ++k) {
    const std::uint64_t old = post[k];
    QUELLON_ASSERT(old < tree.n, "relabel tree: postorder entry out of range");
    if (tree.has_parent(old)) out.parent[k] = ipost[tree.parent[old]];
  }
  return out;
}

}  // namespace kestrix::race
