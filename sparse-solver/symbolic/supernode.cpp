#include "sparse-solver/symbolic/supernode.hpp"

#include <algorithm>
#include <limits>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace kestrix::supernode {
namespace {

// A child of width wc may join a parent of width wp without relaxation.
bool basic_merge(std::uint64_t wc, std::uint64_t wp, bool exact, std::uint64_t small_width) {
  return (wc < small_width && wp < small_width) || exact;
}

// Parent single-column and the child's last count one above it: the merge adds no zero.
bool exact_nest(std::span<const std::uint64_t> counts, std::uint64_t child_last,
                std::uint64_t parent_first, std::uint64_t parent_width) {
  return parent_width == 1 && counts[child_last] == counts[parent_first] + 1;
}

// Children per node, counted up to two: the rules only ask for none, one or more.
std::vector<std::uint8_t> children_up_to_two(const EliminationTree& tree) {
  std::vector<std::uint8_t> nchild(tree.n, 0);
  for (std::uint64_t j = 0; j < tree.n; ++j) {
    if (!tree.has_parent(j)) continue;
    QUELLON_ASSERT(tree.parent[j] < tree.n, "supernodes: parent index out of range");
    std::uint8_t& k = nchild[tree.parent[j]];
    if (k < 2) ++k;
  }
  return nchild;
}

// The supernode of every column is kept in Idx entries.
template <class Idx>
FundamentalSupernodes fundamental_with(const EliminationTree& tree,
                                       std::span<const std::uint64_t> counts) {
  const std::uint64_t n = tree.n;
  FundamentalSupernodes out;
  const std::vector<std::uint8_t> nchild = children_up_to_two(tree);
  std::vector<Idx> col_to_super(n);
  out.starts.push_back(0);
  col_to_super[0] = 0;
  for (std::uint64_t j = 0; j + 1 < n; ++j) {
    const bool joins = tree.parent[j] == j + 1 && counts[j] == counts[j + 1] + 1 &&
                       nchild[j + 1] == 1;
    if (!joins) out.starts.push_back(j + 1);
    col_to_super[j + 1] = static_cast<Idx>(out.starts.size() - 1);
  }
  const std::uint64_t ns = out.starts.size();
  out.sizes.resize(ns);
  out.parent.assign(ns, NONE);
  for (std::uint64_t s = 0; s < ns; ++s) {
    const std::uint64_t end = s + 1 < ns ? out.starts[s + 1] : n;
    out.sizes[s] = end - out.starts[s];
    const std::uint64_t last = end - 1;
    if (tree.has_parent(last)) {
      out.parent[s] = col_to_super[tree.parent[last]];
      QUELLON_ASSERT(out.parent[s] > s, "fundamental supernodes: parent not after its child");
    }
  }
  return out;
}

}  // namespace

FundamentalSupernodes fundamental_supernodes(const EliminationTree& tree,
                                             std::span<const std::uint64_t> counts) {
  QUELLON_ASSERT(counts.size() >= tree.n, "fundamental supernodes: fewer counts than columns");
  if (tree.n == 0) return {};
  if (tree.n <= std::numeric_limits<std::uint32_t>::max())
    return fundamental_with<std::uint32_t>(tree, counts);
  return fundamental_with<std::uint64_t>(tree, counts);
}

AmalgamationMode resolve_amalgamation_mode(const SupernodeSettings& settings,
                                           const EliminationTree& tree) {
  if (settings.amalgamation_mode != AmalgamationMode::Auto) return settings.amalgamation_mode;
  std::uint64_t c1 = 0;
  std::uint64_t c2 = 0;
  for (const std::uint8_t k : children_up_to_two(tree)) {
    c1 += k >= 1;
    c2 += k >= 2;
  }
  const bool branching = c1 > 0 && settings.auto_branch_ratio * static_cast<double>(c1) <=
                                       static_cast<double>(c2);
  return branching ? AmalgamationMode::Renumber : AmalgamationMode::Adjacency;
}

std::vector<std::uint8_t> mergeable_mask(const FundamentalSupernodes& fundamental,
                                         std::span<const std::uint64_t> counts,
                                         std::uint64_t small_width) {
  const std::uint64_t ns = fundamental.count();
  const std::uint64_t n = ns == 0 ? 0 : fundamental.starts[ns - 1] + fundamental.sizes[ns - 1];
  std::vector<std::uint8_t> mask(n, 0);
  for (std::uint64_t s = 0; s < ns; ++s) {
    const std::uint64_t p = fundamental.parent[s];
    const std::uint64_t ws = fundamental.sizes[s];
    if (p == NONE || ws == 0) continue;
    const std::uint64_t wp = fundamental.sizes[p];
    const std::uint64_t last = fundamental.starts[s] + ws - 1;
    const bool exact = exact_nest(counts, last, fundamental.starts[p], wp);
    if (basic_merge(ws, wp, exact, small_width))
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(fundamental.starts[s]), ws, 1);
  }
  return mask;
}

std::vector<Supernode> amalgamate(FundamentalSupernodes fundamental,
                                  std::span<const std::uint64_t> counts, std::uint64_t n,
                                  const SupernodeSettings& settings, AmalgamationMode mode) {
  const std::uint64_t ns = fundamental.count();
  std::vector<std::uint64_t>& starts = fundamental.starts;
  std::vector<std::uint64_t>& sizes = fundamental.sizes;
  const std::vector<std::uint64_t>& parent = fundamental.parent;
  QUELLON_ASSERT(counts.size() >= n, "amalgamate: fewer counts than columns");

  std::vector<std::uint64_t> rows(ns);
  for (std::uint64_t s = 0; s < ns; ++s) rows[s] = std::max(counts[starts[s]], sizes[s]);
  std::vector<std::uint64_t> merged_into(ns, NONE);
  const auto representative = [&](std::uint64_t r) {
    while (merged_into[r] != NONE) r = merged_into[r];
    return r;
  };

  const bool relax = settings.relaxed.has_value() && n >= settings.relax_min_n;
  const std::uint64_t cap =
      std::min(settings.root_cap_max, quellon::saturating_cast<std::uint64_t>(
                                          settings.root_cap_fraction * static_cast<double>(n)));
  const bool cap_applies = n >= settings.root_cap_min_n;

  const auto visit = [&](std::uint64_t s) {
    if (parent[s] == NONE || merged_into[s] != NONE) return;
    const std::uint64_t r = representative(parent[s]);
    if (starts[s] + sizes[s] != starts[r]) return;
    const std::uint64_t ws = sizes[s];
    const std::uint64_t wr = sizes[r];
    const std::uint64_t merged = ws + wr;
    const bool exact = exact_nest(counts, starts[r] - 1, starts[r], wr);
    const bool basic = basic_merge(ws, wr, exact, settings.small_width);
    const bool root_blocked =
        cap_applies && parent[r] == NONE && merged > cap;
    bool allowed;
    if (relax && merged <= settings.relaxed->max_width) {
      const auto child_last = static_cast<std::int64_t>(counts[starts[s] + ws - 1]);
      const auto parent_first = static_cast<std::int64_t>(counts[starts[r]]) + 1;
      const auto zeros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, child_last - parent_first));
      allowed = !root_blocked && (basic || zeros <= settings.relaxed->max_zeros);
    } else {
      allowed = basic && !root_blocked;
    }
    if (!allowed) return;
    merged_into[s] = r;
    sizes[r] = merged;
    starts[r] = starts[s];
    rows[r] += ws;
  };
  if (mode == AmalgamationMode::Renumber || relax) {
    for (std::uint64_t s = ns; s-- > 0;) visit(s);
  } else {
    for (std::uint64_t s = 0; s < ns; ++s) visit(s);
  }

  std::vector<std::uint64_t> new_index(ns, NONE);
  std::vector<Supernode> out;
  for (std::uint64_t s = 0; s < ns; ++s) {
    if (merged_into[s] != NONE) continue;
    new_index[s] = out.size();
    out.push_back(Supernode{{}, starts[s], sizes[s], std::max(rows[s], sizes[s])});
  }
  for (std::uint64_t s = 0; s < ns; ++s) {
    if (merged_into[s] != NONE || parent[s] == NONE) continue;
    const std::uint64_t t = representative(parent[s]);
    out[new_index[t]].children.push_back(new_index[s]);
  }
  return out;
}

SelectedParents parents_from_children(std::span<const Supernode> supernodes, std::span<const std::uint8_t> flags) {
  const std::uint64_t m = supernodes.size();
  QUELLON_ASSERT(flags.size() >= m, "parents from children: fewer flags than supernodes");
  std::vector<std::uint64_t> up(m, NONE);
  for (std::uint64_t q = 0; q < m; ++q)
    for (const std::uint64_t c : supernodes[q].children) {
      QUELLON_ASSERT(c < m, "parents from children: child index out of range");
      up[c] = q;
    }
  std::vector<std::uint64_t> pos(m, NONE);
  std::uint64_t flagged = 0;
  for (std::uint64_t j = 0; j < m; ++j)
    if (flags[j]) pos[j] = flagged++;
  SelectedParents out;
  out.parent.reserve(flagged);
  out.supernode.reserve(flagged);
  for (std::uint64_t k = 0; k < m; ++k) {
    if (!flags[k]) continue;
    std::uint64_t x = up[k];
    while (x != NONE && !flags[x]) x = up[x];
    out.parent.push_back(x == NONE ? Index{NONE} : pos[x]);
    out.supernode.push_back(k);
  }
  return out;
}

}  // namespace kestrix::supernode
