#pragma once
// How much memory a run may still take, the refusal of a run whose estimated peak
// does not fit, and the texts of exhausted allocations. The bound is the least of
// three: what the system can hand out without swapping (MemAvailable), what the
// cgroup's memory.max leaves, and what the address-space limit (ulimit -v, RLIMIT_AS)
// leaves. Sizes in texts are megabytes of 10^6 bytes.
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace quellon::memory {

enum class LimitKind { None, Available, Cgroup, AddressSpace };

// The tightest bound on further allocations, as read now.
struct Headroom {
  std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();  // none known: no bound
  LimitKind kind = LimitKind::None;
  std::uint64_t limit = 0;   // the bound's own size: MemAvailable, memory.max or RLIMIT_AS
  std::uint64_t in_use = 0;  // what counts against it now: cgroup usage or VmSize
  std::uint64_t resident = 0;       // this process's resident memory (VmRSS)
  std::uint64_t address_space = 0;  // and its address space (VmSize)
};

Headroom headroom();

// The bound in words: "the address-space limit (ulimit -v) of 1073 MB, 412 MB of it in
// use", "MemAvailable (9400 MB)", "the cgroup limit memory.max of 4295 MB, 3100 MB of it
// in use", "no known limit".
std::string describe(const Headroom& h);

// Peak memory of a run beyond what the process holds now, by part (largest live set).
// `address_only` is address space the run will reserve without touching it (thread
// stacks, library work buffers); it counts against the address-space limit only.
struct PeakEstimate {
  std::vector<std::pair<std::string, std::uint64_t>> parts;
  std::uint64_t address_only = 0;

  void add(std::string name, std::uint64_t bytes);
  std::uint64_t bytes() const;  // the parts' sum, saturating
};

// Refuses a run whose estimate does not fit the headroom (address_only included when
// the address-space limit binds): an Error of kind Memory reading "{what}: estimated
// peak {} MB ({resident} MB now + {parts}) exceeds the {} MB this process can reach
// ({describe}); {advice}".
Status check(std::string_view what, const PeakEstimate& estimate, std::string_view advice);
Status check(std::string_view what, const PeakEstimate& estimate, std::string_view advice, const Headroom& h);

// "1300 MB" (megabytes of 10^6 bytes); the saturated largest value reads "more than the
// 64-bit address space".
std::string megabytes(std::uint64_t bytes);

// An allocation that failed, with what it was for and how large it was.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Throws OutOfMemory: "could not allocate {bytes} MB for {what} ({describe})".
[[noreturn]] void exhausted(std::string_view what, std::uint64_t bytes);

// The text of an exhausted allocation whose size is not known: "out of memory: a
// native allocation failed ({describe}, {resident} MB resident)".
std::string exhausted_text();

// The text of a run that ran out of memory: "{what} ran out of memory at an estimated
// peak of {peak} ({describe}, {resident} resident)".
std::string run_exhausted_text(std::string_view what, std::uint64_t peak);

// Runs `fn`; an exhausted allocation inside it (other than an OutOfMemory, which
// already names its allocation) becomes an OutOfMemory naming `what` and the run's
// estimated peak, which `peak()` gives (bytes, the process's resident memory included;
// called only then, and left out when it fails too).
template <class F, class Peak>
decltype(auto) naming_exhaustion(std::string_view what, Peak&& peak, F&& fn) {
  try {
    return fn();
  } catch (const OutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
  }
  std::uint64_t bytes = 0;
  try {
    bytes = peak();
  } catch (const std::bad_alloc&) {
  }
  throw OutOfMemory(run_exhausted_text(what, bytes));
}

// Products and sums of sizes, saturating at the largest value.
std::uint64_t times(std::uint64_t count, std::uint64_t size);
std::uint64_t plus(std::uint64_t a, std::uint64_t b);

// Throws OutOfMemory naming `what` when `count` items of `size` bytes exceed the
// headroom (or overflow): for buffers whose size the caller chooses.
void reserve_check(std::string_view what, std::uint64_t count, std::uint64_t size);

// Sets the allocator up for an address-space limit (called when the library loads and
// again when the pool starts, before its workers allocate): with RLIMIT_AS set, the C
// library's per-thread arenas (64 MB of address space each) are bounded so that new
// ones reserve at most an eighth of the room the limit leaves. An explicit
// MALLOC_ARENA_MAX or glibc tunable is left alone.
void fit_allocator_to_address_limit();

}  // namespace quellon::memory
