/*
 * Manages the storage of an expansion and sizes output buffers for the eft kernels. A non-null
 * heap_ decides which buffer data() returns, so heap_ and capacity_ must change together.
 */
#include "geometry-kernel/exact/expansion.hpp"

#include <algorithm>
#include <cstring>

#include "common/internal_error.hpp"
#include "geometry-kernel/exact/eft.hpp"

namespace tessark {

Expansion::Expansion(const Expansion& other) : size_(other.size_) {
  // Decided by size, not capacity: a short expansion held on the heap is copied back inline.
  if (other.size_ > kInline) {
    heap_ = std::make_unique_for_overwrite<double[]>(other.size_);
    capacity_ = other.size_;
  }
  std::memcpy(data(), other.data(), size_ * sizeof(double));
}

Expansion::Expansion(Expansion&& other) noexcept
    : heap_(std::move(other.heap_)), size_(other.size_), capacity_(other.capacity_) {
  if (!heap_) std::memcpy(inline_, other.inline_, size_ * sizeof(double));
  other.size_ = 0;
  // The source has lost its heap buffer, so a larger capacity left here would let later writes
  // overrun the inline array.
  other.capacity_ = kInline;
}

Expansion& Expansion::operator=(const Expansion& other) {
  if (this == &other) return *this;
  // With the size at zero, reserve does not copy the old components, which are about to be
  // overwritten.
  size_ = 0;
  reserve(other.size_);
  std::memcpy(data(), other.data(), other.size_ * sizeof(double));
  size_ = other.size_;
  return *this;
}

Expansion& Expansion::operator=(Expansion&& other) noexcept {
  if (this == &other) return *this;
  heap_ = std::move(other.heap_);
  size_ = other.size_;
  capacity_ = other.capacity_;
  if (!heap_) std::memcpy(inline_, other.inline_, size_ * sizeof(double));
  other.size_ = 0;
  other.capacity_ = kInline;
  return *this;
}

void Expansion::reserve(std::size_t n) {
  if (n <= capacity_) return;
  auto grown = std::make_unique_for_overwrite<double[]>(n);
  // Must come before heap_ is replaced, because data() still points at the old buffer.
  std::memcpy(grown.get(), data(), size_ * sizeof(double));
  heap_ = std::move(grown);
  capacity_ = static_cast<std::uint32_t>(n);
}

void Expansion::sum(std::span<const double> e, std::span<const double> f, Expansion& out) {
  QUELLON_ASSERT(!e.empty() && !f.empty(), "expansion is never empty");
  out.clear();
  out.reserve(e.size() + f.size());
  out.set_size(eft::sum(e.size(), e.data(), f.size(), f.data(), out.data()));
}

void Expansion::scale(std::span<const double> e, double b, Expansion& out) {
  QUELLON_ASSERT(!e.empty(), "expansion is never empty");
  out.clear();
  // Worst-case length, reserved up front because the kernel does not check bounds: 4 components
  // need 8 and fit inline, 5 need 10 and go to the heap.
  out.reserve(2 * e.size());
  out.set_size(eft::scale(e.size(), e.data(), b, out.data()));
}

}  // namespace tessark
