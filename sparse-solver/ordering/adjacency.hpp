#pragma once
// Read access to a column-compressed adjacency (the symmetric pattern, or an
// ordering graph with signed 32-bit indices) for the tree and count walks.
#include <cstdint>
#include <span>
#include <type_traits>

namespace kestrix::detail {

template <class Offset, class Index>
struct Adjacency {
  const Offset* ptr;
  const Index* idx;

  std::uint64_t begin(std::uint64_t c) const { return static_cast<std::uint64_t>(ptr[c]); }
  std::uint64_t end(std::uint64_t c) const { return static_cast<std::uint64_t>(ptr[c + 1]); }
  // Hints for walks that visit the columns out of storage order.
  void prefetch_offsets(std::uint64_t c) const { __builtin_prefetch(ptr + c); }
  void prefetch_rows(std::uint64_t c) const { __builtin_prefetch(idx + begin(c)); }

  // Signed indices are read sign-extended.
  std::uint64_t row(std::uint64_t p) const {
    if constexpr (std::is_signed_v<Index>)
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(idx[p]));
    else
      return idx[p];
  }
};

}  // namespace kestrix::detail
