/*
 * Carries one supernode of a left-looking LDL^T factorisation from input entries to committed
 * pivots, over state shared through the FactorContext. A panel gets its entries and descendant
 * updates in one of two ways: inside factor_supernode, or piecewise from child_finished while
 * siblings still run, for the parents that plan_early_updates picked. So plan_early_updates comes
 * before the tasks, child_finished follows each successful child task, and a parent's task starts
 * once those calls have returned for its children. Committed pivots are what later supernodes and
 * finalise_panel read.
 */
#include "sparse-solver/numeric/ldlt/factor_task.hpp"

#include <algorithm>

#include "common/internal_error.hpp"
#include "sparse-solver/numeric/ldlt/traversal.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix {

NodeSettings node_settings(const LdltSettings& s) {
  const NumericTuning& t = s.numeric_tuning;
  NodeSettings n;
  n.front.stop = s.stop;
  // The floor of 8 keeps block_width from returning 0, with which the block loop of factor_front
  // would not advance.
  n.front.pivot_block_cols = std::max<std::uint64_t>(t.pivot_block_cols, 8);
  n.front.dense_parallel_work = t.dense_parallel_work;
  n.front.rows_below_block_cols = t.rows_below_block_cols;
  n.front.trailing_product = t.trailing_product;
  n.front.product = {t.product_block_cols, t.split_product_intensity, t.split_product_block};
  n.update.small_update_work = t.small_update_work;
  n.update.product_parallel_work = t.product_parallel_work;
  n.update.update_parallel_work = t.update_parallel_work;
  n.update.product = n.front.product;
  n.update.stop = s.stop;
  n.drop_tolerance = s.leading_option;
  return n;
}

namespace node {
namespace {

template <class T>
using RecordList = std::vector<UpdateRecord<T>>;

// The calling thread's update list for the duration of one task.
template <class T>
struct UpdateList {
  RecordList<T> list = take_vector<RecordList<T>>();
  ~UpdateList() { give_back_vector(std::move(list)); }
};

// Borrows pointers into the store and the column arrays, so neither may be reallocated while a
// record is in use. The D values of k are there only after commit has run for k.
template <class T>
SourcePanel<T> source_view(FactorContext<T>& cx, Index k) {
  const std::span<const std::uint32_t> rows = cx.st.rows(k);
  const std::uint64_t c = cx.col_start[k];
  return {cx.store.panel(k), rows.size(), cx.st.supernodes[k].ncols, rows.data(),
          cx.columns.d_diag.data() + c, cx.columns.d_sub.data() + c, cx.columns.kind.data() + c};
}

// Turns the front's local pivot order into global positions. With first_col 10, rows starting 10,
// 11 and local_perm 1, 0, elimination index 11 lands at final position 10 and index 10 at position
// 11. The writes stay within the supernode's own columns, which lets tasks commit concurrently
// without a lock.
template <class T>
void commit(FactorContext<T>& cx, Index s, std::span<const std::uint32_t> rows, const FrontWorkspace<T>& ws) {
  const std::uint64_t f = cx.st.supernodes[s].first_col, ncols = cx.st.supernodes[s].ncols;
  store::ColumnArrays<T>& col = cx.columns;
  std::uint64_t counts[3] = {0, 0, 0};
  for (std::uint64_t i = 0; i < ncols;) {
    const bool two = ws.kind[i] == 1;
    for (std::uint64_t h = 0; h < (two ? 2u : 1u); ++h) {
      const std::uint64_t lp = ws.local_perm[i + h];
      // Pivoting may permute only the supernode's own columns: a row beyond them is an elimination
      // index that another supernode places.
      QUELLON_ASSERT(lp < ncols, "commit: a pivot row outside the supernode's columns");
      const std::uint32_t g = rows[lp];
      const std::uint64_t p = f + i + h;
      cx.final_position[g] = p;
      col.pivot_perm[p] = cx.st.perm[g];
      col.d_diag[p] = ws.d_diag[i + h];
    }
    if (two) {
      QUELLON_ASSERT(i + 1 < ncols, "commit: 2x2 pivot at the last column");
      // A pair is marked at its first column alone. Nothing is written to kind for a 1x1 pivot or
      // a second column, so the shared array has to hold zeros there beforehand.
      col.d_sub[f + i] = ws.d_sub[i];
      col.kind[f + i] = 1;
      count_inertia(ws.d_diag[i], ws.d_sub[i], ws.d_diag[i + 1], true, counts);
      i += 2;
    } else {
      count_inertia(ws.d_diag[i], T(0), T(0), false, counts);
      i += 1;
    }
  }
  // Relaxed order is enough because these are plain totals and no other data is published through
  // them; counting locally first keeps it to one addition per counter and supernode.
  cx.positive.fetch_add(counts[0], std::memory_order_relaxed);
  cx.negative.fetch_add(counts[1], std::memory_order_relaxed);
  cx.zero.fetch_add(counts[2], std::memory_order_relaxed);
}

}  // namespace

// Reads the signs of a 2x2 pivot's eigenvalues from determinant and trace. For d11 = 2, d21 = 3,
// d22 = 1 the determinant is -7, so one is positive and one negative; for -4, 1, -2 it is 7 with
// trace -6, so both are negative; for 1, 1, 1 it is 0 with trace 2, so one is zero and one
// positive. A NaN 1x1 pivot fails both comparisons and counts as zero.
template <class T>
void count_inertia(const T& d11, const T& d21, const T& d22, bool two_by_two, std::uint64_t counts[3]) {
  if (!two_by_two) {
    const double d = real_part(d11);
    ++counts[d > 0 ? 0 : d < 0 ? 1 : 2];
    return;
  }
  const double det = real_part(mul(d11, d22)) - real_part(mul(d21, d21));
  const double trace = real_part(d11) + real_part(d22);
  if (det < 0) {
    ++counts[0];
    ++counts[1];
  } else if (det > 0) {
    counts[trace >= 0 ? 0 : 1] += 2;
  } else {  // zero or NaN
    ++counts[2];
    ++counts[trace >= 0 ? 0 : 1];
  }
}

namespace {

// Clears the panel of s and adds its input entries.
template <class T>
void assemble(FactorContext<T>& cx, Index s, const bunch_kaufman::PanelView<T>& panel, std::span<const std::int32_t> map) {
  const std::uint64_t f = cx.st.supernodes[s].first_col, ncols = cx.st.supernodes[s].ncols;
  store::clear_panel(cx.store, s, panel.nrows, ncols);
  for (std::uint64_t j = 0; j < ncols; ++j) {
    T* col = &panel(0, j);
    for (std::uint64_t t = cx.program.col_ptr[f + j]; t < cx.program.col_ptr[f + j + 1]; ++t) {
      const std::uint32_t row = cx.program.rows[t];
      const std::int32_t r = map[row];
      QUELLON_ASSERT(r >= 0, "factor task: input entry outside the supernode's rows");
      // Adds instead of assigning, so program entries that share a place are summed; this relies
      // on the panel having been cleared above.
      col[r] += cx.values.at(t, row, f + j);
    }
  }
}

// The update records of s from its sources with index in [lo, hi], in list order.
template <class T>
void collect_updates(FactorContext<T>& cx, Index s, Index lo, Index hi, RecordList<T>& list) {
  const std::uint64_t f = cx.st.supernodes[s].first_col, ncols = cx.st.supernodes[s].ncols;
  const std::span<const std::uint32_t> src = cx.st.sources(s);
  // The binary search and the early exit both need the sources in ascending order.
  for (auto it = std::lower_bound(src.begin(), src.end(), lo); it != src.end() && *it <= hi; ++it) {
    const std::uint32_t k = *it;
    const std::span<const std::uint32_t> rk = cx.st.rows(k);
    const std::uint64_t nk = cx.st.supernodes[k].ncols;
    const auto off = rk.begin() + static_cast<std::ptrdiff_t>(nk);
    // [a, b) is the stretch of k's off-diagonal rows that are columns of s. If those rows are 12,
    // 15, 20, 31 and s covers columns 15 to 29, a is 1 and b is 3. A source with no row in that
    // range gives a == b and no record.
    const std::uint64_t a = std::lower_bound(off, rk.end(), f) - off;
    const std::uint64_t b = std::lower_bound(off + static_cast<std::ptrdiff_t>(a), rk.end(), f + ncols) - off;
    if (a < b) list.push_back({source_view(cx, k), a, b});
  }
}

template <class T>
bunch_kaufman::PanelView<T> panel_of(FactorContext<T>& cx, Index s) {
  return {cx.store.panel(s), cx.st.rows(s).size(), cx.st.supernodes[s].ncols};
}

// Part `part` of the early update of p: the records of child `part`'s subtree; the first
// part also assembles the panel and fixes the form from all records.
template <class T>
void apply_part(FactorContext<T>& cx, Index p, std::size_t part, EarlyUpdate& e) {
  const std::vector<Index>& children = cx.st.supernodes[p].children;
  const bunch_kaufman::PanelView<T> panel = panel_of(cx, p);
  if (panel.ncols == 0) return;
  const PositionMap pm(cx.st.n, cx.st.rows(p));
  UpdateList<T> updates;
  if (part == 0) {
    assemble(cx, p, panel, pm.map());
    // Lists the sources of the later children too, although their panels may not be factored yet.
    // This list serves to choose the form and is cleared before anything is applied.
    collect_updates(cx, p, 0, p, updates.list);
    e.form = plan_form(panel.nrows, panel.ncols, update_work<T>(updates.list), cx.settings.update);
    updates.list.clear();
  }
  // Each part starts just after the previous child, so children 4, 9, 13 split the sources into 0
  // to 4, 5 to 9 and 10 to 13.
  const Index lo = part == 0 ? 0 : children[part - 1] + 1;
  collect_updates(cx, p, lo, children[part], updates.list);
  // Uses e.form outside the lock. That works because the running flag admits one thread at a time
  // and the lock orders its hand-over to the next.
  apply_updates<T>(panel, cx.st.supernodes[p].first_col, updates.list, pm.map(), cx.settings.update, e.form,
                   cx.pool.updates, cx.products);
}

}  // namespace

template <class T>
void plan_early_updates(FactorContext<T>& cx) {
  const Index ns = cx.st.supernode_count();
  // Without the clear, resize would keep the entries of an earlier run, whose done flags and
  // applied counts are already complete.
  cx.early.clear();
  cx.early.resize(ns);
  for (Index s = 0; s < ns; ++s) {
    const std::vector<Index>& ch = cx.st.supernodes[s].children;
    // With fewer than two children there is nothing to overlap, and children out of order would
    // break the index ranges of apply_part; such supernodes are updated in their own task.
    if (ch.size() < 2 || !std::is_sorted(ch.begin(), ch.end()) || ch.back() >= s) continue;
    const std::span<const std::uint32_t> src = cx.st.sources(s);
    QUELLON_ASSERT(std::is_sorted(src.begin(), src.end()), "early update: sources out of order");
    cx.early[s] = std::make_unique<EarlyUpdate>();
    cx.early[s]->done.assign(ch.size(), 0);
  }
}

// Parts go in child order whatever the finishing order. With three children, if the third finishes
// first it only sets its flag; the first then applies part 0 and stops at the unfinished second,
// whose own call applies parts 1 and 2.
template <class T>
void child_finished(FactorContext<T>& cx, Index c) {
  const std::uint64_t p = cx.st.schedule->parent[c];
  if (p == NONE || p >= cx.early.size() || !cx.early[p]) return;
  EarlyUpdate& e = *cx.early[p];
  const std::vector<Index>& ch = cx.st.supernodes[p].children;
  const auto at = std::lower_bound(ch.begin(), ch.end(), c);
  QUELLON_ASSERT(at != ch.end() && *at == c, "early update: a child its parent does not list");
  std::unique_lock hold(e.lock);
  e.done[static_cast<std::size_t>(at - ch.begin())] = 1;
  if (e.running) return;  // that thread takes this part too once the parts before it are in
  e.running = true;
  while (e.applied < ch.size() && e.done[e.applied]) {
    const std::size_t part = e.applied;
    // The lock is dropped during the update so that siblings can record their completion without
    // waiting. Only the thread that set running advances applied, and it rereads done under the
    // lock before clearing running, so a flag set meanwhile is not missed.
    hold.unlock();
    apply_part(cx, p, part, e);
    hold.lock();
    ++e.applied;
  }
  e.running = false;
}

template <class T>
quellon::Result<void, SolverError> factor_supernode(FactorContext<T>& cx, Index s) {
  if (cx.settings.front.stop.stop_requested()) return quellon::fail(SolverError::interrupted());
  QUELLON_ASSERT(s < cx.st.supernode_count(), "factor task: supernode index out of range");
  const Supernode& sn = cx.st.supernodes[s];
  if (sn.ncols == 0) return {};
  const std::span<const std::uint32_t> rows = cx.st.rows(s);
  const bunch_kaufman::PanelView<T> panel = panel_of(cx, s);
  if (s < cx.early.size() && cx.early[s]) {
    // Every child has finished, and the thread of the last one applied the parts left.
    const std::lock_guard hold(cx.early[s]->lock);
    QUELLON_ASSERT(cx.early[s]->applied == sn.children.size() && !cx.early[s]->running,
                   "factor task: early update unfinished");
  } else {
    const PositionMap pm(cx.st.n, rows);
    assemble(cx, s, panel, pm.map());
    UpdateList<T> updates;
    collect_updates(cx, s, 0, s, updates.list);
    update_from_descendants<T>(panel, sn.first_col, updates.list, pm.map(), cx.settings.update, cx.pool.updates,
                               cx.products);
  }

  // The updates leave records out once a stop is requested.
  if (cx.settings.front.stop.stop_requested()) return quellon::fail(SolverError::interrupted());
  typename ScratchPool<FrontWorkspace<T>>::Lease ws(cx.pool.fronts);
  auto r = front::factor_front<T>(panel, cx.settings.front, cx.perturbation, *ws, cx.pool.vectors);
  if (!r.ok()) return quellon::fail(std::move(r).error());
  if (r.value() > 0) cx.perturbed.fetch_add(r.value(), std::memory_order_relaxed);
  // Reached only when the front succeeded, so a failed or interrupted supernode leaves its final
  // positions unset. The workspace lease must last until here, since commit reads the pivots from
  // it.
  commit(cx, s, rows, *ws);
  return {};
}

template void plan_early_updates<double>(FactorContext<double>&);
template void plan_early_updates<cplx>(FactorContext<cplx>&);
template void child_finished<double>(FactorContext<double>&, Index);
template void child_finished<cplx>(FactorContext<cplx>&, Index);
template quellon::Result<void, SolverError> factor_supernode<double>(FactorContext<double>&, Index);
template quellon::Result<void, SolverError> factor_supernode<cplx>(FactorContext<cplx>&, Index);
template void count_inertia<double>(const double&, const double&, const double&, bool, std::uint64_t[3]);
template void count_inertia<cplx>(const cplx&, const cplx&, const cplx&, bool, std::uint64_t[3]);

}  // namespace node
}  // namespace kestrix
