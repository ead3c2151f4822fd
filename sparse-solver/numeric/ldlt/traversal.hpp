#pragma once
// The engine of the numeric factorisation: every supernode's task runs after its
// children's, in parallel on the pool the caller runs in, stopping at the first
// failure; a supernode's panel is finalised as soon as its last reader is done. Also
// the per-thread node workspaces (relative row maps and spare update lists).
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sparse-solver/index.hpp"
#include "sparse-solver/numeric/ldlt/factor_structure.hpp"
#include "sparse-solver/solver_error.hpp"

namespace kestrix {

// Per supernode: how many source lists name it, and the final position of its first column.
struct NodeCounters {
  std::vector<std::uint64_t> readers;
  std::vector<std::uint64_t> col_start;
};

namespace schedule {
NodeCounters node_counters(const FactorStructure& st);
}  // namespace schedule

namespace forest {

using NodeTaskFn = std::function<quellon::Result<void, SolverError>(Index)>;
using FinaliseFn = std::function<void(Index)>;
using ChildDoneFn = std::function<void(Index)>;

// Runs task(s) for every supernode, children first, and finalise(d) once for every
// supernode whose readers are all done. Returns the first error of a task; after it
// no further task starts. `readers` is counted down. `child_done`, when set, runs after
// each successful task and its finalisations, before the parent can be released.
quellon::Result<void, SolverError> traverse(const FactorStructure& st, std::span<std::atomic<std::uint64_t>> readers,
                                            const NodeTaskFn& task, const FinaliseFn& finalise,
                                            const ChildDoneFn& child_done = {});

}  // namespace forest

namespace node {

// The calling thread's relative row map (entries -1 except while held): while the
// guard lives, map[rows[i]] = i. A thread that runs a second node task while it waits
// inside one gets a second map.
class PositionMap {
 public:
  PositionMap(Index n, std::span<const std::uint32_t> rows);
  ~PositionMap();
  PositionMap(const PositionMap&) = delete;
  PositionMap& operator=(const PositionMap&) = delete;
  std::span<const std::int32_t> map() const { return map_; }

 private:
  std::span<std::int32_t> map_;
  std::span<const std::uint32_t> rows_;
  std::size_t slot_;
};

// The calling thread's spare vectors of one type (update lists), reused across nodes
// and factorisations.
template <class V>
std::vector<V>& spare_list() {
  thread_local std::vector<V> list;
  return list;
}

template <class V>
V take_vector() {
  auto& list = spare_list<V>();
  if (list.empty()) return V{};
  V v = std::move(list.back());
  list.pop_back();
  return v;
}

template <class V>
void give_back_vector(V v) {
  v.clear();
  spare_list<V>().push_back(std::move(v));
}


}  // namespace node
}  // namespace kestrix
