#include "sparse-solver/numeric/ldlt/supernode_store.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>

#include "common/internal_error.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::store {
namespace {

constexpr std::size_t kZeroChunk = 65536;

template <class T>
void zero_fill(std::vector<T>& v) {
  const std::size_t chunks = (v.size() + kZeroChunk - 1) / kZeroChunk;
  const auto fill = [&](std::size_t c) {
    const std::size_t lo = c * kZeroChunk, hi = std::min(v.size(), lo + kZeroChunk);
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(hi), T(0));
  };
  if (chunks < 2 || settings::hardware_threads(ThreadCount::current()) < 2) {
    for (std::size_t c = 0; c < chunks; ++c) fill(c);
    return;
  }
  tbb::parallel_for(std::size_t{0}, chunks, fill);
}

}  // namespace

template <class T>
void allocate(SupernodeStore<T>& out, const FactorStructure& st, FactorReuse<T> reuse) {
  const Index ns = st.supernode_count();
  out.value_offsets.assign(ns + 1, 0);
  out.row_offsets.assign(ns + 1, 0);
  for (Index s = 0; s < ns; ++s) {
    const std::uint64_t nrows = st.rows(s).size(), ncols = st.supernodes[s].ncols;
    QUELLON_ASSERT(nrows >= ncols, "supernode store: fewer rows than columns");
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
  // Emptied first, so that every entry is written by the fill below.
  out.values.clear();
  out.off_rows.clear();
  out.values.resize(out.value_offsets[ns]);
  out.off_rows.resize(out.row_offsets[ns]);
  zero_fill(out.values);
}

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
    if (!mask[s]) continue;
    const NodeRecord& rec = records[s];
    const std::uint64_t ncols = st.supernodes[s].ncols;
    QUELLON_ASSERT(rec.stored == ncols * (ncols + rec.kept) && rec.stored > 0, "pack: panel not finalised");
    const std::uint64_t voff = store.value_offsets[s], roff = store.row_offsets[s];
    QUELLON_ASSERT(voff >= v && roff >= r && voff + rec.stored <= store.value_offsets[s + 1] &&
                       roff + rec.kept <= store.row_offsets[s + 1],
                   "pack: panel outside its slot");
    if (voff != v) std::move(store.values.begin() + static_cast<std::ptrdiff_t>(voff),
                             store.values.begin() + static_cast<std::ptrdiff_t>(voff + rec.stored),
                             store.values.begin() + static_cast<std::ptrdiff_t>(v));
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
template NumericFactor<double> pack<double>(SupernodeStore<double>&&, const FactorStructure&,
                                            const std::vector<NodeRecord>&, ColumnArrays<double>&&);
template NumericFactor<cplx> pack<cplx>(SupernodeStore<cplx>&&, const FactorStructure&, const std::vector<NodeRecord>&,
                                        ColumnArrays<cplx>&&);

}  // namespace kestrix::store
