#pragma once
// Index numbers of the solver-side components (core, geom, fd, td) and NONE, the one
// "no index" value of every component. Tables of any unsigned width mark an empty
// slot with all bits set; NONE converts to that value of the table's own type and
// compares equal to it, so a 32-bit and a 64-bit table share the one spelling.
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace quellon {

// A node, edge, triangle, tetrahedron or degree-of-freedom number: a machine word.
using Index = std::uint64_t;

template <class I>
concept IndexType = std::unsigned_integral<I> && !std::same_as<std::remove_cv_t<I>, bool>;

struct NoneIndex {
  template <IndexType I>
  constexpr operator I() const noexcept {
    return std::numeric_limits<I>::max();
  }
  template <IndexType I>
  friend constexpr bool operator==(I i, NoneIndex) noexcept {
    return i == std::numeric_limits<I>::max();
  }
};

inline constexpr NoneIndex NONE{};

}  // namespace quellon
