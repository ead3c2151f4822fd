#pragma once
// Data-parallel loops over items 0..n-1 on the shared pool with results in item order.
// In parallel_items any item can fail.
// Each item's result lands in its own slot, so the results come back in item order. The
// failure reported is always that of the lowest failing index, whatever the number of
// workers: the lowest failing index known so far is one atomic word (lowered by
// compare-exchange); an item above it is skipped, an item below it still runs. A stop
// request (Ctrl-C) ends the loops between items. Included by the stages' .cpp files only
// (it brings TBB).
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/csg/facet_error.hpp"

namespace tessark::detail {

// `run(i)` returns a quellon::Result<T, std::string>.
template <class T, class Run>
quellon::Result<std::vector<T>, FacetError> parallel_items(std::size_t n, Run&& run) {
  quellon::pool::ensure_started();
  std::vector<std::variant<std::monostate, T, std::string>> slots(n);
  std::atomic<std::size_t> lowest{n};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      if (i > lowest.load(std::memory_order_relaxed)) return;
      quellon::cancel::check();
      auto result = run(i);
      if (result.ok()) {
        slots[i].template emplace<1>(std::move(result).value());
        continue;
      }
      slots[i].template emplace<2>(std::move(result).error());
      std::size_t seen = lowest.load(std::memory_order_relaxed);
      while (i < seen && !lowest.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  quellon::cancel::check_loop();
  const std::size_t failed = lowest.load();
  if (failed < n) return quellon::fail(FacetError{std::get<2>(std::move(slots[failed])), failed});
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::get<1>(std::move(s)));
  return out;
}

// `run(i)` for i in 0..n-1 on the shared pool, results in item order. Each item is a
// task of its own: the items are coarse and of very unequal cost (the pair chunks of a
// facet crossed by thousands of others come last), and a range split ahead of time
// would leave a run of costly items to one worker.
template <class T, class Run>
std::vector<T> parallel_map(std::size_t n, Run&& run) {
  std::vector<T> out(n);
  if (n > 1) quellon::pool::ensure_started();
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
          quellon::cancel::check();
          out[i] = run(i);
        }
      },
      tbb::simple_partitioner{});
  quellon::cancel::check_loop();
  return out;
}

// `run(i)` for i in 0..n-1 on the shared pool, for its effects.
template <class Run>
void parallel_each(std::size_t n, Run&& run) {
  if (n > 1) quellon::pool::ensure_started();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    quellon::cancel::check();
    for (std::size_t i = r.begin(); i < r.end(); ++i) run(i);
  });
  quellon::cancel::check_loop();
}

}  // namespace tessark::detail
