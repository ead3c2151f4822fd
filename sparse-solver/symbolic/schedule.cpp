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

void build_rows(std::span<const Supernode> sn, std::span<const std::uint64_t> colptr,
                std::span<const std::uint64_t> rowidx, LeftLookingSchedule& out) {
  const std::uint64_t ns = sn.size();
  out.row_ptr.reserve(ns + 1);
  out.row_ptr.push_back(0);
  std::vector<std::uint64_t> below;
  for (std::uint64_t s = 0; s < ns; ++s) {
    const std::uint64_t first = sn[s].first_col;
    const std::uint64_t e = first + sn[s].ncols;
    QUELLON_ASSERT(e < colptr.size(), "left-looking schedule: supernode past the pattern");
    below.clear();
    for (std::uint64_t j = first; j < e; ++j)
      for (std::uint64_t p = colptr[j]; p < colptr[j + 1]; ++p)
        if (rowidx[p] >= e) {
          QUELLON_ASSERT(rowidx[p] < colptr.size() - 1, "left-looking schedule: row >= n");
          below.push_back(rowidx[p]);
        }
    for (const std::uint64_t c : sn[s].children) {
      QUELLON_ASSERT(c < s, "left-looking schedule: child not before its parent");
      for (std::uint64_t p = out.row_ptr[c] + sn[c].ncols; p < out.row_ptr[c + 1]; ++p)
        if (out.rows[p] >= e) below.push_back(out.rows[p]);
    }
    if (below.size() > 1) {
      detail::sort_ascending(std::span<std::uint64_t>(below));
      below.erase(std::unique(below.begin(), below.end()), below.end());
    }
    for (std::uint64_t j = first; j < e; ++j) out.rows.push_back(static_cast<std::uint32_t>(j));
    for (const std::uint64_t r : below) out.rows.push_back(static_cast<std::uint32_t>(r));
    out.row_ptr.push_back(out.rows.size());
  }
}

// Counting and filling passes walk the same (i, t) pairs: each updater i once per t.
template <class Visit>
void for_each_update(std::span<const Supernode> sn, const LeftLookingSchedule& out,
                     const std::vector<std::uint64_t>& col_to_supernode, Visit visit) {
  for (std::uint64_t i = 0; i < sn.size(); ++i) {
    std::uint64_t prev = NONE;
    for (std::uint64_t p = out.row_ptr[i] + sn[i].ncols; p < out.row_ptr[i + 1]; ++p) {
      const std::uint64_t t = col_to_supernode[out.rows[p]];
      QUELLON_ASSERT(t < sn.size(), "left-looking schedule: row outside every supernode");
      if (t == prev) continue;
      prev = t;
      visit(i, t);
    }
  }
}

void build_updates(std::span<const Supernode> sn, std::uint64_t n, LeftLookingSchedule& out) {
  const std::uint64_t ns = sn.size();
  std::vector<std::uint64_t> col_to_supernode(n, NONE);
  for (std::uint64_t s = 0; s < ns; ++s)
    std::fill_n(col_to_supernode.begin() + static_cast<std::ptrdiff_t>(sn[s].first_col),
                sn[s].ncols, s);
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
  for (const Supernode& s : supernodes)
    QUELLON_ASSERT(s.first_col + s.ncols <= n, "left-looking schedule: supernode past n");
  LeftLookingSchedule out;
  build_rows(supernodes, colptr, rowidx, out);
  build_updates(supernodes, n, out);
  build_links(supernodes, out);
  return out;
}

}  // namespace kestrix::schedule
