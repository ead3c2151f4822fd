#include "sparse-solver/dense/blas_buffers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/host.hpp"
#include "common/memory_budget.hpp"
#include "common/thread_pool.hpp"
#include "sparse-solver/log.hpp"

namespace kestrix::dense {
namespace {

// What the buffers must leave free of the limit: room for thread stacks and the small
// allocations that follow.
constexpr std::uint64_t kMargin = std::uint64_t{64} << 20;

// How often a product waiting for a buffer looks at its stop request.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// The buffers mapped for the products and how many are free: a count under one mutex,
// waited on with a predicate, so that a buffer given back while a thread goes to sleep
// wakes it (the library's semaphore can miss that wake-up).
struct Buffers {
  std::mutex mutex;
  std::condition_variable changed;  // a buffer was given back, or a mapping ended
  std::size_t mapped = 0;           // buffers OpenBLAS keeps for the products
  std::size_t free = 0;             // of those, held by no product
  bool mapping = false;             // a thread maps more, without the mutex
  // The limit the buffers were counted under: a limit raised since may leave room for
  // more, a lowered one leaves those mapped in use.
  std::uint64_t counted_under = 0;
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

// Whether the limit in force now leaves room for one more buffer. OpenBLAS retries a
// failed mapping for ever, so each mapping is asked for only with room for it.
bool room_for_a_buffer() {
  const std::uint64_t limit = quellon::host::address_space_limit();
  if (limit == 0) return true;
  const std::uint64_t used = quellon::host::process_memory().address_space;
  return used < limit && limit - used >= kBufferBytes + kMargin;
}

// Makes OpenBLAS map up to `count` buffers by holding them at once (freed, they stay
// mapped; in use by other products, OpenBLAS maps more). Returns how many it held.
std::size_t hold_buffers(const BufferCalls& calls, std::size_t count) {
  std::vector<void*> held;
  held.reserve(count);
  while (held.size() < count && room_for_a_buffer()) {
    void* p = calls.alloc(0);
    if (!p) break;
    held.push_back(p);
  }
  for (void* p : held) calls.release(p);
  return held.size();
}

// Maps the buffers under `limit` on first use (again after a use that found no room),
// and more when the limit has been raised since. The limit is the process's as it is
// now: a call refused under a low limit leaves the next, under a raised one, to map
// what that allows. The mapping runs without the mutex: the products that hold
// buffers give them back meanwhile, and those waiting go on waiting.
void count_buffers(Buffers& b, std::unique_lock<std::mutex>& lock, const BufferCalls& calls, std::uint64_t limit,
                   std::size_t threads) {
  const std::uint64_t used = quellon::host::process_memory().address_space;
  const std::uint64_t room = used < limit ? limit - used : 0;
  const std::size_t wanted = detail::buffer_count(room, threads);
  if (wanted <= b.mapped) {
    if (b.mapped > 0) b.counted_under = limit;
    return;
  }
  b.mapping = true;
  lock.unlock();
  const std::size_t held = hold_buffers(calls, wanted);
  lock.lock();
  b.mapping = false;
  if (held > b.mapped) {
    b.free += held - b.mapped;
    b.mapped = held;
  }
  // Counted once some exist: a use that found no room is followed by a new count.
  if (b.mapped > 0) b.counted_under = limit;
  b.changed.notify_all();
  if (log::enabled(LogLevel::Debug))
    log::write(LogLevel::Debug, fmt::format("dense products: {} OpenBLAS work buffers under the address-space limit "
                                            "({} MB of room)",
                                            b.mapped, room / 1000000));
}

}  // namespace

namespace detail {

std::size_t buffer_count(std::uint64_t room, std::size_t threads) {
  if (room < kBufferBytes + kMargin) return 0;
  const std::uint64_t quarter = (room - kMargin) / 4 / kBufferBytes;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(quarter, 1, std::max<std::size_t>(threads, 1)));
}

}  // namespace detail

BufferTicket::BufferTicket(const BufferCalls& calls, const std::stop_token& stop) {
  const std::uint64_t limit = quellon::host::address_space_limit();
  if (limit == 0 || !calls.alloc || !calls.release) return;
  const std::size_t threads = quellon::pool::num_threads();
  Buffers& b = buffers();
  std::unique_lock lock(b.mutex);
  if (!b.mapping && b.counted_under != limit) count_buffers(b, lock, calls, limit, threads);
  const auto ready = [&] { return b.free > 0 || stop.stop_requested() || (!b.mapping && b.mapped == 0); };
  while (!b.changed.wait_for(lock, kStopPoll, ready)) {
  }
  if (stop.stop_requested()) {
    granted_ = false;
    // The wake-up this thread may have taken goes to another waiter.
    if (b.free > 0) b.changed.notify_one();
    return;
  }
  if (b.free == 0) {
    lock.unlock();
    quellon::memory::exhausted("OpenBLAS's work buffer of a dense product", kBufferBytes);
  }
  --b.free;
  held_ = true;
}

BufferTicket::~BufferTicket() {
  if (!held_) return;
  Buffers& b = buffers();
  {
    std::lock_guard lock(b.mutex);
    ++b.free;
  }
  b.changed.notify_one();
}

std::uint64_t buffer_bytes_to_come() {
  if (quellon::host::address_space_limit() == 0) return 0;
  Buffers& b = buffers();
  std::lock_guard lock(b.mutex);
  return b.mapped > 0 ? 0 : kBufferBytes;
}

}  // namespace kestrix::dense
