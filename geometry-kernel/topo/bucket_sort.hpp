#pragma once
// Stable parallel grouping of items by a 32-bit key (a counting sort), the step that
// numbers a mesh's unique edges and faces. Mesh vertex numbers scatter in memory, so a
// one-level counting sort writes every item to a random place of a large array; this
// one runs as a two-digit radix sort: the high bits of the key send items into a few
// thousand coarse buckets (as many sequential write streams), the low bits then order
// each coarse bucket inside the cache. No atomics: each chunk of the input writes at
// offsets of its own, so the result does not depend on the thread count.
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "common/cancel.hpp"
#include "common/thread_pool.hpp"
#include "geometry-kernel/topo/large_arrays.hpp"

namespace tessark {

// The memory a grouping lives in, handed on to the next grouping when the first is
// done with: fresh pages cost more than the sort itself on large meshes.
struct BucketMemory {
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size = 0;
};

// Items grouped by key: the items of key k are items[offsets[k] .. offsets[k + 1]],
// in input order. `items` points into `memory`.
template <class Item>
struct Buckets {
  std::vector<std::uint64_t> offsets;  // n_keys + 1
  Item* items = nullptr;
  BucketMemory memory;
};

// Groups the items make(i), i < n, by key_of(i) < n_keys, then calls finish(key,
// first, last) on every nonempty bucket while it is still in the cache (to sort it
// further, for instance). The three are called from several threads: `key_of` twice
// and `make` once per item. Runs in `reuse` when it is large enough.
template <class Item, class KeyOf, class Make, class Finish>
Buckets<Item> bucket_sort(std::size_t n, std::size_t n_keys, KeyOf key_of, Make make, Finish finish,
                          BucketMemory reuse = {}) {
  static_assert(std::is_trivially_copyable_v<Item> && alignof(Item) <= 16);
  constexpr unsigned LOW_BITS = 10;  // fine keys per coarse bucket: 1024 counters, in L1
  constexpr std::size_t CHUNK = std::size_t{1} << 16;
  quellon::pool::ensure_started();
  const std::size_t n_coarse = (n_keys >> LOW_BITS) + 1;
  const std::size_t n_chunks = (n + CHUNK - 1) / CHUNK;
  auto chunk_range = [&](std::size_t c) {
    return std::pair{c * CHUNK, std::min(n, (c + 1) * CHUNK)};
  };

  // Counts per (chunk, coarse bucket), then offsets in (coarse bucket, chunk) order.
  std::vector<std::uint64_t> at(n_chunks * n_coarse, 0);
  tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
    auto [b, e] = chunk_range(c);
    std::uint64_t* count = at.data() + c * n_coarse;
    for (std::size_t i = b; i < e; ++i) ++count[key_of(i) >> LOW_BITS];
  });
  quellon::cancel::check_loop();
  std::vector<std::uint64_t> coarse_start(n_coarse + 1, 0);
  {
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < n_coarse; ++k) {
      coarse_start[k] = sum;
      for (std::size_t c = 0; c < n_chunks; ++c) {
        const std::uint64_t cnt = at[c * n_coarse + k];
        at[c * n_coarse + k] = sum;
        sum += cnt;
      }
    }
    coarse_start[n_coarse] = sum;
  }

  // Scatter into the coarse buckets, keeping each item's low key bits beside it.
  Buckets<Item> out;
  const std::size_t low_at = (n * sizeof(Item) + 15) / 16 * 16;
  const std::size_t bytes = low_at + n * sizeof(std::uint16_t);
  if (reuse.size < bytes) reuse = {scratch_array<std::byte>(bytes), bytes};
  out.memory = std::move(reuse);
  out.items = reinterpret_cast<Item*>(out.memory.bytes.get());
  auto* low = reinterpret_cast<std::uint16_t*>(out.memory.bytes.get() + low_at);
  tbb::parallel_for(std::size_t{0}, n_chunks, [&](std::size_t c) {
    auto [b, e] = chunk_range(c);
    std::uint64_t* cursor = at.data() + c * n_coarse;
    for (std::size_t i = b; i < e; ++i) {
      const std::uint32_t k = key_of(i);
      const std::uint64_t pos = cursor[k >> LOW_BITS]++;
      out.items[pos] = make(i);
      low[pos] = static_cast<std::uint16_t>(k & ((1u << LOW_BITS) - 1));
    }
  });
  quellon::cancel::check_loop();
  at = {};

  // Order each coarse bucket by its low bits through a scratch copy.
  out.offsets.assign(n_keys + 1, 0);
  struct Scratch {
    std::vector<Item> items;
    std::vector<std::uint16_t> low;
  };
  tbb::enumerable_thread_specific<Scratch> scratch;
  tbb::parallel_for(std::size_t{0}, n_coarse, [&](std::size_t k) {
    const std::uint64_t b = coarse_start[k], e = coarse_start[k + 1];
    const std::size_t key0 = k << LOW_BITS;
    const std::size_t keys = std::min<std::size_t>(std::size_t{1} << LOW_BITS, n_keys - std::min(n_keys, key0));
    std::uint64_t start[(1u << LOW_BITS) + 1] = {};
    for (std::uint64_t i = b; i < e; ++i) ++start[low[i] + 1];
    for (std::size_t f = 0; f < (1u << LOW_BITS); ++f) start[f + 1] += start[f];
    for (std::size_t f = 0; f < keys; ++f) out.offsets[key0 + f] = b + start[f];
    if (e - b > 1) {
      Scratch& s = scratch.local();
      s.items.assign(out.items + b, out.items + e);
      s.low.assign(low + b, low + e);
      for (std::size_t i = 0; i < e - b; ++i) out.items[b + start[s.low[i]]++] = s.items[i];
    }
    for (std::size_t f = 0; f < keys; ++f) {
      const std::uint64_t fb = out.offsets[key0 + f];
      const std::uint64_t fe = f + 1 < keys ? out.offsets[key0 + f + 1] : e;
      if (fe > fb) finish(key0 + f, out.items + fb, out.items + fe);
    }
  });
  quellon::cancel::check_loop();
  out.offsets[n_keys] = n;
  return out;
}

}  // namespace tessark
