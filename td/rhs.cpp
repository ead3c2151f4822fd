// out = A y on the CPU: the field block in chunks of elements on the shared pool
// (each element by the element kernel), then the polarisation rows and the matched
// ports' modal corrections. Every output
// value is computed by one worker in a fixed order, so the result does not depend on
// the thread count.
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <fmt/format.h>

#include "common/internal_error.hpp"
#include "td/linear_map.hpp"
#include "td/operator.hpp"
#include "td/port_match.hpp"
#include "td/vector_kernels.hpp"

namespace quellon::td {

std::unique_ptr<ApplyScratch> ScratchPool::take(std::size_t np, std::size_t nfp) {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      auto s = std::move(free_.back());
      free_.pop_back();
      return s;
    }
  }
  return std::make_unique<ApplyScratch>(ApplyScratch::for_element(np, nfp));
}

void ScratchPool::give(std::unique_ptr<ApplyScratch> s) {
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(s));
}

std::size_t ScratchPool::size() {
  std::lock_guard lock(mutex_);
  return free_.size();
}

namespace {

// A worker's run of chunks; any leaf may claim the next one.
struct alignas(64) ChunkRun {
  std::atomic<std::size_t> next;
  std::size_t end = 0;
};

// The state length the field kernels read: the field block, and the polarisation
// block when Debye elements exist.
std::size_t values_read(const DgOperator& op) {
  return op.n_disp() > 0 ? op.n_dof() : 6 * op.reference.np * op.n_elem;
}

void check_state(const DgOperator& op, std::span<const double> y) {
  const std::size_t need = values_read(op);
  if (y.size() < need)
    internal_error(fmt::format("index out of range: the state has {} values but the operator reads {}", y.size(),
                               need));
}

}  // namespace

void DgOperator::apply_element(Index e, std::span<const double> y, std::span<double> out_e,
                               ApplyScratch& scratch) const {
  QUELLON_ASSERT(out_e.size() == 6 * reference.np, "apply_element: output slice must hold 6 Np values");
  if (e >= n_elem) internal_error(fmt::format("index out of range: element {} of {}", e, n_elem));
  check_state(*this, y);
  kernel(*this, e, e + 1, y.data(), out_e.data(), scratch);
}

void DgOperator::apply(std::span<const double> y, std::span<double> out) const {
  const std::size_t n6 = 6 * reference.np;
  if (n6 * n_elem > out.size()) internal_error("mid > len");
  if (n_elem > 0) {
    check_state(*this, y);
    const std::size_t threads = pool_threads();
    // Whole element blocks per chunk: a batch split between two chunks is computed twice.
    constexpr std::size_t BLOCK = ElementBlocks::LANES;
    const std::size_t per_chunk = std::max<std::size_t>((n_elem / (4 * threads) + BLOCK - 1) / BLOCK * BLOCK, BLOCK);
    if (n6 * per_chunk == 0) internal_error("chunk_size must not be zero");
    const std::size_t n_chunks = (n_elem + per_chunk - 1) / per_chunk;
    auto run = [&](std::size_t c, ApplyScratch& s) {
      const Index e0 = c * per_chunk;
      const Index e1 = std::min<std::size_t>(n_elem, (c + 1) * per_chunk);
      kernel(*this, e0, e1, y.data(), out.data() + n6 * e0, s);
    };
    const std::size_t n_leaves = std::min(threads, n_chunks);
    if (n_leaves <= 1) {
      std::unique_ptr<ApplyScratch> s = scratch_pool->take(reference.np, reference.nfp);
      for (std::size_t c = 0; c < n_chunks; ++c) run(c, *s);
      scratch_pool->give(std::move(s));
    } else {
      // One leaf per worker, for the whole apply: it takes its scratch once, so the
      // scratch stays in one core's cache. A leaf starts on the run of chunks its
      // worker had in the last apply (whose state and output that core still holds),
      // then helps the others: chunks are claimed one at a time, which balances the load
      // over cores of unequal speed.
      std::vector<ChunkRun> runs(n_leaves);
      for (std::size_t i = 0; i < n_leaves; ++i)
        runs[i].next.store(i * n_chunks / n_leaves, std::memory_order_relaxed),
            runs[i].end = (i + 1) * n_chunks / n_leaves;
      tbb::parallel_for(
          std::size_t{0}, n_leaves,
          [&](std::size_t leaf) {
            const int worker = tbb::this_task_arena::current_thread_index();
            const std::size_t home = worker >= 0 ? static_cast<std::size_t>(worker) % n_leaves : leaf;
            std::unique_ptr<ApplyScratch> s = scratch_pool->take(reference.np, reference.nfp);
            for (std::size_t k = 0; k < n_leaves; ++k) {
              ChunkRun& r = runs[(home + k) % n_leaves];
              for (std::size_t c; (c = r.next.fetch_add(1, std::memory_order_relaxed)) < r.end;) run(c, *s);
            }
            scratch_pool->give(std::move(s));
          },
          tbb::static_partitioner());
    }
  }
  polarisation_rows(*this, y, out);
  add_port_corrections(*this, y, out);
}

LinearMap::LinearMap(const DgOperator& op)
    : n_(op.n_dof()), obj_(&op), call_([](const void* o, std::span<const double> x, std::span<double> out) {
        static_cast<const DgOperator*>(o)->apply(x, out);
      }) {}

std::vector<double> DgOperator::apply(std::span<const double> y) const {
  std::vector<double> out(n_dof(), 0.0);
  apply(y, out);
  return out;
}

}  // namespace quellon::td
