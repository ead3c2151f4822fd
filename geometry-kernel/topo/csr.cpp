/*
 * Groups pairs by row with a counting sort.
 */
#include "geometry-kernel/topo/csr.hpp"

#include <fmt/format.h>

#include "common/internal_error.hpp"

namespace tessark {

Csr Csr::from_pairs(std::size_t rows, std::span<const std::array<std::uint32_t, 2>> pairs) {
  Csr csr;
  csr.offsets.assign(rows + 1, 0);
  for (const auto& [r, c] : pairs) {
    if (r >= rows) quellon::internal_error(fmt::format("index out of range: row {} of {} rows", r, rows));
    // Counting one place up makes the running sum yield row starts: rows 2, 0, 2 of 3 give 0, 1,
    // 0, 2, then 0, 1, 1, 3.
    ++csr.offsets[r + 1];
  }
  for (std::size_t r = 1; r <= rows; ++r) csr.offsets[r] += csr.offsets[r - 1];
  csr.items.assign(pairs.size(), 0);
  std::vector<std::uint32_t> cursor(csr.offsets.begin(), csr.offsets.end() - 1);
  for (const auto& [r, c] : pairs) csr.items[cursor[r]++] = c;
  return csr;
}

}  // namespace tessark
