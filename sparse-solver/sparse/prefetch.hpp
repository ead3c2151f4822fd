#pragma once
// Cache hints for walks that visit the columns of a compressed pattern out of storage
// order: a column a few steps ahead is asked for whole, not only its first line.
#include <cstdint>

namespace kestrix::detail {

inline constexpr std::uintptr_t kCacheLine = 64;
// Longer columns are only asked for up to here; the hardware prefetcher follows on.
inline constexpr std::uintptr_t kMaxPrefetchLines = 16;

// Every cache line of [first, last), at most kMaxPrefetchLines of them.
template <class T>
void prefetch_lines(const T* first, const T* last) {
  std::uintptr_t p = reinterpret_cast<std::uintptr_t>(first) & ~(kCacheLine - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(last);
  for (std::uintptr_t k = 0; p < end && k < kMaxPrefetchLines; p += kCacheLine, ++k)
    __builtin_prefetch(reinterpret_cast<const void*>(p));
}

}  // namespace kestrix::detail
