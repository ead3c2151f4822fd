/*
 * Builds the elimination tree of a permuted symmetric pattern and derives child lists, roots, a
 * postorder, first descendants and subtree sizes from it. Both tree builders wrap their index
 * arrays in an adjacency and share one Liu kernel, whose parent array is the only state the later
 * walks read. The walks keep no state of their own between calls, but first descendants need a
 * postorder of the same tree. Several of them replace recursion with plain index loops, which
 * works because a parent's index is above its child's.
 */
#include "sparse-solver/ordering/elimination_tree.hpp"

#include <fmt/format.h>

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/adjacency.hpp"
#include "sparse-solver/ordering/liu_etree.hpp"
#include "sparse-solver/ordering/plain_postorder.hpp"

namespace kestrix::elimination_tree {
namespace {

// The kernels mark a root with the largest index; the tree uses the same word.

void check_permutation(std::uint64_t n, std::span<const std::uint64_t> perm,
                       std::span<const std::uint64_t> iperm) {
  QUELLON_ASSERT(perm.size() >= n && iperm.size() >= n,
                 "elimination tree: permutation shorter than n");
}

// Liu's algorithm on any adjacency: column perm[k] is visited at step k.
template <class Adj>
EliminationTree liu_etree(std::uint64_t n, const Adj& adj, std::span<const std::uint64_t> perm,
                          std::span<const std::uint64_t> iperm) {
  check_permutation(n, perm, iperm);
  EliminationTree tree;
  tree.n = n;
  // The null list and zero bound switch off the kernel's collection of rows below the diagonal;
  // only parents are computed.
  tree.parent = detail::liu_parents<std::uint64_t>(n, adj, perm.data(), iperm.data(), nullptr, 0);
  return tree;
}

}  // namespace

EliminationTree etree(const SymmetricPattern& pattern, std::span<const std::uint64_t> perm,
                      std::span<const std::uint64_t> iperm) {
  QUELLON_ASSERT(pattern.colptr.size() == pattern.n + 1, "elimination tree: malformed pattern");
  return liu_etree(pattern.n, detail::Adjacency{pattern.colptr.data(), pattern.rowidx.data()}, perm,
                   iperm);
}

EliminationTree etree(std::span<const std::int32_t> xadj, std::span<const std::int32_t> adjncy,
                      std::span<const std::uint64_t> perm, std::span<const std::uint64_t> iperm) {
  // An empty offset list means no nodes; without this case the unsigned subtraction would wrap to
  // a huge n.
  const std::uint64_t n = xadj.empty() ? 0 : xadj.size() - 1;
  return liu_etree(n, detail::Adjacency{xadj.data(), adjncy.data()}, perm, iperm);
}

std::vector<std::uint64_t> roots(const EliminationTree& tree, std::uint64_t start,
                                 std::uint64_t end) {
  // Only the upper end needs a bound: a start at or past end leaves the loop empty and returns no
  // roots.
  QUELLON_ASSERT(end <= tree.n, "elimination tree: root range past n");
  std::vector<std::uint64_t> out;
  for (std::uint64_t j = start; j < end; ++j)
    if (!tree.has_parent(j)) out.push_back(j);
  return out;
}

ChildLists children(const EliminationTree& tree) {
  const std::uint64_t n = tree.n;
  ChildLists out;
  out.child_ptr.assign(n + 1, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (!tree.has_parent(j)) continue;
    QUELLON_ASSERT(tree.parent[j] < n, fmt::format("elimination tree: parent {} >= n", tree.parent[j]));
    // Counts go one slot up so that the prefix sum turns them into start offsets. Parents {2, 2,
    // NONE} give {0, 0, 0, 2}, so node 2 owns children[0 .. 2].
    out.child_ptr[tree.parent[j] + 1] += 1;
  }
  for (std::uint64_t j = 0; j < n; ++j) out.child_ptr[j + 1] += out.child_ptr[j];
  out.children.assign(out.child_ptr[n], 0);
  // Filling advances a copy, keeping child_ptr intact; ascending j leaves each list ascending.
  std::vector<std::uint64_t> cursor(out.child_ptr.begin(), out.child_ptr.end() - 1);
  for (std::uint64_t j = 0; j < n; ++j)
    if (tree.has_parent(j)) out.children[cursor[tree.parent[j]]++] = j;
  return out;
}

std::vector<std::uint64_t> postorder(const EliminationTree& tree) {
  // The postorder kernel sums sizes upwards and places nodes downwards by index, so it relies on
  // this order without checking it.
  for (std::uint64_t j = 0; j < tree.n; ++j)
    QUELLON_ASSERT(!tree.has_parent(j) || (tree.parent[j] < tree.n && tree.parent[j] > j),
                   fmt::format("elimination tree: parent {} of {} out of order",
                               tree.parent[j], j));
  std::vector<std::uint64_t> post(tree.n);
  detail::plain_postorder(tree.parent.data(), tree.n, post.data(), nullptr);
  return post;
}

std::vector<std::uint64_t> first_descendants(const EliminationTree& tree,
                                             std::span<const std::uint64_t> post) {
  const std::uint64_t n = tree.n;
  QUELLON_ASSERT(post.size() == n, "first descendants: postorder length differs from n");
  std::vector<std::uint64_t> first(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    QUELLON_ASSERT(post[i] < n, "first descendants: postorder entry >= n");
    first[post[i]] = i;
  }
  // In postorder a node comes after its whole subtree, so first[l] is final when it is passed to
  // the parent.
  for (const std::uint64_t l : post) {
    if (!tree.has_parent(l)) continue;
    const std::uint64_t p = tree.parent[l];
    QUELLON_ASSERT(p < n, "first descendants: parent index out of range");
    if (first[l] < first[p]) first[p] = first[l];
  }
  return first;
}

std::vector<std::uint64_t> subtree_sizes(const EliminationTree& tree) {
  std::vector<std::uint64_t> size(tree.n, 1);
  for (std::uint64_t e = 0; e < tree.n; ++e)
    if (tree.has_parent(e)) {
      QUELLON_ASSERT(tree.parent[e] < tree.n && tree.parent[e] > e,
                     "subtree sizes: parent index not above its child");
      // Children have lower indices, so size[e] is already complete here: the chain 0, 1, 2 gives
      // sizes 1, 2, 3.
      size[tree.parent[e]] += size[e];
    }
  return size;
}

}  // namespace kestrix::elimination_tree
