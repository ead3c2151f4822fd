#pragma once
// The benchmarks' model problem: the 7-point stencil on an m^3 grid (x fastest), its
// lower-triangle pattern, and a geometric nested-dissection order of its points.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quellon::bench {

// QUELLON_BENCH_GRID, or `fallback` when unset or below 2.
inline std::uint64_t grid_edge(std::uint64_t fallback) {
  const char* env = std::getenv("QUELLON_BENCH_GRID");
  const long v = env ? std::atol(env) : 0;
  return v > 1 ? static_cast<std::uint64_t>(v) : fallback;
}

// Lower triangle of the 7-point stencil on an m^3 grid: diagonal first in each column.
struct GridPattern {
  std::uint64_t m = 0, n = 0;
  std::vector<std::uint64_t> col_ptr, row_idx;
};

inline GridPattern grid_pattern(std::uint64_t m) {
  GridPattern g;
  g.m = m;
  g.n = m * m * m;
  g.col_ptr.push_back(0);
  for (std::uint64_t z = 0; z < m; ++z)
    for (std::uint64_t y = 0; y < m; ++y)
      for (std::uint64_t x = 0; x < m; ++x) {
        const std::uint64_t j = x + m * (y + m * z);
        g.row_idx.push_back(j);
        if (x + 1 < m) g.row_idx.push_back(j + 1);
        if (y + 1 < m) g.row_idx.push_back(j + m);
        if (z + 1 < m) g.row_idx.push_back(j + m * m);
        g.col_ptr.push_back(g.row_idx.size());
      }
  return g;
}

// Geometric nested dissection: the middle plane of the longest side goes last, the two
// halves before it; positions are handed out from the top down. perm[k] = point.
inline std::vector<std::uint64_t> grid_nested_dissection(std::uint64_t m) {
  struct Box {
    std::array<std::uint64_t, 3> lo, hi;
  };
  const std::uint64_t n = m * m * m;
  std::vector<std::uint64_t> perm(n, 0);
  std::uint64_t next = n;
  std::vector<Box> stack{{{0, 0, 0}, {m, m, m}}};
  const auto take = [&](const Box& b) {
    for (std::uint64_t z = b.lo[2]; z < b.hi[2]; ++z)
      for (std::uint64_t y = b.lo[1]; y < b.hi[1]; ++y)
        for (std::uint64_t x = b.lo[0]; x < b.hi[0]; ++x) perm[--next] = x + m * (y + m * z);
  };
  while (!stack.empty()) {
    const Box b = stack.back();
    stack.pop_back();
    int d = 0;
    for (int k = 1; k < 3; ++k)
      if (b.hi[k] - b.lo[k] > b.hi[d] - b.lo[d]) d = k;
    const std::uint64_t len = b.hi[d] - b.lo[d];
    if (len < 3) {
      take(b);
      continue;
    }
    const std::uint64_t mid = b.lo[d] + len / 2;
    Box sep = b, left = b, right = b;
    sep.lo[d] = mid;
    sep.hi[d] = mid + 1;
    left.hi[d] = mid;
    right.lo[d] = mid + 1;
    take(sep);
    stack.push_back(left);
    stack.push_back(right);
  }
  return perm;
}

}  // namespace quellon::bench
