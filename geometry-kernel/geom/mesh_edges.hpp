#pragma once
// The edge table of a triangle mesh given by vertex indices: every triangle registers
// its three edges, and the table lists the registrations sorted by edge, those of one
// edge side by side in the order they were made.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tessark {

// Edge k of triangle t runs from corner k to corner k + 1 (mod 3) and is registered at
// place 3 t + k; its key holds the smaller vertex index in the high half.
struct EdgeUse {
  std::uint64_t key = 0;
  std::uint32_t place = 0;
};

inline std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
  if (a > b) std::swap(a, b);
  return (static_cast<std::uint64_t>(a) << 32) | b;
}

// The 3 n registrations sorted by key, then place (3 n must fit 32 bits).
std::vector<EdgeUse> sorted_edge_uses(std::span<const std::array<std::uint32_t, 3>> triangles);

}  // namespace tessark
