#pragma once
// Compressed rows of 32-bit values (vertex-to-edge and vertex-to-tetrahedron lists).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessark {

struct Csr {
  std::vector<std::uint32_t> offsets;  // rows + 1 entries, offsets[0] = 0
  std::vector<std::uint32_t> items;    // row r is items[offsets[r] .. offsets[r + 1])

  // Rows from (row, column) pairs; columns keep the pairs' order within a row.
  // A row at or beyond `rows` is an index-out-of-range internal error.
  static Csr from_pairs(std::size_t rows, std::span<const std::array<std::uint32_t, 2>> pairs);
};

}  // namespace tessark
