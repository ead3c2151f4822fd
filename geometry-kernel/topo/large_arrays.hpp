#pragma once
// Allocation of the large index tables of mesh builds: huge pages where the system
// offers them on request, and scratch arrays that are not zero-filled up front, so
// that first touch happens in the parallel loops that fill them.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

namespace tessark {

inline void advise_huge_pages(const void* p, std::size_t bytes) {
  constexpr std::size_t MIN_BYTES = std::size_t{8} << 20;
  if (bytes < MIN_BYTES) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + 4095) & ~std::uintptr_t{4095};
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~std::uintptr_t{4095};
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Uninitialised scratch array of n elements.
template <class T>
std::unique_ptr<T[]> scratch_array(std::size_t n) {
  auto p = std::make_unique_for_overwrite<T[]>(n);
  advise_huge_pages(p.get(), n * sizeof(T));
  return p;
}

// Touches every page of fresh memory from the shared pool's threads, so that the
// kernel clears the pages in parallel rather than in the one thread that zero-fills
// them next (page clearing dominates a single-threaded fill of fresh memory).
void touch_pages(void* p, std::size_t bytes);

// Resizes an empty vector to n value-initialised elements, on huge pages if possible.
template <class T>
void resize_large(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  if (v.empty()) touch_pages(v.data(), n * sizeof(T));
  v.resize(n);
}

// The same, slice by slice, the stop looked at between slices (a large array takes a
// second or more on one thread); false when stopped, the vector then shorter.
template <class T>
bool resize_large_unless_stopped(std::vector<T>& v, std::size_t n, const std::stop_token& stop) {
  constexpr std::size_t SLICE = std::size_t{1} << 20;
  v.reserve(n);
  advise_huge_pages(v.data(), n * sizeof(T));
  for (std::size_t done = v.size(); done < n;) {
    if (stop.stop_requested()) return false;
    const std::size_t next = std::min(n, done + SLICE);
    touch_pages(v.data() + done, (next - done) * sizeof(T));
    v.resize(next);
    done = next;
  }
  return true;
}

// Resizes an empty vector to n value-initialised elements after touching its pages on
// the pool, on small pages: for an array made and dropped within one call, where the
// huge pages' compaction on first touch costs more than their fewer faults save.
template <class T>
void resize_touched(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  if (v.empty()) touch_pages(v.data(), n * sizeof(T));
  v.resize(n);
}

}  // namespace tessark
