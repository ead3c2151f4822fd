#pragma once
// OpenBLAS's work buffers under an address-space limit. Every thread inside an OpenBLAS
// product holds a buffer of kBufferBytes; OpenBLAS maps a new one whenever all are in
// use, keeps it for the process and, when the mapping fails, retries for ever. So under
// RLIMIT_AS the buffers are mapped up front, at the first product, as many as a quarter
// of the room the limit leaves holds (at least one, at most one per pool thread), and
// at most that many threads enter OpenBLAS at once. A product that finds no room for a
// single buffer fails with OutOfMemory instead of hanging. Without a limit nothing is
// counted. The limit is the one in force at each product: a product refused under a
// low limit does not refuse the next under a raised one, which maps what that allows.
// A product that finds every buffer in use waits for one to be given back, or for its
// stop request.
#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace kestrix::dense {

// OpenBLAS's BUFFER_SIZE on x86_64.
inline constexpr std::uint64_t kBufferBytes = std::uint64_t{128} << 20;

// OpenBLAS's own buffer calls (exported by the library).
struct BufferCalls {
  void* (*alloc)(int) = nullptr;
  void (*release)(void*) = nullptr;
};

// Held by a thread while it is inside an OpenBLAS product. Taking one waits while
// every buffer is in use; a stop request ends the wait without a buffer, and the
// product must then be left undone.
class BufferTicket {
 public:
  BufferTicket(const BufferCalls& calls, const std::stop_token& stop);
  ~BufferTicket();
  BufferTicket(const BufferTicket&) = delete;
  BufferTicket& operator=(const BufferTicket&) = delete;

  // Whether the product may run: a buffer is held, or none is counted.
  bool granted() const { return granted_; }

 private:
  bool held_ = false;
  bool granted_ = true;
};

// Address space the first product will map under an address-space limit: one buffer
// until the buffers are mapped, then 0.
std::uint64_t buffer_bytes_to_come();

namespace detail {
// Buffers to map when the limit leaves `room` bytes and the pool has `threads` threads.
std::size_t buffer_count(std::uint64_t room, std::size_t threads);
}  // namespace detail

}  // namespace kestrix::dense
