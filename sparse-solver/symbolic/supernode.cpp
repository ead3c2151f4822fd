/*
 * Groups the columns of a postordered elimination tree into supernodes and turns them into the
 * assembly tree. Parent links and column counts first give fundamental supernodes as start, size
 * and parent lists; amalgamation takes those lists by value, merges children into parents in place
 * and emits the survivors, children before parents. Both steps index the counts by column, so
 * counts and tree must share one column order. The mergeable mask applies the unrelaxed merge test
 * to the widths before merging, and the last function projects a finished tree onto flagged
 * supernodes.
 */
#include "sparse-solver/symbolic/supernode.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "common/internal_error.hpp"
#include "common/numeric_cast.hpp"

namespace kestrix::supernode {
namespace {

// A child of width wc may join a parent of width wp without relaxation.
bool basic_merge(std::uint64_t wc, std::uint64_t wp, bool exact, std::uint64_t small_width) {
  // Both widths must be strictly below the limit: with 16, widths 15 and 15 pass, while 16 and 1
  // pass only when exact.
  return (wc < small_width && wp < small_width) || exact;
}

// Parent single-column and the child's last count one above it: the merge adds no zero.
bool exact_nest(std::span<const std::uint64_t> counts, std::uint64_t child_last,
                std::uint64_t parent_first, std::uint64_t parent_width) {
  // A count includes the diagonal. With counts 5 and 4, the child's last column has 4 rows below
  // its diagonal, as many as the parent has in all.
  return parent_width == 1 && counts[child_last] == counts[parent_first] + 1;
}

// Children per node, counted up to two: the rules only ask for none, one or more.
template <class Parent>
std::vector<std::uint8_t> count_children(std::span<const Parent> parent) {
  const std::uint64_t n = parent.size();
  std::vector<std::uint8_t> nchild(n, 0);
  for (std::uint64_t j = 0; j < n; ++j) {
    const Parent p = parent[j];
    if (p == NONE) continue;
    QUELLON_ASSERT(p < n, "supernodes: parent index out of range");
    std::uint8_t& k = nchild[p];
    // Stopping at two also keeps the byte from wrapping: a node with 256 children would otherwise
    // read as childless.
    if (k < 2) ++k;
  }
  return nchild;
}

}  // namespace

template <class Idx>
BasicFundamentalSupernodes<Idx> fundamental_supernodes(std::span<const Idx> parent,
                                                       std::span<const std::uint64_t> counts,
                                                       std::span<const std::uint8_t> nchild) {
  const std::uint64_t n = parent.size();
  QUELLON_ASSERT(counts.size() >= n && nchild.size() >= n, "fundamental supernodes: fewer counts than columns");
  BasicFundamentalSupernodes<Idx> out;
  if (n == 0) return out;
  // The supernode of every column; `starts` has room for every column to open one.
  const auto col_to_super = std::make_unique_for_overwrite<Idx[]>(n);
  out.starts.reserve(n);
  out.starts.push_back(0);
  col_to_super[0] = 0;
  for (std::uint64_t j = 0; j + 1 < n; ++j) {
    // A falling count along a parent link is not enough. With parents {2, 2, NONE} and counts {2,
    // 2, 1}, column 2 follows its child 1 with a count one less, but it also has child 0, so it
    // opens its own supernode.
    const bool joins = parent[j] == j + 1 && counts[j] == counts[j + 1] + 1 && nchild[j + 1] == 1;
    if (!joins) out.starts.push_back(static_cast<Idx>(j + 1));
    col_to_super[j + 1] = static_cast<Idx>(out.starts.size() - 1);
  }
  const std::uint64_t ns = out.starts.size();
  out.sizes.resize(ns);
  out.parent.assign(ns, NONE);
  for (std::uint64_t s = 0; s < ns; ++s) {
    const std::uint64_t end = s + 1 < ns ? out.starts[s + 1] : n;
    out.sizes[s] = static_cast<Idx>(end - out.starts[s]);
    // Only the last column's parent lies outside the supernode; each earlier column's parent is
    // the next column. Entries other than NONE must be below n, as they index col_to_super
    // directly.
    const Idx up = parent[end - 1];
    if (up != NONE) {
      out.parent[s] = col_to_super[up];
      // Amalgamation relies on this order: its search for a representative climbs to ever larger
      // indices, and its result lists children first.
      QUELLON_ASSERT(out.parent[s] > s, "fundamental supernodes: parent not after its child");
    }
  }
  return out;
}

FundamentalSupernodes fundamental_supernodes(const EliminationTree& tree,
                                             std::span<const std::uint64_t> counts) {
  QUELLON_ASSERT(tree.parent.size() == tree.n, "fundamental supernodes: parent list length differs from n");
  const std::span<const std::uint64_t> parent(tree.parent);
  return fundamental_supernodes(parent, counts, std::span<const std::uint8_t>(count_children(parent)));
}

AmalgamationMode resolve_amalgamation_mode(const SupernodeSettings& settings, std::span<const std::uint8_t> nchild) {
  if (settings.amalgamation_mode != AmalgamationMode::Auto) return settings.amalgamation_mode;
  std::uint64_t c1 = 0;
  std::uint64_t c2 = 0;
  for (const std::uint8_t k : nchild) {
    c1 += k >= 1;
    c2 += k >= 2;
  }
  // Without c1 > 0 a tree of isolated nodes would satisfy 0 <= 0 and pick Renumber. At a ratio of
  // 0.05 with 100 inner nodes, 6 branching ones pick Renumber and 4 pick Adjacency.
  const bool branching = c1 > 0 && settings.auto_branch_ratio * static_cast<double>(c1) <=
                                       static_cast<double>(c2);
  return branching ? AmalgamationMode::Renumber : AmalgamationMode::Adjacency;
}

AmalgamationMode resolve_amalgamation_mode(const SupernodeSettings& settings,
                                           const EliminationTree& tree) {
  if (settings.amalgamation_mode != AmalgamationMode::Auto) return settings.amalgamation_mode;
  return resolve_amalgamation_mode(settings, count_children(std::span<const std::uint64_t>(tree.parent)));
}

template <class Idx>
std::vector<std::uint8_t> mergeable_mask(const BasicFundamentalSupernodes<Idx>& fundamental,
                                         std::span<const std::uint64_t> counts, std::uint64_t small_width) {
  const std::uint64_t ns = fundamental.count();
  const std::uint64_t n = ns == 0 ? 0 : std::uint64_t{fundamental.starts[ns - 1]} + fundamental.sizes[ns - 1];
  std::vector<std::uint8_t> mask(n, 0);
  for (std::uint64_t s = 0; s < ns; ++s) {
    const Idx p = fundamental.parent[s];
    const std::uint64_t ws = fundamental.sizes[s];
    if (p == NONE || ws == 0) continue;
    const std::uint64_t wp = fundamental.sizes[p];
    const std::uint64_t last = fundamental.starts[s] + ws - 1;
    // wp is the parent's width before any merge. Amalgamation tests the width grown so far, so a
    // flag here does not promise a merge there.
    const bool exact = exact_nest(counts, last, fundamental.starts[p], wp);
    if (basic_merge(ws, wp, exact, small_width))
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(fundamental.starts[s]), ws, 1);
  }
  return mask;
}

template <class Idx>
std::vector<Supernode> amalgamate(BasicFundamentalSupernodes<Idx> fundamental, std::span<const std::uint64_t> counts,
                                  std::uint64_t n, const SupernodeSettings& settings, AmalgamationMode mode) {
  const std::uint64_t ns = fundamental.count();
  std::vector<Idx>& starts = fundamental.starts;
  std::vector<Idx>& sizes = fundamental.sizes;
  const std::vector<Idx>& parent = fundamental.parent;
  QUELLON_ASSERT(counts.size() >= n, "amalgamate: fewer counts than columns");

  std::vector<std::uint64_t> rows(ns);
  for (std::uint64_t s = 0; s < ns; ++s) rows[s] = std::max<std::uint64_t>(counts[starts[s]], sizes[s]);
  std::vector<Idx> merged_into(ns, NONE);
  // Parent links keep naming the fundamental parent even after it was absorbed; this follows the
  // merges to the supernode that now holds it.
  const auto representative = [&](Idx r) {
    while (merged_into[r] != NONE) r = merged_into[r];
    return r;
  };

  const bool relax = settings.relaxed.has_value() && n >= settings.relax_min_n;
  // With the default fraction 0.05 and maximum 2048, n = 100000 gives min(2048, 5000) = 2048.
  const std::uint64_t cap =
      std::min(settings.root_cap_max, quellon::saturating_cast<std::uint64_t>(
                                          settings.root_cap_fraction * static_cast<double>(n)));
  const bool cap_applies = n >= settings.root_cap_min_n;

  const auto visit = [&](std::uint64_t s) {
    if (parent[s] == NONE || merged_into[s] != NONE) return;
    const Idx r = representative(parent[s]);
    // A supernode is one column range, so s must end exactly where r starts now. With r at column
    // 6 and children at 0..1 and 2..5, the first child touches r only after the second has merged
    // and moved r's start to 2.
    if (std::uint64_t{starts[s]} + sizes[s] != starts[r]) return;
    const std::uint64_t ws = sizes[s];
    const std::uint64_t wr = sizes[r];
    const std::uint64_t merged = ws + wr;
    // The range check above makes starts[r] - 1 the last column of s. wr is the current width, so
    // once r has absorbed a child this test fails.
    const bool exact = exact_nest(counts, starts[r] - std::uint64_t{1}, starts[r], wr);
    const bool basic = basic_merge(ws, wr, exact, settings.small_width);
    const bool root_blocked =
        cap_applies && parent[r] == NONE && merged > cap;
    bool allowed;
    // max_width limits just the relaxed route; a wider merge can still pass the basic test. The
    // root cap applies to both.
    if (relax && merged <= settings.relaxed->max_width) {
      const auto child_last = static_cast<std::int64_t>(counts[starts[s] + ws - 1]);
      const auto parent_first = static_cast<std::int64_t>(counts[starts[r]]) + 1;
      // The difference is signed because the child's count can be the smaller: counts 5 and 9 give
      // 5 - 10 = -5, clamped to 0, where unsigned arithmetic would wrap to a huge value.
      const auto zeros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, child_last - parent_first));
      allowed = !root_blocked && (basic || zeros <= settings.relaxed->max_zeros);
    } else {
      allowed = basic && !root_blocked;
    }
    if (!allowed) return;
    // r keeps its index and grows to the left, so links to it stay valid. The child's columns
    // become extra rows of the front: 2 columns merged into a front of 3 columns and 3 rows give 5
    // and 5.
    merged_into[s] = r;
    sizes[r] = static_cast<Idx>(merged);
    starts[r] = starts[s];
    rows[r] += ws;
  };
  // Descending order settles a parent before its children and meets the nearest sibling first, so
  // several siblings can join one parent in turn. Ascending order lets a supernode absorb its
  // children before its own merge is tried, but a sibling not adjacent at its visit is not tried
  // again.
  if (mode == AmalgamationMode::Renumber || relax) {
    for (std::uint64_t s = ns; s-- > 0;) visit(s);
  } else {
    for (std::uint64_t s = 0; s < ns; ++s) visit(s);
  }

  // Every list is allocated once at its final size: the kept supernodes are counted,
  // and each one's children, before they are filled.
  std::vector<Idx> new_index(ns, NONE);
  std::uint64_t kept = 0;
  // Merges go into larger indices, so the kept supernode is the last of its group; numbering in
  // index order therefore keeps children before parents.
  for (std::uint64_t s = 0; s < ns; ++s)
    if (merged_into[s] == NONE) new_index[s] = static_cast<Idx>(kept++);
  std::vector<Idx> up(ns, NONE);  // new index of a kept supernode's parent
  std::vector<Idx> nchildren(kept, 0);
  for (std::uint64_t s = 0; s < ns; ++s) {
    if (merged_into[s] != NONE || parent[s] == NONE) continue;
    up[s] = new_index[representative(parent[s])];
    ++nchildren[up[s]];
  }
  std::vector<Supernode> out;
  out.reserve(kept);
  for (std::uint64_t s = 0; s < ns; ++s) {
    if (merged_into[s] != NONE) continue;
    out.push_back(Supernode{{}, starts[s], sizes[s], std::max<std::uint64_t>(rows[s], sizes[s])});
    out.back().children.reserve(nchildren[new_index[s]]);
  }
  for (std::uint64_t s = 0; s < ns; ++s)
    if (up[s] != NONE) out[up[s]].children.push_back(new_index[s]);
  return out;
}

template BasicFundamentalSupernodes<std::uint32_t> fundamental_supernodes(std::span<const std::uint32_t>,
                                                                          std::span<const std::uint64_t>,
                                                                          std::span<const std::uint8_t>);
template BasicFundamentalSupernodes<std::uint64_t> fundamental_supernodes(std::span<const std::uint64_t>,
                                                                          std::span<const std::uint64_t>,
                                                                          std::span<const std::uint8_t>);
template std::vector<std::uint8_t> mergeable_mask(const BasicFundamentalSupernodes<std::uint32_t>&,
                                                  std::span<const std::uint64_t>, std::uint64_t);
template std::vector<std::uint8_t> mergeable_mask(const BasicFundamentalSupernodes<std::uint64_t>&,
                                                  std::span<const std::uint64_t>, std::uint64_t);
template std::vector<Supernode> amalgamate(BasicFundamentalSupernodes<std::uint32_t>, std::span<const std::uint64_t>,
                                           std::uint64_t, const SupernodeSettings&, AmalgamationMode);
template std::vector<Supernode> amalgamate(BasicFundamentalSupernodes<std::uint64_t>, std::span<const std::uint64_t>,
                                           std::uint64_t, const SupernodeSettings&, AmalgamationMode);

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
    // Unflagged ancestors are skipped. In the chain 0 -> 1 -> 2 with flags {1, 0, 1}, supernode 0
    // climbs past 1 to 2, giving parent {1, NONE} and supernode {0, 2}.
    std::uint64_t x = up[k];
    while (x != NONE && !flags[x]) x = up[x];
    out.parent.push_back(x == NONE ? Index{NONE} : pos[x]);
    out.supernode.push_back(k);
  }
  return out;
}

}  // namespace kestrix::supernode
