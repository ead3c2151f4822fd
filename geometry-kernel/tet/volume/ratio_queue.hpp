#pragma once
// The refinement's queue of tetrahedra by circumradius ratio: a max-queue of (ratio,
// slot), the larger ratio in IEEE total order first, then the larger slot. A single
// binary heap of millions of entries misses the cache at nearly every level of a pop;
// here the entries are sorted into buckets by the top bits of their key (sign, exponent
// and the leading mantissa bits), each bucket a heap of its own, and a small heap of the
// non-empty buckets' keys picks the top bucket. The bucket key never decreases with the
// entry key, so the pop order is that of one heap over all entries (entries with equal
// ratio and slot are interchangeable).
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <queue>
#include <vector>

namespace tessark {

class RatioQueue {
 public:
  bool empty() const { return bucket_keys_.empty(); }

  void push(double ratio, std::uint32_t slot) {
    const Entry e{total_order_key(ratio), slot};
    Bucket& bucket = buckets_[e.key >> BUCKET_SHIFT];
    if (bucket.entries.empty()) bucket_keys_.push(e.key >> BUCKET_SHIFT);
    bucket.entries.push_back(e);
    if (bucket.heap) std::push_heap(bucket.entries.begin(), bucket.entries.end(), Below{});
  }

  // Removes the top entry and returns its slot; the queue must not be empty.
  std::uint32_t pop() {
    Bucket& bucket = buckets_.find(bucket_keys_.top())->second;
    std::vector<Entry>& entries = bucket.entries;
    if (!bucket.heap) {
      std::make_heap(entries.begin(), entries.end(), Below{});
      bucket.heap = true;
    }
    std::pop_heap(entries.begin(), entries.end(), Below{});
    const std::uint32_t slot = entries.back().slot;
    entries.pop_back();
    if (entries.empty()) {
      bucket.heap = false;
      bucket_keys_.pop();
    }
    return slot;
  }

 private:
  // 9 mantissa bits: buckets 0.2 % wide, a few hundred of them per doubling of the ratio.
  static constexpr int BUCKET_SHIFT = 43;

  struct Entry {
    std::int64_t key = 0;
    std::uint32_t slot = 0;
  };
  // A function object rather than a function: the heap algorithms then inline it.
  struct Below {
    bool operator()(const Entry& a, const Entry& b) const { return a.key != b.key ? a.key < b.key : a.slot < b.slot; }
  };
  // A bucket is made a heap only when it is first popped from: until then an entry is
  // one append, not a sift through a table far out of the cache.
  struct Bucket {
    std::vector<Entry> entries;
    bool heap = false;
  };

  // IEEE total order as a signed integer order (the arithmetic shift of the bucket key
  // keeps it).
  static std::int64_t total_order_key(double x) {
    const auto k = std::bit_cast<std::int64_t>(x);
    return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
  }

  // Emptied buckets stay, keeping their storage for the next entries of their range.
  absl::flat_hash_map<std::int64_t, Bucket> buckets_;
  std::priority_queue<std::int64_t> bucket_keys_;
};

}  // namespace tessark
