/*
 * Finds which memory limit leaves the least room, refuses work that would not fit in it, and words
 * the messages for allocations that fail. headroom() takes a new reading on each call and nothing
 * is cached, so two calls can differ while memory use changes. Sizes are combined with times() and
 * plus(), which stick at the largest value, so an overflow compares as too big instead of wrapping
 * to a small number that fits. The allocator setup stands apart: it reads the address-space limit
 * itself and changes a process-wide malloc setting.
 */
#include "common/memory_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/host.hpp"

namespace quellon::memory {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Stops at 0 when usage already exceeds the limit; a plain unsigned subtraction would wrap to a
// huge amount of room.
std::uint64_t left(std::uint64_t limit, std::uint64_t used) { return used < limit ? limit - used : 0; }

}  // namespace

Headroom headroom() {
  Headroom h;
  const host::ProcessMemory self = host::process_memory();
  h.resident = self.resident;
  h.address_space = self.address_space;
  // Keeps the smallest bound seen so far. The comparison is strict, so on a tie the source
  // considered first is the one named in messages.
  const auto consider = [&](LimitKind kind, std::uint64_t bytes, std::uint64_t limit, std::uint64_t in_use) {
    if (bytes < h.bytes) {
      h.bytes = bytes;
      h.kind = kind;
      h.limit = limit;
      h.in_use = in_use;
    }
  };
  if (const std::uint64_t avail = host::meminfo_available(); avail != 0)
    consider(LimitKind::Available, avail, avail, 0);
  if (const host::CgroupMemory cg = host::cgroup_memory(); cg.limit != 0)
    consider(LimitKind::Cgroup, left(cg.limit, cg.usage), cg.limit, cg.usage);
  // The host functions return 0 for an unknown or absent limit, so it is skipped here. A limit
  // that is used up still counts, with 0 bytes left and its kind set.
  if (const std::uint64_t as = host::address_space_limit(); as != 0)
    consider(LimitKind::AddressSpace, left(as, self.address_space), as, self.address_space);
  return h;
}

std::string megabytes(std::uint64_t bytes) {
  // Sizes are counted saturating: the largest value stands for any size beyond it.
  if (bytes == kMax) return "more than the 64-bit address space";
  return fmt::format("{:.0f} MB", static_cast<double>(bytes) / 1e6);
}

std::string describe(const Headroom& h) {
  switch (h.kind) {
    case LimitKind::None: return "no known limit";
    case LimitKind::Available: return fmt::format("MemAvailable ({})", megabytes(h.limit));
    case LimitKind::Cgroup:
      return fmt::format("the cgroup memory limit of {}, {} of it in use", megabytes(h.limit), megabytes(h.in_use));
    case LimitKind::AddressSpace:
      return fmt::format("the address-space limit (ulimit -v) of {}, {} of it in use", megabytes(h.limit),
                         megabytes(h.in_use));
  }
  return "no known limit";
}

void PeakEstimate::add(std::string name, std::uint64_t bytes) { parts.emplace_back(std::move(name), bytes); }

std::uint64_t PeakEstimate::bytes() const {
  std::uint64_t sum = 0;
  for (const auto& [name, b] : parts) sum = plus(sum, b);
  return sum;
}

Status check(std::string_view what, const PeakEstimate& estimate, std::string_view advice) {
  return check(what, estimate, advice, headroom());
}

Status check(std::string_view what, const PeakEstimate& estimate, std::string_view advice, const Headroom& h) {
  // With no known limit nothing is refused, not even a saturated estimate.
  if (h.kind == LimitKind::None) return {};
  const std::uint64_t need = estimate.bytes();
  const std::uint64_t reserve = h.kind == LimitKind::AddressSpace ? estimate.address_only : 0;
  const std::uint64_t want = plus(need, reserve);
  if (want <= h.bytes) return {};
  std::string parts;
  for (const auto& [name, bytes] : estimate.parts) {
    // Skipped parts still count in `need`, so the listed sizes can add up to less than the peak.
    if (bytes < 1000000) continue;  // parts below 1 MB would print as 0 MB
    parts += fmt::format(" + {} {}", name, megabytes(bytes));
  }
  if (reserve >= 1000000) parts += fmt::format(" + address space for work buffers {}", megabytes(reserve));
  // The resident memory is added to both sides, turning further needs into process totals: 500 MB
  // resident, 3000 MB wanted and 2000 MB left read as a peak of 3500 MB against 2500 MB.
  const std::uint64_t peak = plus(h.resident, want), reach = plus(h.resident, h.bytes);
  return fail(Error::memory(fmt::format("{}: estimated peak {} ({} now{}) exceeds the {} this process can reach ({}); {}",
                                        what, megabytes(peak), megabytes(h.resident), parts, megabytes(reach),
                                        describe(h), advice)));
}

void exhausted(std::string_view what, std::uint64_t bytes) {
  const Headroom h = headroom();
  throw OutOfMemory(fmt::format("could not allocate {} for {} ({}, {} resident)", megabytes(bytes), what, describe(h),
                                megabytes(h.resident)));
}

std::string run_exhausted_text(std::string_view what, std::uint64_t peak) {
  const Headroom h = headroom();
  const std::string estimate = peak == 0 ? "" : fmt::format(" at an estimated peak of {}", megabytes(peak));
  return fmt::format("{} ran out of memory{} ({}, {} resident)", what, estimate, describe(h), megabytes(h.resident));
}

std::string exhausted_text() {
  const Headroom h = headroom();
  return fmt::format("out of memory: a native allocation failed ({}, {} resident)", describe(h),
                     megabytes(h.resident));
}

std::uint64_t times(std::uint64_t count, std::uint64_t size) {
  // Dividing first detects the overflow without performing it; the zero test guards that division.
  return size != 0 && count > kMax / size ? kMax : count * size;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

void reserve_check(std::string_view what, std::uint64_t count, std::uint64_t size) {
  const std::uint64_t bytes = times(count, size);
  const Headroom h = headroom();
  // A saturated product is refused even when no limit is known.
  if (bytes == kMax || (h.kind != LimitKind::None && bytes > h.bytes)) exhausted(what, bytes);
}

void fit_allocator_to_address_limit() {
#if defined(__GLIBC__)
  const std::uint64_t limit = host::address_space_limit();
  if (limit == 0 || std::getenv("MALLOC_ARENA_MAX")) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::string_view(tunables).find("arena_max") != std::string_view::npos) return;
  // An arena reserves 64 MB of address space (twice the largest mmap threshold).
  constexpr std::uint64_t kArena = std::uint64_t{64} << 20;
  const std::uint64_t room = left(limit, host::process_memory().address_space);
  // With 3 GiB of room, an eighth is 384 MiB, which holds 6 arenas; 4 CPUs would lower that to 4.
  // Little or no room still gives 1, and cpu_count() is at least 1, as clamp needs its bounds in
  // order.
  const std::uint64_t arenas = std::clamp<std::uint64_t>(room / 8 / kArena, 1, host::cpu_count());
  mallopt(M_ARENA_MAX, static_cast<int>(arenas));
#endif
}

}  // namespace quellon::memory
