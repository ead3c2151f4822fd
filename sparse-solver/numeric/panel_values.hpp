#pragma once
// The array of a factor's panel values. Its memory comes zeroed from the system and
// making its elements writes nothing, so a fresh array of zeros costs no pass over
// memory: every page is first touched by the task that fills it, in parallel with the
// others, and pages that no task writes (the unused upper triangle of a wide diagonal
// block) are never made resident. Storage that is reused (the array grown again within
// its capacity) keeps what it held: whoever reuses it clears it.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrix {

template <class T>
struct ZeroPageAllocator {
  static_assert(std::is_trivially_copyable_v<T>, "zero bytes must be a value of T");
  using value_type = T;

  ZeroPageAllocator() = default;
  template <class U>
  ZeroPageAllocator(const ZeroPageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

  // A new element keeps the bytes its memory holds.
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const ZeroPageAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using PanelValues = std::vector<T, ZeroPageAllocator<T>>;

}  // namespace kestrix
