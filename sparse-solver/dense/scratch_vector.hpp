#pragma once
// Vectors for the factorisation's large work memory, which comes and goes with the
// fronts: a block of kMappedScratchBytes or more is mapped from the system for itself
// and given back to it when freed. The C library would otherwise serve such blocks from
// the heap of the thread that asks, once any large block has been freed (it raises its
// mapping threshold then), and keep them resident in that heap after they are freed: the
// peak memory of a factorisation would grow with every worker thread.
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace kestrix {

inline constexpr std::size_t kMappedScratchBytes = std::size_t{256} << 10;

template <class T>
struct ScratchAllocator {
  using value_type = T;

  ScratchAllocator() = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= kMappedScratchBytes) {
      p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) p = nullptr;
    } else {
      p = std::malloc(bytes);
    }
    if (!p && bytes > 0) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kMappedScratchBytes) munmap(p, bytes);
    else std::free(p);
  }

  template <class U>
  bool operator==(const ScratchAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

}  // namespace kestrix
