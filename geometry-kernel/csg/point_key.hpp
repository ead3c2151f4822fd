#pragma once
// The hash key of a point by its nearest doubles: their bit patterns, each with 0.0
// added so that -0.0 and 0.0 meet. Exactly equal points round to the same doubles, so
// they share their key; no result depends on the (fixed, unseeded) hash.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "geometry-kernel/geom/vec3.hpp"

namespace tessark {

using PointKey = std::array<std::uint64_t, 3>;

inline PointKey point_key(const Vec3& x) {
  return {std::bit_cast<std::uint64_t>(x[0] + 0.0), std::bit_cast<std::uint64_t>(x[1] + 0.0),
          std::bit_cast<std::uint64_t>(x[2] + 0.0)};
}

struct PointKeyHash {
  std::size_t operator()(const PointKey& k) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t w : k) {
      h ^= w + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
      h *= 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    return static_cast<std::size_t>(h);
  }
};

}  // namespace tessark
