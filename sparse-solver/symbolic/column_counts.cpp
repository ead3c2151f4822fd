#include "sparse-solver/symbolic/column_counts.hpp"

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/adjacency.hpp"
#include "sparse-solver/ordering/path_compression.hpp"

namespace kestrix::column_counts {
namespace {

// Row-subtree counting on a tree already built: position k holds column order[k] of
// `adj`, inverse maps a column to its position, weight(k) is how many matrix columns
// position k stands for.
template <class Adj, class Weight>
std::vector<std::uint64_t> count_rows(const EliminationTree& tree, const Adj& adj,
                                      std::span<const std::uint64_t> order,
                                      std::span<const std::uint64_t> inverse, Weight weight) {
  const std::uint64_t n = tree.n;
  const std::vector<std::uint64_t> post = elimination_tree::postorder(tree);
  QUELLON_ASSERT(post.size() == n, "column counts: postorder does not cover the tree");
  const std::vector<std::uint64_t> first = elimination_tree::first_descendants(tree, post);

  // Counts are built as differences; intermediate values may dip below zero.
  std::vector<std::int64_t> delta(n, 0);
  {
    std::vector<std::uint8_t> is_parent(n, 0);
    for (std::uint64_t j = 0; j < n; ++j)
      if (tree.has_parent(j)) is_parent[tree.parent[j]] = 1;
    for (std::uint64_t j = 0; j < n; ++j)
      if (!is_parent[j]) delta[j] = static_cast<std::int64_t>(weight(j));
  }
  // Per row i: the largest first descendant seen so far and the previous leaf of its
  // row subtree.
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::vector<std::int64_t> maxfirst(n, -1);
  std::vector<std::uint64_t> prevleaf(n, kNone);
  std::vector<std::uint64_t> anc(n);
  for (std::uint64_t i = 0; i < n; ++i) anc[i] = i;

  for (const std::uint64_t j : post) {
    const auto wj = static_cast<std::int64_t>(weight(j));
    if (tree.has_parent(j)) delta[tree.parent[j]] -= wj;
    const auto first_j = static_cast<std::int64_t>(first[j]);
    const std::uint64_t c = order[j];
    for (std::uint64_t p = adj.begin(c), e = adj.end(c); p < e; ++p) {
      const std::uint64_t i = inverse[adj.row(p)];
      if (i <= j) continue;
      if (first_j <= maxfirst[i]) continue;  // j is not a leaf of row i's subtree
      const auto wi = static_cast<std::int64_t>(weight(i));
      delta[j] += wi;
      // The least common ancestor of j and the previous leaf loses the overlap.
      if (prevleaf[i] != kNone) delta[detail::find_and_compress(anc, prevleaf[i])] -= wi;
      prevleaf[i] = j;
      maxfirst[i] = first_j;
    }
    if (tree.has_parent(j)) anc[j] = tree.parent[j];
  }
  for (const std::uint64_t j : post)
    if (tree.has_parent(j)) delta[tree.parent[j]] += delta[j];

  std::vector<std::uint64_t> counts(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    QUELLON_ASSERT(delta[j] >= 0, "column counts: a negative column count");
    counts[j] = static_cast<std::uint64_t>(delta[j]);
  }
  return counts;
}

std::vector<std::uint64_t> inverse_of(std::span<const std::uint64_t> perm) {
  std::vector<std::uint64_t> inv(perm.size(), 0);
  for (std::uint64_t i = 0; i < perm.size(); ++i) {
    QUELLON_ASSERT(perm[i] < perm.size(), "column counts: permutation entry out of range");
    inv[perm[i]] = i;
  }
  return inv;
}

}  // namespace

EtreeAndCounts etree_and_counts(const SymmetricPattern& pattern, std::vector<std::uint64_t> perm) {
  const std::vector<std::uint64_t> iperm = inverse_of(perm);
  QUELLON_ASSERT(perm.size() >= pattern.n, "column counts: permutation shorter than n");
  EliminationTree tree = elimination_tree::etree(pattern, perm, iperm);
  std::vector<std::uint64_t> counts =
      count_rows(tree, detail::Adjacency{pattern.colptr.data(), pattern.rowidx.data()}, perm, iperm,
                 [](std::uint64_t) { return std::uint64_t{1}; });
  return {std::move(perm), std::move(tree), std::move(counts)};
}

WeightedCounts supervariable_counts(std::span<const std::int32_t> xadj,
                                    std::span<const std::int32_t> adjncy,
                                    std::span<const std::uint64_t> ord,
                                    std::span<const std::uint64_t> iord,
                                    std::span<const std::uint64_t> weights) {
  EliminationTree tree = elimination_tree::etree(xadj, adjncy, ord, iord);
  QUELLON_ASSERT(weights.size() >= tree.n, "column counts: fewer weights than vertices");
  std::vector<std::uint64_t> counts =
      count_rows(tree, detail::Adjacency{xadj.data(), adjncy.data()}, ord, iord,
                 [&](std::uint64_t k) { return weights[ord[k]]; });
  return {std::move(tree), std::move(counts)};
}

}  // namespace kestrix::column_counts
