/*
 * Solves in place with a planned factor: a forward sweep over the subtrees and then the levels
 * from the deepest up, a division by D, and a backward sweep the other way round. Forward workers
 * put updates of shared ancestor rows into private buffers, which a single thread then subtracts
 * from x; the backward sweep needs no such buffers. All steps share the caller's workspace, so one
 * workspace must not serve two solves at once. A stop request or a zero pivot ends the solve early
 * and leaves x partly transformed.
 */
#include "sparse-solver/numeric/supernodal/solve_sweeps.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>

#include "common/internal_error.hpp"
#include "sparse-solver/log.hpp"
#include "sparse-solver/numeric/thread_pools.hpp"
#include "sparse-solver/sparse/scalar.hpp"

namespace kestrix::supernodal {
namespace {

using u32 = std::uint32_t;
constexpr u32 kNoReduceSlot = NONE;
using quellon::Result;

template <class F>
void loop(std::size_t count, bool parallel, F&& body) {
  if (parallel && count > 1) tbb::parallel_for(std::size_t{0}, count, body, tbb::simple_partitioner());
  else
    for (std::size_t i = 0; i < count; ++i) body(i);
}

// The parallel loop over the independent pieces of a sweep step (subtrees, or the
// supernodes of a level), heaviest first: the workers take the next piece from a
// shared counter, so the big pieces start early and the small ones fill the end.
// Pieces write disjoint memory, so the order changes nothing in the results.
template <class W, class F>
void heaviest_first(std::size_t count, bool parallel, std::vector<std::pair<std::uint64_t, u32>>& order, W&& weight,
                    F&& body) {
  // A sequential run or a single piece keeps the index order and leaves the scratch list alone.
  if (!parallel || count < 2) return loop(count, false, body);
  order.resize(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = {weight(i), static_cast<u32>(i)};
  // Weights 5, 9, 5 give the order 1, 0, 2. The index breaks ties, so the list does not depend on
  // how the sort treats equal weights.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // Each value of the counter goes to one worker only. Relaxed ordering is enough, since the list
  // is complete before the loop starts and the pieces' results are used only after parallel_for
  // has returned.
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(count, settings::hardware_threads(ThreadCount::current()));
  tbb::parallel_for(
      std::size_t{0}, workers,
      [&](std::size_t) {
        for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < count;
             k = next.fetch_add(1, std::memory_order_relaxed))
          body(std::size_t{order[k].second});
      },
      tbb::simple_partitioner());
}

// Panel entries of supernode s.
template <class T>
std::uint64_t entries(const SolveLayout<T>& L, u32 s) {
  // value_offsets ends with a closing total, so s + 1 is in range for the last supernode too.
  return L.value_offsets[s + 1] - L.value_offsets[s];
}

// Weight of a subtree for heaviest_first, the stored entries of all its panels. Only the order of
// the pieces rests on it.
template <class T>
std::uint64_t subtree_entries(const SolveLayout<T>& L, std::size_t i) {
  std::uint64_t e = 0;
  for (const u32 s : L.subtrees[i].nodes) e += entries(L, s);
  return e;
}

// A supernode writes only the slots of its own off-diagonal rows into its private
// buffer (one per row that leaves its subtree or level, the slot of row r standing for
// column r). The other slots would stay +0, and x - (+0) is x itself: so only the
// written slots are cleared before a forward step and reduced after it, with the bits
// of the whole buffer. Several supernodes of a subtree may write one slot: a reduced
// slot is set back to +0, so meeting it again subtracts +0.
template <class T>
void clear_slots(const SolveLayout<T>& L, u32 s, std::size_t nrhs, T* buffer) {
  // Slot m covers nrhs neighbouring scalars: with 3 right-hand sides, slot 4 is entries 12 to 14.
  for (std::uint64_t e = L.row_offsets[s]; e < L.row_offsets[s + 1]; ++e)
    if (const u32 m = L.reduce_map[e]; m != kNoReduceSlot) std::fill_n(buffer + std::size_t(m) * nrhs, nrhs, T(0));
}

template <class T>
void reduce_slots(const SolveLayout<T>& L, u32 s, std::size_t nrhs, T* buffer, T* x) {
  for (std::uint64_t e = L.row_offsets[s]; e < L.row_offsets[s + 1]; ++e) {
    const u32 m = L.reduce_map[e];
    if (m == kNoReduceSlot) continue;
    // off_rows[e] and reduce_map[e] name the same column, once by its place in x and once by its
    // place in the buffer.
    T* xc = x + std::size_t(L.off_rows[e]) * nrhs;
    T* b = buffer + std::size_t(m) * nrhs;
    for (std::size_t j = 0; j < nrhs; ++j) {
      xc[j] -= b[j];
      b[j] = T(0);
    }
  }
}

// The sweeps look at the stop request between their steps (the subtrees, each level);
// false when they stopped there, x then half-swept.
template <class T>
bool forward_sweep(const SolveLayout<T>& L, std::size_t nrhs, T* x, SolveWorkspace<T>& ws, std::size_t threads,
                   const std::stop_token& stop, log::PhaseTimer& outer) {
  log::PhaseTimer timer;
  const auto subtree_weight = [&](std::size_t i) { return subtree_entries(L, i); };
  // Subtrees have no columns in common, so the workers touch separate parts of x; what they owe to
  // common ancestors stays in their own buffers.
  heaviest_first(L.subtrees.size(), ws.parallel, ws.order, subtree_weight, [&](std::size_t i) {
    const Subtree& t = L.subtrees[i];
    NodeWorkspace<T>& w = ws.subtrees[i];
    // Sized, not cleared: the supernodes' slots are (clear_slots).
    if (w.private_buffer.size() < t.ancestor_columns.size() * nrhs)
      w.private_buffer.resize(t.ancestor_columns.size() * nrhs);
    // All clearing comes before the first step. Clearing a shared slot between two steps would
    // drop the update that the earlier supernode had put there.
    for (const u32 s : t.nodes) clear_slots(L, s, nrhs, w.private_buffer.data());
    for (const u32 s : t.nodes) forward_node_block(L, s, nrhs, x, w.private_buffer.data(), w);
  });
  timer.mark("fwd-subtrees");
  // One thread does this because different subtrees update the same ancestor rows. The fixed order
  // also keeps the rounding the same, whichever worker ran which subtree.
  for (std::size_t i = 0; i < L.subtrees.size(); ++i)
    for (const u32 s : L.subtrees[i].nodes) reduce_slots(L, s, nrhs, ws.subtrees[i].private_buffer.data(), x);
  timer.mark("fwd-reduce");
  // Goes from the deepest level up. Each level is reduced into x before the next one starts,
  // because its ancestors need those updates in their own diagonal solve.
  for (std::size_t d = L.levels.size(); d-- > 0;) {
    if (stop.stop_requested()) return false;
    const std::vector<u32>& level = L.levels[d];
    const std::vector<std::uint64_t>& o = L.level_offsets[d];
    // Sized, not cleared: the supernodes clear the slots they write (clear_slots).
    if (ws.level_buffer.size() < o.back() * nrhs) ws.level_buffer.resize(o.back() * nrhs);
    const auto run = [&](std::size_t m, bool inner, NodeWorkspace<T>& w) {
      // Offsets count columns, hence the factor nrhs. The buffer is resized before the loop and
      // not inside it, so this pointer stays valid while other workers run.
      T* slice = ws.level_buffer.data() + o[m] * nrhs;
      clear_slots(L, level[m], nrhs, slice);
      forward_top_node(L, level[m], nrhs, inner, slice, w, x);
    };
    // When a level has fewer supernodes than threads, say 3 on 8, they run one after another, each
    // spreading inside, and can share ws.direct. From 8 on, each supernode stays on one worker and
    // needs a workspace of its own.
    if (ws.parallel && threads >= 2 && level.size() < threads) {
      for (std::size_t m = 0; m < level.size(); ++m) run(m, true, ws.direct);
    } else {
      heaviest_first(level.size(), ws.parallel, ws.order, [&](std::size_t m) { return entries(L, level[m]); },
                     [&](std::size_t m) { run(m, false, ws.levels[m]); });
    }
    // Supernodes of one level may update the same ancestor row, so this reduction is also left to
    // one thread, in level order.
    for (std::size_t m = 0; m < level.size(); ++m)
      reduce_slots(L, level[m], nrhs, ws.level_buffer.data() + o[m] * nrhs, x);
  }
  timer.mark("fwd-top");
  timer.finish(nrhs == 1 ? "forward" : "forward-block", threads);
  outer.mark("forward");
  return true;
}

template <class T>
bool backward_sweep(const SolveLayout<T>& L, std::size_t nrhs, T* x, SolveWorkspace<T>& ws, std::size_t threads,
                    const std::stop_token& stop, log::PhaseTimer& outer) {
  log::PhaseTimer timer;
  // Starts at the roots: the rows below a supernode belong to its ancestors, whose values must be
  // final first. Nothing is added to those rows any more, so no private buffer or reduction is
  // needed.
  for (std::size_t d = 0; d < L.levels.size(); ++d) {
    if (stop.stop_requested()) return false;
    const std::vector<u32>& level = L.levels[d];
    if (ws.parallel && threads >= 2 && level.size() < threads) {
      for (const u32 t : level) backward_top_node(L, t, nrhs, true, ws.direct, x);
    } else {
      heaviest_first(level.size(), ws.parallel, ws.order, [&](std::size_t m) { return entries(L, level[m]); },
                     [&](std::size_t m) { backward_top_node(L, level[m], nrhs, false, ws.levels[m], x); });
    }
  }
  timer.mark("bwd-top");
  // This is the last look at the stop request; the subtrees then run to their end.
  if (stop.stop_requested()) return false;
  const auto subtree_weight = [&](std::size_t i) { return subtree_entries(L, i); };
  heaviest_first(L.subtrees.size(), ws.parallel, ws.order, subtree_weight, [&](std::size_t i) {
    const Subtree& t = L.subtrees[i];
    // Runs from the subtree's root down, so that each supernode finds its ancestors finished.
    for (std::size_t k = t.nodes.size(); k-- > 0;) backward_node_block(L, t.nodes[k], nrhs, x, ws.subtrees[i]);
  });
  timer.mark("bwd-subtrees");
  timer.finish(nrhs == 1 ? "backward" : "backward-block", threads);
  outer.mark("backward");
  return true;
}

template <class T>
Result<void, SolverError> run_sweeps(const SolveLayout<T>& L, const DiagonalPart<T>& d, std::size_t nrhs,
                                     std::span<T> x, SolveWorkspace<T>& ws, const std::stop_token& stop) {
  QUELLON_ASSERT(x.size() >= L.n * nrhs && d.n == L.n && d.d_diag.size() >= L.n, "solve: work block or D too short");
  // These lists only grow, so a workspace can be reused across layouts. They are sized before the
  // sweeps because workers hold references to their elements.
  ws.subtrees.resize(std::max(ws.subtrees.size(), L.subtrees.size()));
  std::size_t longest = 0;
  for (const auto& level : L.levels) longest = std::max(longest, level.size());
  ws.levels.resize(std::max(ws.levels.size(), longest));
  const std::uint64_t stored = L.value_offsets.empty() ? 0 : L.value_offsets.back();
  // Only the stored entries decide, not nrhs: with the default of 1048576, a smaller factor is
  // swept without any parallel loop.
  ws.parallel = stored >= L.settings.parallel_min_entries;
  const auto body = [&]() -> Result<void, SolverError> {
    const std::size_t threads = settings::hardware_threads(ThreadCount::current());
    log::PhaseTimer outer;
    if (!forward_sweep(L, nrhs, x.data(), ws, threads, stop, outer)) return quellon::fail(SolverError::interrupted());
    // A zero pivot returns from here, before the backward sweep.
    QUELLON_TRY_STATUS(solve_diagonal(d, nrhs, x));
    outer.mark("diag");
    if (!backward_sweep(L, nrhs, x.data(), ws, threads, stop, outer)) return quellon::fail(SolverError::interrupted());
    outer.finish(nrhs == 1 ? "solve" : "solve-block", threads);
    return {};
  };
  return body();
}

}  // namespace

// Divides x by D in place, walking its 1x1 and 2x2 pivots from the first column on. Each pivot is
// tested just before its use, so on failure the rows before it are already divided.
template <class T>
Result<void, SolverError> solve_diagonal(const DiagonalPart<T>& d, std::size_t nrhs, std::span<T> x) {
  const std::size_t n = d.n;
  QUELLON_ASSERT(x.size() >= n * nrhs && d.kind.size() >= n && d.d_sub.size() >= n, "solve: D or work block too short");
  for (std::size_t i = 0; i < n;) {
    // Only the low bit of kind is looked at. When set, it opens a 2x2 pivot over columns i and i +
    // 1, with d_sub[i] as the entry off the diagonal.
    if (d.kind[i] & 1) {
      QUELLON_ASSERT(i + 1 < n, "solve: 2x2 pivot at the last column");
      const T a = d.d_diag[i], c = d.d_diag[i + 1], e = d.d_sub[i];
      // The symmetric block [a e; e c] has the inverse [c -e; -e a] / det. With a = 2, c = 3, e =
      // 1, det is 5 and the pair (5, 10) becomes ((15 - 10) / 5, (20 - 5) / 5) = (1, 3).
      const T det = mul(a, c) - mul(e, e);
      if (is_zero(det)) return quellon::fail(SolverError::numerically_rank_deficient());
      const T inv = reciprocal(det);
      for (std::size_t j = 0; j < nrhs; ++j) {
        // Both values are read before either is overwritten, since each result needs both.
        const T x0 = x[i * nrhs + j], x1 = x[(i + 1) * nrhs + j];
        x[i * nrhs + j] = mul(inv, mul(c, x0) - mul(e, x1));
        x[(i + 1) * nrhs + j] = mul(inv, mul(a, x1) - mul(e, x0));
      }
      i += 2;
    } else {
      const T p = d.d_diag[i];
      if (is_zero(p)) return quellon::fail(SolverError::numerically_rank_deficient());
      const T inv = reciprocal(p);
      for (std::size_t j = 0; j < nrhs; ++j) x[i * nrhs + j] = mul(inv, x[i * nrhs + j]);
      i += 1;
    }
  }
  return {};
}

// x holds the right-hand side on entry and the solution on success.
template <class T>
Result<void, SolverError> solve(const SolveLayout<T>& L, const DiagonalPart<T>& d, std::span<T> x,
                                SolveWorkspace<T>& ws, std::stop_token stop) {
  return run_sweeps(L, d, 1, x, ws, stop);
}

template <class T>
Result<void, SolverError> solve_block(const SolveLayout<T>& L, const DiagonalPart<T>& d, std::size_t nrhs,
                                      std::span<T> x, SolveWorkspace<T>& ws, std::stop_token stop) {
  // With nrhs = 0 the later size checks would pass even on an empty block, so the count is tested
  // here.
  QUELLON_ASSERT(nrhs >= 1, "solve: no right-hand side");
  return run_sweeps(L, d, nrhs, x, ws, stop);
}

template Result<void, SolverError> solve<double>(const SolveLayout<double>&, const DiagonalPart<double>&,
                                                 std::span<double>, SolveWorkspace<double>&, std::stop_token);
template Result<void, SolverError> solve<cplx>(const SolveLayout<cplx>&, const DiagonalPart<cplx>&, std::span<cplx>,
                                               SolveWorkspace<cplx>&, std::stop_token);
template Result<void, SolverError> solve_block<double>(const SolveLayout<double>&, const DiagonalPart<double>&,
                                                       std::size_t, std::span<double>, SolveWorkspace<double>&,
                                                       std::stop_token);
template Result<void, SolverError> solve_block<cplx>(const SolveLayout<cplx>&, const DiagonalPart<cplx>&, std::size_t,
                                                     std::span<cplx>, SolveWorkspace<cplx>&, std::stop_token);
template Result<void, SolverError> solve_diagonal<double>(const DiagonalPart<double>&, std::size_t, std::span<double>);
template Result<void, SolverError> solve_diagonal<cplx>(const DiagonalPart<cplx>&, std::size_t, std::span<cplx>);

}  // namespace kestrix::supernodal
