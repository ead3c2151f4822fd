#include "sparse-solver/dense/blas_buffers.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include "common/host.hpp"
#include "common/memory_budget.hpp"
#include "common/thread_pool.hpp"

namespace kestrix::dense {
namespace {

// What the buffers must leave free of the limit: room for thread stacks and the small
// allocations that follow.
constexpr std::uint64_t kMargin = std::uint64_t{64} << 20;

struct Buffers {
  std::mutex mutex;
  std::size_t mapped = 0;
  // The limit the buffers were counted under: a limit raised since may leave room for
  // more, a lowered one leaves those mapped in use.
  std::uint64_t counted_under = 0;
  std::unique_ptr<std::counting_semaphore<>> tickets;
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

// Maps the buffers under `limit` on first use (again after a use that found no room),
// and more when the limit has been raised since; the semaphore once any exist. The
// limit is the process's as it is now: a call refused under a low limit leaves the
// next, under a raised one, to map what that allows.
std::counting_semaphore<>* tickets(const BufferCalls& calls, std::uint64_t limit) {
  Buffers& b = buffers();
  std::lock_guard lock(b.mutex);
  if (b.tickets && b.counted_under == limit) return b.tickets.get();
  const std::uint64_t used = quellon::host::process_memory().address_space;
  const std::size_t k = detail::buffer_count(used < limit ? limit - used : 0, quellon::pool::num_threads());
  if (k > b.mapped) {
    // Holding k buffers at once makes OpenBLAS map k of them; freed, they stay mapped.
    std::vector<void*> held;
    for (std::size_t i = 0; i < k; ++i) held.push_back(calls.alloc(0));
    for (void* p : held) calls.release(p);
    if (b.tickets) b.tickets->release(static_cast<std::ptrdiff_t>(k - b.mapped));
    else b.tickets = std::make_unique<std::counting_semaphore<>>(static_cast<std::ptrdiff_t>(k));
    b.mapped = k;
  }
  if (b.tickets) b.counted_under = limit;
  return b.tickets.get();
}

}  // namespace

namespace detail {

std::size_t buffer_count(std::uint64_t room, std::size_t threads) {
  if (room < kBufferBytes + kMargin) return 0;
  const std::uint64_t quarter = (room - kMargin) / 4 / kBufferBytes;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(quarter, 1, std::max<std::size_t>(threads, 1)));
}

}  // namespace detail

BufferTicket::BufferTicket(const BufferCalls& calls) {
  const std::uint64_t limit = quellon::host::address_space_limit();
  if (limit == 0 || !calls.alloc || !calls.release) return;
  std::counting_semaphore<>* t = tickets(calls, limit);
  if (!t) quellon::memory::exhausted("OpenBLAS's work buffer of a dense product", kBufferBytes);
  t->acquire();
  held_ = true;
}

BufferTicket::~BufferTicket() {
  if (held_) buffers().tickets->release();
}

std::uint64_t buffer_bytes_to_come() {
  if (quellon::host::address_space_limit() == 0) return 0;
  Buffers& b = buffers();
  std::lock_guard lock(b.mutex);
  return b.tickets ? 0 : kBufferBytes;
}

}  // namespace kestrix::dense
