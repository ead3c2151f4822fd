#include "geometry-kernel/topo/bucket_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/thread_pool.hpp"

// Grouping by key keeps the input order inside a key (a stable sort by key), for key
// ranges across several coarse buckets and for any thread count; each bucket reaches
// `finish` once, whole.
TEST(BucketSort, StableGroupingForAnyThreadCount) {
  for (std::size_t n_keys : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{5000}}) {
    const std::size_t n = n_keys == 0 ? 0 : 200000;
    std::mt19937 rng(static_cast<unsigned>(n_keys));
    std::vector<std::uint32_t> keys(n);
    for (auto& k : keys) k = static_cast<std::uint32_t>(rng() % std::max<std::size_t>(n_keys, 1));
    std::vector<std::uint32_t> want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(want.begin(), want.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    for (std::size_t threads : {1, 4}) {
      std::vector<std::uint64_t> seen(n_keys, 0);
      tessark::Buckets<std::uint32_t> b;
      quellon::pool::run_with_threads(threads, [&] {
        b = tessark::bucket_sort<std::uint32_t>(
            n, n_keys, [&](std::size_t i) { return keys[i]; }, [](std::size_t i) { return static_cast<std::uint32_t>(i); },
            [&](std::size_t key, std::uint32_t* first, std::uint32_t* last) { seen[key] += last - first; });
      });
      ASSERT_EQ(b.offsets.size(), n_keys + 1);
      EXPECT_EQ(std::vector<std::uint32_t>(b.items, b.items + n), want) << n_keys << " " << threads;
      for (std::size_t k = 0; k < n_keys; ++k) {
        EXPECT_EQ(seen[k], b.offsets[k + 1] - b.offsets[k]);
        for (std::uint64_t i = b.offsets[k]; i < b.offsets[k + 1]; ++i) ASSERT_EQ(keys[b.items[i]], k);
      }
    }
  }
}
