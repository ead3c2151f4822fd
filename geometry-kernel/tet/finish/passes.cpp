/*
 * Repairs bad tetrahedra in repeated passes, each of which works through a queue of slots, worst
 * first, in batches. A batch is planned in parallel without changing the state, then applied one
 * plan at a time; a slot whose corners were touched earlier in the batch goes back to the front of
 * the queue. The batch size follows how many were sent back. Pass and batch numbers act as stamps,
 * so marks from earlier rounds need no clearing.
 */
#include "geometry-kernel/tet/finish/passes.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "geometry-kernel/tet/finish/plan.hpp"
#include "geometry-kernel/tet/finish/relocate.hpp"

namespace tessark::improve {
namespace {

// A NaN quality compares false, so such a slot does not count as bad.
bool is_bad(const FinishState& state, std::uint32_t t) {
  QUELLON_ASSERT(t < state.tet_alive.size(), "improve::run_passes: slot out of range");
  return state.tet_alive[t] && state.tet_quality[t] < BAD_TET_DEG;
}

// IEEE total order: -0 before +0, NaN after every number.
bool total_less(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

// The first pass of a full run takes every slot and leaves the filtering to the caller; other
// passes take only bad slots around points marked dirty.
std::vector<std::uint32_t> work_list(FinishState& state, bool first_full) {
  const std::uint32_t k = state.pass_number;
  std::vector<std::uint32_t> work;
  if (first_full) {
    state.dirty.clear();
    work.resize(state.mesh->tets.size());
    for (std::uint32_t t = 0; t < work.size(); ++t) work[t] = t;
    return work;
  }
  std::vector<std::uint32_t> dirty;
  dirty.swap(state.dirty);
  // Plain numbers: any sort gives the same order.
  tbb::parallel_sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  for (std::uint32_t p : dirty) {
    QUELLON_ASSERT(p < state.pass_mark.size(), "improve::run_passes: point out of range");
    // Only points marked in the previous pass or later count: in pass 5 a mark of 4 stays and 3 is
    // skipped. The sum is taken in 64 bits so that the largest mark cannot wrap to 0.
    if (std::uint64_t(state.pass_mark[p]) + 1 < k) continue;
    for (std::uint32_t t : state.point_tets[p])
      if (state.tet_queue_mark.at(t) != k && is_bad(state, t)) {
        state.tet_queue_mark[t] = k;
        work.push_back(t);
      }
  }
  // Slot order makes ties in quality fall the same way in every run.
  tbb::parallel_sort(work.begin(), work.end());
  return work;
}

// Step 6.3 and 6.4: the best corner move for each slot left without a plan.
void choose_corner_moves(const FinishState& state, const std::vector<std::uint32_t>& batch,
                         std::vector<ImprovePlan>& plans) {
  std::vector<std::uint32_t> points;
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (std::holds_alternative<ImprovePlan::NoPlan>(plans[i].value))
      for (std::uint32_t c : state.mesh->tets[batch[i]]) points.push_back(c);
  if (points.empty()) return;
  // Sorted and distinct, so a corner shared by several slots is planned once and lower_bound finds
  // its move.
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::vector<ImprovePlan> moves(points.size());
  using Range = tbb::blocked_range<std::size_t>;
  tbb::parallel_for(Range(0, points.size(), 4), [&](const Range& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) moves[i] = plan_move(state, points[i]);
  });
  quellon::cancel::check_loop();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!std::holds_alternative<ImprovePlan::NoPlan>(plans[i].value)) continue;
    const ImprovePlan* best = nullptr;
    double best_key = 0.0;
    for (std::uint32_t c : state.mesh->tets[batch[i]]) {
      const auto at = std::lower_bound(points.begin(), points.end(), c) - points.begin();
      const auto* move = std::get_if<ImprovePlan::Move>(&moves[at].value);
      if (!move) continue;
      const double key = move_key(*move);
      if (!best || !total_less(key, best_key)) {  // later corners win ties
        best = &moves[at];
        best_key = key;
      }
    }
    if (best) plans[i] = *best;
  }
}

}  // namespace

// With 100 planned, 30 postponed halve the size (100 < 120), 5 double it (100 > 80) and 10 keep
// it, within the limits. An empty batch changes nothing.
std::uint64_t adapt_batch_size(std::uint64_t size, std::uint64_t planned, std::uint64_t postponed) {
  if (planned < 4 * postponed) return std::max(size / 2, MIN_BATCH);
  if (planned > 16 * postponed) return std::min(2 * size, MAX_BATCH);
  return size;
}

void sort_worst_first(const FinishState& state, std::vector<std::uint32_t>& slots) {
  // A stable sort: equal qualities keep their places, which break the ties here.
  struct Keyed {
    double quality;
    std::uint32_t place, slot;
  };
  std::vector<Keyed> keyed(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i)
    keyed[i] = {state.tet_quality.at(slots[i]), static_cast<std::uint32_t>(i), slots[i]};
  tbb::parallel_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (total_less(a.quality, b.quality)) return true;
    if (total_less(b.quality, a.quality)) return false;
    return a.place < b.place;
  });
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = keyed[i].slot;
}

// The worst quality the move would leave, so larger is better. A move without tetrahedra, like one
// with NaN qualities only, gives infinity.
double move_key(const ImprovePlan::Move& move) {
  double key = std::numeric_limits<double>::infinity();
  for (const auto& [s, q] : move.tets)
    if (total_less(q, key)) key = q;
  return key;
}

void run_passes(FinishState& state, bool full) {
  // Numbers continue from the previous call, so queue marks left by it cannot equal a new pass
  // number.
  const std::uint32_t first = state.pass_number;
  for (std::uint32_t k = first + 1; k <= first + MAX_PASSES; ++k) {
    state.pass_number = k;
    // Slots added since the last pass get mark 0, which is below the number of the pass now
    // starting.
    if (state.tet_queue_mark.size() < state.mesh->tets.size()) state.tet_queue_mark.resize(state.mesh->tets.size(), 0);
    std::vector<std::uint32_t> work = work_list(state, full && k == first + 1);
    std::erase_if(work, [&](std::uint32_t t) { return !is_bad(state, t); });
    if (work.empty()) return;
    sort_worst_first(state, work);
    std::deque<std::uint32_t> queue(work.begin(), work.end());
    bool changed = false;
    std::vector<std::uint32_t> batch, retry;
    std::vector<ImprovePlan> plans;
    while (!queue.empty()) {
      quellon::cancel::check();
      const std::size_t n = std::min<std::uint64_t>(queue.size(), state.batch_size);
      batch.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t t = queue.front();
        queue.pop_front();
        // An earlier batch may have removed or improved this slot since it was queued.
        if (is_bad(state, t)) batch.push_back(t);
      }
      plans.assign(batch.size(), ImprovePlan{});
      using Range = tbb::blocked_range<std::size_t>;
      tbb::parallel_for(Range(0, batch.size(), 4), [&](const Range& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) plans[i] = plan_for_tet(state, BAD_TET_DEG, batch[i]);
      });
      quellon::cancel::check_loop();
      choose_corner_moves(state, batch, plans);
      ++state.batch_number;
      retry.clear();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::uint32_t t = batch[i];
        const TetCorners corners = state.mesh->tets[t];
        // Plans were made before anything of this batch was applied, so a touched corner makes one
        // outdated. The first slot has no plan applied before it, so each batch shortens the
        // queue.
        const bool stale = std::any_of(corners.begin(), corners.end(),
                                       [&](std::uint32_t c) { return state.batch_mark.at(c) == state.batch_number; });
        // apply_plan stands left of || so that it runs even when `changed` is already set.
        if (stale) retry.push_back(t);
        else changed = apply_plan(state, t, plans[i]) || changed;
      }
      state.batch_size = adapt_batch_size(state.batch_size, batch.size(), retry.size());
      queue.insert(queue.begin(), retry.begin(), retry.end());
    }
    if (!changed) return;
  }
}

}  // namespace tessark::improve
