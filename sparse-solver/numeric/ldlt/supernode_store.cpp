/*
 * Gives each supernode a slot in two shared arrays, clears the slots and finally squeezes the
 * finished panels together into the factor. allocate sizes the slots from the structure's full row
 * counts, before any rows are dropped. clear_panel readies one slot for its task, and how much it
 * writes depends on the lent flag that allocate sets. pack comes last: it needs the records of the
 * finalised panels and leaves the store emptied, since the arrays themselves move into the result.
 */
#include "sparse-solver/numeric/ldlt/supernode_store.hpp"

#include <algorithm>

#include "common/internal_error.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::store {
namespace {

// Moves a finished panel (ncols columns, leading dimension ld) toward the front of the
// array. The upper part of its diagonal block is zero, and possibly never touched: it
// is written as zeros rather than read.
template <class T>
void move_panel(const T* src, T* dst, std::size_t ncols, std::size_t ld) {
  for (std::size_t j = 0; j < ncols; ++j) {
    T* d = dst + j * ld;
    const T* s = src + j * ld;
    // The zeros end at d + j, which lies before s + j, so they cannot overwrite source entries of
    // this column that are still to be copied.
    std::fill(d, d + j, T(0));
    std::copy(s + j, s + ld, d + j);  // d < s: forward copies read each entry before it is overwritten
  }
}

}  // namespace

template <class T>
void allocate(SupernodeStore<T>& out, const FactorStructure& st, FactorReuse<T> reuse) {
  const Index ns = st.supernode_count();
  out.value_offsets.assign(ns + 1, 0);
  out.row_offsets.assign(ns + 1, 0);
  for (Index s = 0; s < ns; ++s) {
    const std::uint64_t nrows = st.rows(s).size(), ncols = st.supernodes[s].ncols;
    // Without this the unsigned nrows - ncols below could wrap to a huge row count.
    QUELLON_ASSERT(nrows >= ncols, "supernode store: fewer rows than columns");
    // Running sums give each slot its start: a supernode of 5 rows and 2 columns takes 10 values
    // and 3 off-diagonal rows, so the next one starts 10 and 3 further on. One without columns
    // takes no room in either array.
    out.value_offsets[s + 1] = out.value_offsets[s] + nrows * ncols;
    out.row_offsets[s + 1] = out.row_offsets[s] + (ncols > 0 ? nrows - ncols : 0);
  }
  if (reuse) {
    out.values = std::move(reuse->first);
    out.off_rows = std::move(reuse->second);
  } else {
    out.values = {};
    out.off_rows = {};
  }
  // Emptied first, so that every row entry is written by the fill below. New value
  // memory is zero and untouched; each node task clears its own panel before use.
  out.values.clear();
  out.off_rows.clear();
  // Must be read after the clear and before the resize: only the old capacity tells whether the
  // resize stays in the old memory, with its old numbers, or gets fresh zeroed memory. An empty
  // store counts as not lent.
  out.lent = out.values.capacity() >= out.value_offsets[ns] && out.value_offsets[ns] > 0;
  out.values.resize(out.value_offsets[ns]);
  out.off_rows.resize(out.row_offsets[ns]);
}

template <class T>
void clear_panel(SupernodeStore<T>& store, Index s, std::size_t nrows, std::size_t ncols) {
  T* panel = store.panel(s);
  for (std::size_t j = 0; j < ncols; ++j) {
    T* col = panel + j * nrows;
    // Column j of the lower part starts at its diagonal entry, row j. Lent memory may still hold
    // old numbers above it, so there the column is cleared from row 0.
    std::fill(col + (store.lent ? 0 : j), col + nrows, T(0));
  }
}

// Walks the supernodes in index order with v, r and c as the write positions for values, rows and
// columns. Since no panel stores more than its slot holds, the write position never passes the
// slot being read, and everything can be moved in place without a second array.
template <class T>
NumericFactor<T> pack(SupernodeStore<T>&& store, const FactorStructure& st, const std::vector<NodeRecord>& records,
                      ColumnArrays<T>&& columns) {
  const Index ns = st.supernode_count();
  QUELLON_ASSERT(records.size() == ns, "pack: one node record per supernode");
  NumericFactor<T> f;
  f.n = st.n;
  std::vector<std::uint8_t> mask(ns, 0);
  for (Index s = 0; s < ns; ++s) mask[s] = st.supernodes[s].ncols > 0;
  f.parents = supernode::parents_from_children(st.supernodes, mask).parent;
  std::uint64_t v = 0, r = 0;
  std::uint32_t c = 0;
  f.value_offsets.push_back(0);
  f.row_offsets.push_back(0);
  f.col_ptr.push_back(0);
  for (Index s = 0; s < ns; ++s) {
    // Supernodes without columns get no entry, so the offset arrays of the factor have one entry
    // per non-empty supernode plus one, and their positions differ from the indices s once one is
    // skipped.
    if (!mask[s]) continue;
    const NodeRecord& rec = records[s];
    const std::uint64_t ncols = st.supernodes[s].ncols;
    // A finalised panel is packed to its kept rows: with 2 columns and 1 kept row it stores 2 * (2
    // + 1) = 6 values, even if its slot has room for 10. The next panel then moves from offset 10
    // to 6.
    QUELLON_ASSERT(rec.stored == ncols * (ncols + rec.kept) && rec.stored > 0, "pack: panel not finalised");
    const std::uint64_t voff = store.value_offsets[s], roff = store.row_offsets[s];
    QUELLON_ASSERT(voff >= v && roff >= r && voff + rec.stored <= store.value_offsets[s + 1] &&
                       roff + rec.kept <= store.row_offsets[s + 1],
                   "pack: panel outside its slot");
    if (voff != v) move_panel(store.values.data() + voff, store.values.data() + v, ncols, ncols + rec.kept);
    if (roff != r) std::move(store.off_rows.begin() + static_cast<std::ptrdiff_t>(roff),
                             store.off_rows.begin() + static_cast<std::ptrdiff_t>(roff + rec.kept),
                             store.off_rows.begin() + static_cast<std::ptrdiff_t>(r));
    c += static_cast<std::uint32_t>(ncols);
    v += rec.stored;
    r += rec.kept;
    f.col_ptr.push_back(c);
    f.value_offsets.push_back(v);
    f.row_offsets.push_back(r);
    f.zero_count += rec.zeros;
  }
  // Only the gap left behind the last panel is cut off; shrinking a vector does not reallocate it.
  store.values.resize(v);
  store.off_rows.resize(r);
  f.values = std::move(store.values);
  f.off_rows = std::move(store.off_rows);
  QUELLON_ASSERT(columns.d_diag.size() == st.n && columns.kind.size() == st.n, "pack: column arrays of length n");
  f.d_diag = std::move(columns.d_diag);
  f.d_sub = std::move(columns.d_sub);
  f.kind = std::move(columns.kind);
  f.pivot_perm = std::move(columns.pivot_perm);
  return f;
}

template void allocate<double>(SupernodeStore<double>&, const FactorStructure&, FactorReuse<double>);
template void allocate<cplx>(SupernodeStore<cplx>&, const FactorStructure&, FactorReuse<cplx>);
template void clear_panel<double>(SupernodeStore<double>&, Index, std::size_t, std::size_t);
template void clear_panel<cplx>(SupernodeStore<cplx>&, Index, std::size_t, std::size_t);
template NumericFactor<double> pack<double>(SupernodeStore<double>&&, const FactorStructure&,
                                            const std::vector<NodeRecord>&, ColumnArrays<double>&&);
template NumericFactor<cplx> pack<cplx>(SupernodeStore<cplx>&&, const FactorStructure&, const std::vector<NodeRecord>&,
                                        ColumnArrays<cplx>&&);

}  // namespace kestrix::store
