#include "sparse-solver/symbolic/schedule.hpp"

#include <algorithm>

#include "common/internal_error.hpp"
#include "sparse-solver/ordering/sort_by_key.hpp"

namespace kestrix {

std::uint64_t storage_bytes(const LeftLookingSchedule& s) {
  return 8 * (s.row_ptr.capacity() + s.update_ptr.capacity() + s.parent.capacity() + s.leaves.capacity()) +
         4 * (s.rows.capacity() + s.updates.capacity());
}

}  // namespace kestrix

namespace kestrix::schedule {
namespace {

// Row structures by row subtrees: rows r = 0, 1, ... in increasing order, each
// appended to every supernode on the tree paths from the supernodes of its pattern
// entries c < r up to (not including) the supernode of r, stopping where r already
// went. The lists come out ascending without a sort, in time linear in their size.
// Offsets come from the supernodes' front sizes; a count pass stands in when those do
// not add up (records built by hand).
class RowStructure {
 public:
  RowStructure(std::span<const Supernode> sn, std::span<const Index> colptr, std::span<const Index> rowidx, Index n)
      : sn_(sn), colptr_(colptr), rowidx_(rowidx), n_(n), col_sup_(n, kRoot), parent_(sn.size(), kRoot) {
    Index covered = 0;
    for (std::uint32_t s = 0; s < sn.size(); ++s) {
      QUELLON_ASSERT(sn[s].first_col + sn[s].ncols <= n, "left-looking schedule: supernode past n");
      std::fill_n(col_sup_.begin() + static_cast<std::ptrdiff_t>(sn[s].first_col), sn[s].ncols, s);
      covered += sn[s].ncols;
      for (const Index c : sn[s].children) {
        QUELLON_ASSERT(c < s, "left-looking schedule: child not before its parent");
        parent_[c] = s;
      }
    }
    QUELLON_ASSERT(covered == n && std::find(col_sup_.begin(), col_sup_.end(), kRoot) == col_sup_.end(),
                   "left-looking schedule: a column outside every supernode");
  }

  void build(LeftLookingSchedule& out) {
    const std::size_t ns = sn_.size();
    out.row_ptr.assign(ns + 1, 0);
    for (std::size_t s = 0; s < ns; ++s) out.row_ptr[s + 1] = out.row_ptr[s] + std::max(sn_[s].nrows, sn_[s].ncols);
    std::vector<Index> pos(ns);
    if (!fill(out, pos)) {
      std::vector<Index> below(ns, 0);
      walk([&](std::uint32_t s, Index) { ++below[s]; });
      for (std::size_t s = 0; s < ns; ++s) out.row_ptr[s + 1] = out.row_ptr[s] + sn_[s].ncols + below[s];
      const bool filled = fill(out, pos);
      QUELLON_ASSERT(filled, "left-looking schedule: row structure count differs from its fill");
    }
  }

  // The supernode of every column.
  std::span<const std::uint32_t> column_supernodes() const { return col_sup_; }

 private:
  static constexpr std::uint32_t kRoot = ~std::uint32_t{0};

  // Calls visit(s, r) for every supernode s and row r below its columns. A column's
  // entries from one supernode are consecutive: after the first, the walk from that
  // supernode has nothing left to do for r.
  template <class Visit>
  void walk(Visit visit) {
    std::vector<std::uint32_t> mark(sn_.size(), kRoot);
    const std::uint32_t* col_sup = col_sup_.data();
    const std::uint32_t* up = parent_.data();
    for (Index r = 0; r < n_; ++r) {
      const std::uint32_t home = col_sup[r];
      const auto row = static_cast<std::uint32_t>(r);
      std::uint32_t last = home;
      for (Index p = colptr_[r]; p < colptr_[r + 1]; ++p) {
        const Index c = rowidx_[p];
        if (c >= r) break;
        const std::uint32_t first = col_sup[c];
        if (first == last) continue;
        last = first;
        for (std::uint32_t s = first; s != home && mark[s] != row; s = up[s]) {
          QUELLON_ASSERT(s != kRoot, "left-looking schedule: a row outside its columns' tree path");
          mark[s] = row;
          visit(s, r);
        }
      }
    }
  }

  // Own columns, then the rows below; false when a supernode's rows do not fill its
  // range exactly.
  bool fill(LeftLookingSchedule& out, std::vector<Index>& pos) {
    const std::size_t ns = sn_.size();
    out.rows.assign(out.row_ptr[ns], 0);
    for (std::size_t s = 0; s < ns; ++s) {
      pos[s] = out.row_ptr[s];
      if (sn_[s].ncols > out.row_ptr[s + 1] - out.row_ptr[s]) return false;
      for (Index j = 0; j < sn_[s].ncols; ++j) out.rows[pos[s]++] = static_cast<std::uint32_t>(sn_[s].first_col + j);
    }
    bool fits = true;
    walk([&](std::uint32_t s, Index r) {
      if (pos[s] < out.row_ptr[s + 1]) out.rows[pos[s]++] = static_cast<std::uint32_t>(r);
      else fits = false;
    });
    for (std::size_t s = 0; fits && s < ns; ++s) fits = pos[s] == out.row_ptr[s + 1];
    return fits;
  }

  std::span<const Supernode> sn_;
  std::span<const Index> colptr_;
  std::span<const Index> rowidx_;
  Index n_;
  std::vector<std::uint32_t> col_sup_;
  std::vector<std::uint32_t> parent_;
};

// Counting and filling passes walk the same (i, t) pairs: each updater i once per t.
template <class Visit>
void for_each_update(std::span<const Supernode> sn, const LeftLookingSchedule& out,
                     std::span<const std::uint32_t> col_to_supernode, Visit visit) {
  for (std::uint64_t i = 0; i < sn.size(); ++i) {
    std::uint32_t prev = ~std::uint32_t{0};
    for (std::uint64_t p = out.row_ptr[i] + sn[i].ncols; p < out.row_ptr[i + 1]; ++p) {
      const std::uint32_t t = col_to_supernode[out.rows[p]];
      if (t == prev) continue;
      prev = t;
      visit(i, t);
    }
  }
}

void build_updates(std::span<const Supernode> sn, std::span<const std::uint32_t> col_to_supernode,
                   LeftLookingSchedule& out) {
  const std::uint64_t ns = sn.size();
  out.update_ptr.assign(ns + 1, 0);
  for_each_update(sn, out, col_to_supernode,
                  [&](std::uint64_t, std::uint64_t t) { ++out.update_ptr[t + 1]; });
  for (std::uint64_t k = 0; k < ns; ++k) out.update_ptr[k + 1] += out.update_ptr[k];
  std::vector<std::uint64_t> pos(out.update_ptr.begin(), out.update_ptr.end() - 1);
  out.updates.assign(out.update_ptr[ns], 0);
  for_each_update(sn, out, col_to_supernode, [&](std::uint64_t i, std::uint64_t t) {
    out.updates[pos[t]++] = static_cast<std::uint32_t>(i);
  });
}

// Parents from the children lists, and the leaves in the order of a stack walk from
// the roots (last root first).
void build_links(std::span<const Supernode> sn, LeftLookingSchedule& out) {
  const std::uint64_t ns = sn.size();
  std::vector<std::uint8_t> is_child(ns, 0);
  for (const Supernode& s : sn)
    for (const std::uint64_t c : s.children) {
      QUELLON_ASSERT(c < ns, "left-looking schedule: child index out of range");
      is_child[c] = 1;
    }
  out.parent.assign(ns, NONE);
  std::vector<std::uint64_t> stack;
  for (std::uint64_t s = 0; s < ns; ++s)
    if (!is_child[s]) stack.push_back(s);
  while (!stack.empty()) {
    const std::uint64_t w = stack.back();
    stack.pop_back();
    if (sn[w].children.empty()) out.leaves.push_back(w);
    for (const std::uint64_t h : sn[w].children) {
      out.parent[h] = w;
      stack.push_back(h);
    }
  }
}

}  // namespace

LeftLookingSchedule left_looking_schedule(std::span<const Supernode> supernodes,
                                          std::span<const std::uint64_t> colptr,
                                          std::span<const std::uint64_t> rowidx,
                                          std::uint64_t n) {
  if (n >= (std::uint64_t{1} << 32))
    quellon::internal_error("left-looking schedule requires n < 2^32");
  QUELLON_ASSERT(colptr.size() == n + 1 && rowidx.size() >= colptr[n], "left-looking schedule: malformed pattern");
  LeftLookingSchedule out;
  RowStructure rows(supernodes, colptr, rowidx, n);
  rows.build(out);
  build_updates(supernodes, rows.column_supernodes(), out);
  build_links(supernodes, out);
  return out;
}

}  // namespace kestrix::schedule
