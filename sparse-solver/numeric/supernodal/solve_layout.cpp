/*
 * Plans the triangular sweeps over a supernodal factor and predicts how much memory the plan
 * takes. Parents are fixed first and weights summed up the forest; split_forest then cuts it into
 * light subtrees and the top supernodes above them, which are grouped by depth into levels. Next,
 * map_entries gives the updates that leave a subtree or a top supernode their slots in private
 * buffers, and a single entry that fits no ancestor turns the whole plan into a sequential one.
 * The estimate repeats the weighing and the split from counts alone, so a change to either has to
 * be made there too.
 */
#include "sparse-solver/numeric/supernodal/solve_layout.hpp"

#include <algorithm>
#include <bit>
#include <queue>

#include "common/internal_error.hpp"
#include "sparse-solver/log.hpp"

namespace kestrix::supernodal {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
// The same mark stands in reduce_map for an entry without a buffer slot and in top_index for a
// supernode inside a subtree.
constexpr u32 kNoParent = NONE;

// Parents (kNoParent for a root) from the given list, or from the structure when the list
// has the wrong length.
std::vector<u32> plan_parents(std::size_t m, const std::vector<Index>& given, const std::vector<u32>& col_ptr,
                              const std::vector<u64>& roff, const std::vector<u32>& off_rows,
                              const std::vector<u32>& colsup) {
  std::vector<u32> parent(m, kNoParent);
  if (given.size() == m) {
    // A given parent counts only when it is larger than s and below m; with any other value s
    // becomes a root. Parents thus come after their children, which the single ascending and
    // descending passes further down rely on.
    for (std::size_t s = 0; s < m; ++s)
      if (given[s] < m && given[s] > s) parent[s] = static_cast<u32>(given[s]);
    return parent;
  }
  // Without a usable list, the parent is the supernode holding the first row stored below the
  // diagonal block; a supernode without such rows is a root.
  for (std::size_t s = 0; s < m; ++s)
    if (roff[s + 1] > roff[s]) {
      const u32 r = off_rows[roff[s]];
      QUELLON_ASSERT(r < colsup.size(), "solve layout: row beyond the factor");
      parent[s] = colsup[r];
    }
  return parent;
}

std::vector<std::vector<u32>> children_of(const std::vector<u32>& parent) {
  std::vector<std::vector<u32>> ch(parent.size());
  for (std::size_t s = 0; s < parent.size(); ++s)
    if (parent[s] != kNoParent) ch[parent[s]].push_back(static_cast<u32>(s));
  return ch;
}

// The split of the forest: per supernode, whether it is top; and the subtree roots.
struct Split {
  // 1 for a supernode above the subtrees. Its parent, if it has one, is top as well, because
  // children enter the heap only after their parent was made top.
  std::vector<std::uint8_t> top;
  std::vector<u32> roots;  // ascending
};

// Cuts from the roots downward. A supernode heavier than total / divisor becomes top and hands its
// children to the heap; one at or below that limit becomes the root of a subtree. With a total of
// 1280 and a divisor of 128 the limit is 10, so a supernode of weight 11 with children is opened
// and one of weight 10 stays whole.
Split split_forest(const std::vector<u32>& parent, const std::vector<std::vector<u32>>& children,
                   const std::vector<u64>& weight, u64 divisor) {
  const std::size_t m = parent.size();
  u64 total = 0;
  // Each weight already covers the descendants, so the roots alone add up to the whole forest.
  for (std::size_t s = 0; s < m; ++s)
    if (parent[s] == kNoParent) total += weight[s];
  const u64 threshold = total / std::max<u64>(divisor, 1);
  // Heaviest first; on equal weight the smaller supernode first.
  const auto lighter = [](const std::pair<u64, u32>& a, const std::pair<u64, u32>& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  };
  std::priority_queue<std::pair<u64, u32>, std::vector<std::pair<u64, u32>>, decltype(lighter)> heap(lighter);
  for (std::size_t s = 0; s < m; ++s)
    if (parent[s] == kNoParent) heap.push({weight[s], static_cast<u32>(s)});
  Split out;
  out.top.assign(m, 0);
  while (!heap.empty()) {
    const auto [w, s] = heap.top();
    heap.pop();
    // A leaf cannot be opened further, so even a heavy one ends up as a subtree of its own.
    if (w <= threshold || children[s].empty()) {
      out.roots.push_back(s);
      continue;
    }
    out.top[s] = 1;
    for (const u32 c : children[s]) heap.push({weight[c], c});
  }
  std::sort(out.roots.begin(), out.roots.end());
  return out;
}

// Columns of the proper ancestors of s, walking up from its parent.
std::vector<u32> ancestor_columns(u32 s, const std::vector<u32>& parent, const std::vector<u32>& col_ptr) {
  // This is the same upward walk that numbers the slots in map_entries, so element k here is the
  // column that buffer slot k stands for.
  std::vector<u32> cols;
  for (u32 a = parent[s]; a != kNoParent; a = parent[a])
    for (u32 c = col_ptr[a]; c < col_ptr[a + 1]; ++c) cols.push_back(c);
  return cols;
}

// Slots of s's off-diagonal entries in the buffer along s's ancestors; false when an
// entry falls outside them (and outside `own`, where entries go straight into x).
bool map_entries(const std::vector<u32>& members, u32 root, std::size_t own,
                 const std::vector<std::size_t>& owner, const std::vector<u32>& parent,
                 const std::vector<u32>& col_ptr, const std::vector<u64>& roff, const std::vector<u32>& off_rows,
                 const std::vector<u32>& colsup, std::vector<u64>& pos, std::vector<u32>& reduce_map) {
  // The ancestors get consecutive runs of slots, the nearest first. With a parent of 3 columns
  // starting at 10 and a grandparent of 2 starting at 20, pos is 0 and 3, and row 21 gets slot 3 +
  // (21 - 20) = 4.
  u64 next = 0;
  for (u32 a = parent[root]; a != kNoParent; a = parent[a]) {
    pos[a] = next;
    next += col_ptr[a + 1] - col_ptr[a];
  }
  bool nested = true;
  for (const u32 x : members) {
    for (u64 e = roff[x]; e < roff[x + 1] && nested; ++e) {
      const u32 r = off_rows[e];
      const u32 a = colsup[r];
      // An ancestor in the same subtree is swept by the same worker, so its entry keeps NONE. Top
      // supernodes pass owner.size() as own, which turns this test off and sends each of their
      // rows to a slot.
      if (own != owner.size() && owner[a] == own) continue;
      if (pos[a] == ~u64{0}) {
        nested = false;
        break;
      }
      reduce_map[e] = static_cast<u32>(pos[a] + (r - col_ptr[a]));
    }
  }
  // pos is scratch shared by all calls. Undoing just the entries set above leaves it all ones for
  // the next root, also when the nesting test failed.
  for (u32 a = parent[root]; a != kNoParent; a = parent[a]) pos[a] = ~u64{0};
  return nested;
}

}  // namespace

template <class T>
SolveLayout<T> solve_layout(std::vector<u32> col_ptr, std::vector<u64> roff, std::vector<u32> off_rows,
                            std::vector<u64> value_offsets, PanelValues<T> values, Index n,
                            const std::vector<Index>& given_parents, const SolveSettings& settings) {
  QUELLON_ASSERT(!col_ptr.empty() && roff.size() == col_ptr.size() && value_offsets.size() == col_ptr.size() &&
                     col_ptr.back() == n && roff.back() == off_rows.size() && value_offsets.back() <= values.size(),
                 "solve layout: factor arrays disagree");
  const std::size_t m = col_ptr.size() - 1;
  SolveLayout<T> L;
  L.n = n;
  L.settings = settings;
  L.settings.block_cols = std::max<u64>(settings.block_cols, 1);
  L.settings.sub_block_cols = std::max<u64>(settings.sub_block_cols, 1);
  L.reduce_map.assign(off_rows.size(), kNoParent);
  L.top_index.assign(m, kNoParent);

  // Supernode of each column, the inverse of col_ptr: for col_ptr 0, 2, 5 it reads 0 0 1 1 1.
  std::vector<u32> colsup(n);
  for (std::size_t s = 0; s < m; ++s) std::fill(colsup.begin() + col_ptr[s], colsup.begin() + col_ptr[s + 1], u32(s));
  const std::vector<u32> parent = plan_parents(m, given_parents, col_ptr, roff, off_rows, colsup);
  const std::vector<std::vector<u32>> children = children_of(parent);
  std::vector<u64> weight(m, 0);
  // Parents come later, so weight[s] is complete when it is added to the parent. A supernode's own
  // share is its panel size: 3 columns with 5 rows below count 3 * (3 + 5) = 24.
  for (std::size_t s = 0; s < m; ++s) {
    const u64 nc = col_ptr[s + 1] - col_ptr[s];
    weight[s] += nc * (nc + (roff[s + 1] - roff[s]));
    if (parent[s] != kNoParent) weight[parent[s]] += weight[s];
  }
  const Split split = split_forest(parent, children, weight, settings.subtree_divisor);

  // Subtrees.
  std::vector<std::size_t> owner(m, ~std::size_t{0});
  for (std::size_t i = 0; i < split.roots.size(); ++i) {
    Subtree t;
    std::vector<u32> stack{split.roots[i]};
    while (!stack.empty()) {
      const u32 x = stack.back();
      stack.pop_back();
      t.nodes.push_back(x);
      owner[x] = i;
      for (const u32 c : children[x]) stack.push_back(c);
    }
    // Ascending order puts descendants before ancestors, as the forward sweep needs; the backward
    // sweep reads the list from its end.
    std::sort(t.nodes.begin(), t.nodes.end());
    t.ancestor_columns = ancestor_columns(split.roots[i], parent, col_ptr);
    L.subtrees.push_back(std::move(t));
  }

  // Levels of the top supernodes.
  std::vector<u32> tops;
  for (std::size_t s = 0; s < m; ++s)
    if (split.top[s]) tops.push_back(static_cast<u32>(s));
  std::vector<u32> depth(m, 0);
  u32 max_depth = 0;
  // Walks from the last top supernode down, so that a parent's depth is set before its children
  // read it.
  for (std::size_t i = tops.size(); i-- > 0;) {
    const u32 t = tops[i];
    L.top_index[t] = static_cast<u32>(i);
    depth[t] = parent[t] == kNoParent ? 0 : depth[parent[t]] + 1;
    max_depth = std::max(max_depth, depth[t]);
  }
  if (!tops.empty()) L.levels.assign(max_depth + 1, {});
  for (const u32 t : tops) {
    L.levels[depth[t]].push_back(t);
    L.top_ancestor_columns.push_back(ancestor_columns(t, parent, col_ptr));
  }

  // reduce_map and the nesting test.
  std::vector<u64> pos(m, ~u64{0});
  bool nested = true;
  for (std::size_t i = 0; i < L.subtrees.size() && nested; ++i)
    nested = map_entries(L.subtrees[i].nodes, split.roots[i], i, owner, parent, col_ptr, roff,
                         off_rows, colsup, pos, L.reduce_map);
  for (std::size_t i = 0; i < tops.size() && nested; ++i)
    nested = map_entries({tops[i]}, tops[i], owner.size(), owner, parent, col_ptr, roff, off_rows, colsup,
                         pos, L.reduce_map);
  // The fallback puts one supernode in each level, the last one in level 0: three supernodes give
  // {2}, {1}, {0}. The forward sweep takes levels from the highest index down and so visits 0, 1,
  // 2, the backward sweep the reverse. Slots assigned before the test failed are wiped, and the
  // empty ancestor lists go with updates written straight into x.
  if (!nested) {
    if (log::enabled(LogLevel::Debug)) log::write(LogLevel::Debug, "solve layout: structure not tree-nested, sequential sweeps");
    L.subtrees.clear();
    L.levels.assign(m, {});
    for (std::size_t k = 0; k < m; ++k) L.levels[k] = {static_cast<u32>(m - 1 - k)};
    L.top_ancestor_columns.assign(m, {});
    for (std::size_t s = 0; s < m; ++s) L.top_index[s] = static_cast<u32>(s);
    std::fill(L.reduce_map.begin(), L.reduce_map.end(), kNoParent);
  }
  // Start of each supernode's slice in the level buffer, counted in columns and closed by the
  // total: ancestor lists of 5 and 3 columns give 0, 5, 8. Supernodes that share ancestors still
  // get separate slices.
  for (const auto& level : L.levels) {
    std::vector<u64> o{0};
    for (const u32 t : level) o.push_back(o.back() + L.top_ancestor_columns[L.top_index[t]].size());
    L.level_offsets.push_back(std::move(o));
  }

  // The arrays are moved last because all steps above still read them.
  L.col_ptr = std::move(col_ptr);
  L.row_offsets = std::move(roff);
  L.off_rows = std::move(off_rows);
  L.value_offsets = std::move(value_offsets);
  L.values = std::move(values);
  return L;
}

// The factor gives up its column, row and value arrays here, so it cannot be planned a second
// time; n and parents are only read.
template <class T>
SolveLayout<T> solve_layout(NumericFactor<T>& f, const SolveSettings& settings) {
  return solve_layout<T>(std::move(f.col_ptr), std::move(f.row_offsets), std::move(f.off_rows),
                         std::move(f.value_offsets), std::move(f.values), f.n, f.parents, settings);
}

SolveLayoutEstimate solve_layout_estimate(const std::vector<Index>& given, const std::vector<u64>& ncols,
                                          const std::vector<u64>& offrows, const SolveSettings& settings, u64 cpus) {
  const std::size_t m = ncols.size();
  QUELLON_ASSERT(offrows.size() == m, "solve layout estimate: one column and row count per supernode");
  // There are no row indices here to derive parents from, so without a list of the right length
  // each supernode counts as a root.
  std::vector<u32> parent(m, kNoParent);
  if (given.size() == m)
    for (std::size_t s = 0; s < m; ++s)
      if (given[s] < m && given[s] > s) parent[s] = static_cast<u32>(given[s]);
  const std::vector<std::vector<u32>> children = children_of(parent);
  std::vector<u64> weight(m, 0), size(m, 0), acnt(m, 0);
  for (std::size_t s = 0; s < m; ++s) {
    weight[s] += ncols[s] * (ncols[s] + offrows[s]);
    size[s] += 1;
    if (parent[s] != kNoParent) {
      weight[parent[s]] += weight[s];
      size[parent[s]] += size[s];
    }
  }
  // Counts the columns of the proper ancestors, the length ancestor_columns would return. It
  // builds on the parent's count and therefore runs downward.
  for (std::size_t s = m; s-- > 0;)
    if (parent[s] != kNoParent) acnt[s] = acnt[parent[s]] + ncols[parent[s]];
  const Split split = split_forest(parent, children, weight, settings.subtree_divisor);
  std::vector<u32> depth(m, 0);
  u64 tops = 0, levels = 0;
  for (std::size_t s = m; s-- > 0;)
    if (split.top[s]) {
      depth[s] = parent[s] == kNoParent ? 0 : depth[parent[s]] + 1;
      levels = std::max<u64>(levels, depth[s] + 1);
      ++tops;
    }
  std::vector<u64> level_len(levels, 0), level_acnt(levels, 0);
  for (std::size_t s = 0; s < m; ++s)
    if (split.top[s]) {
      ++level_len[depth[s]];
      level_acnt[depth[s]] += acnt[s];
    }
  // Rounds a length up to a power of two, at least 4: 5 gives 8, 3 gives 4, and 0 stays 0. It is
  // applied to the node and level lists, which the plan fills by push_back and which may hold
  // spare capacity.
  const auto cap = [](u64 k) -> u64 { return k == 0 ? 0 : std::max<u64>(4, std::bit_ceil(k)); };
  const u64 capm = m == 0 ? 4 : std::max<u64>(4, std::bit_ceil(u64(m) + 1));
  u64 sum_offrows = 0, sum_ncols = 0, maxld = 0;
  for (std::size_t s = 0; s < m; ++s) {
    sum_offrows += offrows[s];
    sum_ncols += ncols[s];
    maxld = std::max(maxld, ncols[s] + offrows[s]);
  }
  SolveLayoutEstimate e;
  e.index_bytes = 24 * (levels + tops) + 16 * m + 8 * (sum_offrows + capm) + 48 * split.roots.size() + 12;
  u64 root_acnt = 0;
  for (const u32 r : split.roots) {
    e.index_bytes += 4 * (cap(size[r]) + acnt[r]);
    root_acnt += acnt[r];
  }
  for (u64 d = 0; d < levels; ++d) e.index_bytes += 4 * cap(level_len[d]);
  for (std::size_t s = 0; s < m; ++s)
    if (split.top[s]) e.index_bytes += 4 * acnt[s];
  e.fixed_bytes = 4 * sum_ncols + 69 * m;
  const u64 big = std::max<u64>(settings.block_cols, 1), b = std::max<u64>(settings.sub_block_cols, 1);
  // The level buffer is reused from level to level, so only the widest one counts.
  const u64 widest_level = levels ? *std::max_element(level_acnt.begin(), level_acnt.end()) : 0;
  // Counted for one right-hand side: root_acnt matches the private buffers of the subtrees,
  // widest_level the level buffer. With block_cols 512, sub_block_cols 32 and 8 cpus, the tallest
  // panel is taken 16 + 16 + 0 + 2 = 34 times.
  e.workspace_scalars = root_acnt + maxld * (big / b + 2 * std::max<u64>(cpus, 1) + (big % b ? 1 : 0) + 2) + widest_level;
  return e;
}

template SolveLayout<double> solve_layout<double>(NumericFactor<double>&, const SolveSettings&);
template SolveLayout<std::complex<double>> solve_layout<std::complex<double>>(NumericFactor<std::complex<double>>&,
                                                                              const SolveSettings&);
template SolveLayout<double> solve_layout<double>(std::vector<u32>, std::vector<u64>, std::vector<u32>,
                                                  std::vector<u64>, PanelValues<double>, Index,
                                                  const std::vector<Index>&, const SolveSettings&);
template SolveLayout<std::complex<double>> solve_layout<std::complex<double>>(
    std::vector<u32>, std::vector<u64>, std::vector<u32>, std::vector<u64>, PanelValues<std::complex<double>>, Index,
    const std::vector<Index>&, const SolveSettings&);

}  // namespace kestrix::supernodal
