#include "geometry-kernel/geom/import/weld.hpp"

#include <absl/container/flat_hash_map.h>

#include <bit>

namespace tessark::import {
namespace {

using Key3 = std::array<std::uint64_t, 3>;

// Three multiply-xorshift rounds: the table takes its slot from the high bits and a tag
// from the low seven, so both must depend on every coordinate.
struct Key3Hash {
  std::size_t operator()(const Key3& k) const {
    std::uint64_t h = k[0] * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 32) ^ k[1]) * 0xC2B2AE3D27D4EB4Full;
    h = (h ^ (h >> 29) ^ k[2]) * 0x165667B19E3779F9ull;
    return h ^ (h >> 32);
  }
};

struct Key3Equal {
  bool operator()(const Key3& a, const Key3& b) const { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }
};

}  // namespace

WeldedSoup weld_corners(std::span<const Tri> triangles, SignedZeros zeros) {
  auto bits = [zeros](double x) {
    return std::bit_cast<std::uint64_t>(zeros == SignedZeros::Equal && x == 0.0 ? 0.0 : x);
  };
  WeldedSoup out;
  out.corners.resize(triangles.size());
  absl::flat_hash_map<Key3, std::uint32_t, Key3Hash, Key3Equal> seen;
  seen.reserve(triangles.size() / 2 + 4);
  for (std::size_t t = 0; t < triangles.size(); ++t)
    for (int i = 0; i < 3; ++i) {
      const Vec3& p = triangles[t].v[i];
      auto [it, fresh] = seen.try_emplace(Key3{bits(p[0]), bits(p[1]), bits(p[2])},
                                          static_cast<std::uint32_t>(out.vertices.size()));
      if (fresh) out.vertices.push_back(p);
      out.corners[t][i] = it->second;
    }
  return out;
}

}  // namespace tessark::import
