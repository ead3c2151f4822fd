/*
 * Groups triangles into rows by their first vertex with a two-pass counting sort, then answers
 * queries by binary search inside one row. A first pass counts each row, a serial prefix sum turns
 * the counts into row starts, and a second pass scatters the triangles in whatever order the
 * threads arrive. The final sort removes that order and is what find's search depends on.
 */
#include "geometry-kernel/topo/triangle_lookup.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>

#include "common/cancel.hpp"
#include "common/internal_error.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/topo/large_arrays.hpp"

namespace tessark {

template <class Index>
TriangleLookup TriangleLookup::build_impl(std::size_t n_nodes,
                                          std::span<const std::array<Index, 3>> tris) {
  quellon::pool::ensure_started();
  TriangleLookup lookup;
  const std::size_t n = tris.size();
  using Range = tbb::blocked_range<std::size_t>;
  std::vector<std::uint64_t> cursor(n_nodes, 0);
  std::atomic<bool> out_of_range{false};
  tbb::parallel_for(Range(0, n, 8192), [&](const Range& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      const auto& s = tris[i];
      // The key keeps 32 bits for each of the other two vertices, so a wider value would corrupt
      // it; s[0] indexes cursor and must lie below n_nodes.
      if (s[0] >= n_nodes || s[1] > 0xFFFFFFFFu || s[2] > 0xFFFFFFFFu) {
        out_of_range.store(true, std::memory_order_relaxed);
        continue;
      }
      std::atomic_ref<std::uint64_t>(cursor[s[0]]).fetch_add(1, std::memory_order_relaxed);
    }
  });
  quellon::cancel::check_loop();
  if (out_of_range) quellon::internal_error("triangle lookup: vertex index out of range");
  lookup.offsets_.assign(n_nodes + 1, 0);
  // Counts 2, 0, 3 give offsets 0, 2, 2, 5, and cursor becomes 0, 2, 2: the next free position of
  // each row.
  for (std::size_t v = 0; v < n_nodes; ++v) {
    lookup.offsets_[v + 1] = lookup.offsets_[v] + cursor[v];
    cursor[v] = lookup.offsets_[v];
  }
  resize_large(lookup.entries_, n);
  tbb::parallel_for(Range(0, n, 8192), [&](const Range& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      const auto& s = tris[i];
      // fetch_add returns the old value, so each triangle claims its own position and no two
      // threads write the same entry.
      const std::uint64_t pos = std::atomic_ref<std::uint64_t>(cursor[s[0]]).fetch_add(
          1, std::memory_order_relaxed);
      lookup.entries_[pos] = {(std::uint64_t(s[1]) << 32) | std::uint64_t(s[2]), i};
    }
  });
  quellon::cancel::check_loop();
  // Sorting every row (by the other two vertices, then by number) makes the content
  // independent of the schedule.
  tbb::parallel_for(Range(0, n_nodes, 1024), [&](const Range& r) {
    for (std::size_t v = r.begin(); v < r.end(); ++v)
      std::sort(lookup.entries_.begin() + lookup.offsets_[v],
                lookup.entries_.begin() + lookup.offsets_[v + 1],
                [](const Entry& a, const Entry& b) {
                  return a.rest != b.rest ? a.rest < b.rest : a.tri < b.tri;
                });
  });
  quellon::cancel::check_loop();
  return lookup;
}

TriangleLookup TriangleLookup::build(std::size_t n_nodes,
                                     std::span<const std::array<std::uint32_t, 3>> tris) {
  return build_impl<std::uint32_t>(n_nodes, tris);
}

TriangleLookup TriangleLookup::build(std::size_t n_nodes,
                                     std::span<const std::array<std::uint64_t, 3>> tris) {
  return build_impl<std::uint64_t>(n_nodes, tris);
}

std::optional<std::uint64_t> TriangleLookup::find(std::uint64_t s0, std::uint64_t s1,
                                                  std::uint64_t s2) const {
  // The empty test comes first because size() - 1 would wrap at zero. Without the 32-bit limits,
  // (0, 2^32 + 5) would pack to the same key as (1, 5).
  if (offsets_.empty() || s0 >= offsets_.size() - 1 || s1 > 0xFFFFFFFFu || s2 > 0xFFFFFFFFu) return std::nullopt;
  const std::uint64_t rest = (s1 << 32) | s2;
  const auto b = entries_.begin() + offsets_[s0], e = entries_.begin() + offsets_[s0 + 1];
  // Among equal keys this stops at the first, which the sort made the lowest number.
  const auto it = std::lower_bound(b, e, rest, [](const Entry& x, std::uint64_t key) { return x.rest < key; });
  if (it == e || it->rest != rest) return std::nullopt;
  return it->tri;
}

}  // namespace tessark
