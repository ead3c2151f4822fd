// out = A y on the CPU: the field block in chunks of elements on the shared pool
// (each element by the element kernel), then the polarisation rows. Every output
// value is computed by one worker in a fixed order, so the result does not depend on
// the thread count.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <fmt/format.h>

#include "common/internal_error.hpp"
#include "td/linear_map.hpp"
#include "td/operator.hpp"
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

// One apply at a time replays the chunk-to-worker map of the last (a concurrent apply
// on the same operator takes the plain split); either way every value is computed the
// same way, only by another worker.
struct ApplyAffinity {
  std::mutex mutex;
  tbb::affinity_partitioner partitioner;
};

void ApplyAffinityDeleter::operator()(ApplyAffinity* a) const { delete a; }

std::unique_ptr<ApplyAffinity, ApplyAffinityDeleter> make_apply_affinity() {
  return std::unique_ptr<ApplyAffinity, ApplyAffinityDeleter>(new ApplyAffinity);
}

namespace {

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
    auto chunks = [&](const tbb::blocked_range<std::size_t>& r) {
      std::unique_ptr<ApplyScratch> s = scratch_pool->take(reference.np, reference.nfp);
      const Index e0 = r.begin() * per_chunk;
      const Index e1 = std::min<std::size_t>(n_elem, r.end() * per_chunk);
      kernel(*this, e0, e1, y.data(), out.data() + n6 * e0, *s);
      scratch_pool->give(std::move(s));
    };
    const tbb::blocked_range<std::size_t> all(0, n_chunks);
    std::unique_lock replay(apply_affinity->mutex, std::try_to_lock);
    if (replay.owns_lock())
      tbb::parallel_for(all, chunks, apply_affinity->partitioner);
    else
      tbb::parallel_for(all, chunks);
  }
  polarisation_rows(*this, y, out);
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
